// How many jobs a cycle starts, given those unfinished and the limit, with a
// scripted start in place of the core and the service.
#include "cmd/agent/job_starts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using agent::startJobs;
using agent::StartResult;

TEST(JobStarts, StartsUpToTheLimitAndStopsAtTheFirstStartWithoutAJob) {
  constexpr auto S = StartResult::Started;
  constexpr auto N = StartResult::NoTask;
  constexpr auto F = StartResult::UploadFailed;
  constexpr auto G = StartResult::GivenUp;
  constexpr auto X = StartResult::Stopping;
  struct Case {
    const char* name;
    int unfinished;
    int maxJobs;
    /// What each start brings, in order; a start beyond them fails the test.
    std::vector<StartResult> script;
    /// How many starts are made.
    std::size_t calls;
  } cases[] = {
      {"one: nothing unfinished, one start", 0, 1, {S}, 1},
      {"one: something unfinished, no start", 1, 1, {}, 0},
      {"one: more unfinished than the limit", 5, 1, {}, 0},
      {"one: no task", 0, 1, {N}, 1},
      {"one: a failed upload", 0, 1, {F}, 1},
      {"three on an empty service", 0, 3, {S, S, S}, 3},
      {"three with three unfinished", 3, 3, {}, 0},
      {"three with two unfinished", 2, 3, {S}, 1},
      {"three with more unfinished than the limit", 7, 3, {}, 0},
      {"no task after the first start", 0, 3, {S, N}, 2},
      {"no task at once", 0, 3, {N}, 1},
      {"a failed upload stops the starts", 0, 4, {S, F}, 2},
      {"a failed upload first", 1, 4, {F}, 1},
      {"a task given up before its upload stops the starts", 0, 3, {S, G}, 2},
      {"a pending stop ends the starts", 0, 3, {S, X}, 2},
      {"sixty-four", 0, 64, std::vector<StartResult>(64, S), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    startJobs(c.unfinished, c.maxJobs, [&] {
      if (calls >= c.script.size()) {
        ADD_FAILURE() << "a start beyond the script";
        ++calls;
        return StartResult::NoTask;
      }
      return c.script[calls++];
    });
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
