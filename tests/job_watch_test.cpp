// Judging unfinished jobs from poll to poll: when each was first seen, which
// are stuck, how many the agent still waits for, and what it forgets.
#include "cmd/agent/job_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using agent::JobCensus;
using agent::JobWatch;
using agent::TaskState;

/// One entry of a poll: "<id>:<status>", its external id "x-<id>".
TaskState entry(const std::string& id, std::int32_t status) {
  // The external id is derived from the id, so stuckOf can check that a reported job kept its own.
  // The transcription stays empty.
  return {.Id = id, .Status = status, .ExternalId = "x-" + id, .Transcription = {}};
}

/// One poll and what the watch must make of it.
struct Poll {
  /// Seconds since the first poll of the case.
  int at;
  // In the order the service lists them, which is also the order expected in newlyStuck. An id may
  // occur twice.
  std::vector<TaskState> entries;
  /// "id@seconds" for each job newly judged stuck, in poll order.
  std::vector<std::string> newlyStuck;
  // Entries with status 1 or 2 whose job is not judged stuck, now or earlier. Entries are counted,
  // not ids, so one job listed twice gives 2.
  int unfinished;
  // Age in seconds of the unfinished job seen longest ago, stuck ones included; 0 when nothing is
  // unfinished.
  std::int64_t oldest;
  // Distinct ids still held after the poll. A stuck job stays among them while it is listed as
  // unfinished, which is what keeps it from being reported again.
  std::size_t remembered;
};

// Flattens the newly stuck jobs to the form used in Poll, so one comparison covers ids, ages and
// order. The external id is not part of that text and is checked here instead.
std::vector<std::string> stuckOf(const JobCensus& census) {
  std::vector<std::string> out;
  for (const auto& job : census.newlyStuck) {
    EXPECT_EQ(job.externalId, "x-" + job.id);
    out.push_back(job.id + "@" + std::to_string(job.seconds));
  }
  return out;
}

// Polls within a case build on each other, so their order matters. With a limit of 10, a job first
// seen at 0 still counts at 9, is reported as "a@10" and no longer counted at 10, and at 15 only
// its age shows.
TEST(JobWatch, JudgesTheJobsOfEachPoll) {
  struct Case {
    const char* name;
    // In seconds; 0 turns the judgement off, so a job aged 100000 still counts as unfinished.
    int stuckAfter;
    std::vector<Poll> polls;
  } cases[] = {
      {"an empty service", 10, {{0, {}, {}, 0, 0, 0}, {5, {}, {}, 0, 0, 0}}},
      {"waiting and in progress count as unfinished; done, failed and unknown do not",
       10,
       {{0, {entry("a", 1), entry("b", 2), entry("c", 3), entry("d", 4), entry("e", 0), entry("f", 7)}, {}, 2, 0, 2}}},
      {"ages grow from the first sighting, not from the first poll",
       10,
       {{0, {entry("a", 1)}, {}, 1, 0, 1},
        {3, {entry("a", 2), entry("b", 1)}, {}, 2, 3, 2},
        {8, {entry("a", 2), entry("b", 2)}, {}, 2, 8, 2}}},
      {"stuck once unfinished for exactly stuck_after, reported once",
       10,
       {{0, {entry("a", 2)}, {}, 1, 0, 1},
        {9, {entry("a", 2)}, {}, 1, 9, 1},
        {10, {entry("a", 2)}, {"a@10"}, 0, 10, 1},
        {15, {entry("a", 2)}, {}, 0, 15, 1},
        {600, {entry("a", 1)}, {}, 0, 600, 1}}},
      {"a poll late after the limit reports the age it saw",
       10,
       {{0, {entry("a", 1)}, {}, 1, 0, 1}, {47, {entry("a", 2)}, {"a@47"}, 0, 47, 1}}},
      {"a stuck job does not count; the others still do",
       10,
       {{0, {entry("old", 2)}, {}, 1, 0, 1},
        {6, {entry("old", 2), entry("new", 1)}, {}, 2, 6, 2},
        {12, {entry("old", 2), entry("new", 2)}, {"old@12"}, 1, 12, 2},
        {16, {entry("old", 2), entry("new", 2)}, {"new@10"}, 0, 16, 2}}},
      {"several stuck at one poll, in poll order",
       5,
       {{0, {entry("b", 1), entry("a", 2)}, {}, 2, 0, 2},
        {5, {entry("b", 1), entry("a", 2), entry("c", 1)}, {"b@5", "a@5"}, 1, 5, 3}}},
      {"a stuck job that finishes is forgotten",
       10,
       {{0, {entry("a", 2)}, {}, 1, 0, 1},
        {10, {entry("a", 2)}, {"a@10"}, 0, 10, 1},
        {20, {entry("a", 3)}, {}, 0, 0, 0},
        {25, {}, {}, 0, 0, 0}}},
      {"an id that disappears and comes back is seen anew",
       10,
       {{0, {entry("a", 2)}, {}, 1, 0, 1},
        {10, {entry("a", 2)}, {"a@10"}, 0, 10, 1},
        {15, {}, {}, 0, 0, 0},
        {20, {entry("a", 1)}, {}, 1, 0, 1},
        {30, {entry("a", 2)}, {"a@10"}, 0, 10, 1}}},
      {"an id listed again as unfinished after it finished starts over",
       10,
       {{0, {entry("a", 2)}, {}, 1, 0, 1},
        {8, {entry("a", 4)}, {}, 0, 0, 0},
        {9, {entry("a", 1)}, {}, 1, 0, 1},
        {18, {entry("a", 1)}, {}, 1, 9, 1}}},
      {"zero: never stuck, ages still given",
       0,
       {{0, {entry("a", 2)}, {}, 1, 0, 1}, {100000, {entry("a", 2)}, {}, 1, 100000, 1}}},
      {"one second", 1, {{0, {entry("a", 2)}, {}, 1, 0, 1}, {1, {entry("a", 2)}, {"a@1"}, 0, 1, 1}}},
      {"an id listed twice counts twice and is reported once",
       10,
       {{0, {entry("a", 2), entry("a", 1)}, {}, 2, 0, 1}, {10, {entry("a", 2), entry("a", 1)}, {"a@10"}, 0, 10, 1}}},
  };
  // Times are made up, not read from the clock, so long waits cost nothing. The offset keeps a
  // first sighting at 0 distinct from a default time_point.
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, because sightings carry over between polls and the cases reuse
    // ids such as "a".
    JobWatch watch(std::chrono::seconds(c.stuckAfter));
    for (const Poll& poll : c.polls) {
      SCOPED_TRACE("poll at " + std::to_string(poll.at) + " s");
      const JobCensus census = watch.observe(poll.entries, start + std::chrono::seconds(poll.at));
      EXPECT_EQ(stuckOf(census), poll.newlyStuck);
      EXPECT_EQ(census.unfinished, poll.unfinished);
      EXPECT_EQ(census.oldestSeconds, poll.oldest);
      // Read after observe, since that call decides what is kept.
      EXPECT_EQ(watch.remembered(), poll.remembered);
    }
  }
}

// At 1999 ms the age is 1, below the limit of 2, so the job still counts; one millisecond later it
// is 2 and stuck. Rounding to nearest would report it too early.
TEST(JobWatch, AgesAreWholeSecondsRoundedDown) {
  JobWatch watch(2s);
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  EXPECT_EQ(watch.observe({entry("a", 2)}, start).oldestSeconds, 0);
  const JobCensus before = watch.observe({entry("a", 2)}, start + 1999ms);
  EXPECT_EQ(before.oldestSeconds, 1);
  EXPECT_TRUE(before.newlyStuck.empty());
  EXPECT_EQ(before.unfinished, 1);
  const JobCensus at = watch.observe({entry("a", 2)}, start + 2000ms);
  // Must be an ASSERT: the next line indexes the first element, which an empty list does not have.
  ASSERT_EQ(at.newlyStuck.size(), 1u);
  EXPECT_EQ(at.newlyStuck[0].seconds, 2);
}

TEST(JobWatch, MemoryIsBoundedByTheLastPoll) {
  JobWatch watch(10s);
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  // Ten thousand jobs come and go in batches; only the last batch is kept.
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<TaskState> entries;
    // Ids do not repeat between batches: batch 3 holds 3000 to 3999. The status alternates between
    // 1 and 2, both unfinished, so all 1000 entries count.
    for (int i = 0; i < 1000; ++i) entries.push_back(entry(std::to_string(batch * 1000 + i), 1 + i % 2));
    const JobCensus census = watch.observe(entries, start + std::chrono::seconds(batch));
    EXPECT_EQ(census.unfinished, 1000);
    EXPECT_EQ(watch.remembered(), 1000u);
  }
  // A poll without entries must empty the memory as well, not just replace one batch with another.
  watch.observe({}, start + 20s);
  EXPECT_EQ(watch.remembered(), 0u);
}

}  // namespace
