#include "cmd/agent/run_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/unique_fd.h"
#include "tests/support/agent_log.h"
#include "tests/support/recording_log.h"
#include "tests/support/stop_pipe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::RecordingLog;

const support::RecordMatch kStopping{"INFO", "Stopping polling"};

TEST(RunLoop, SignalDuringCycleLetsTheCycleFinishThenStops) {
  RecordingLog log;
  support::StopPipe sig;
  int started = 0;
  int finished = 0;
  agent::pollTranscriptionResults(sig, log.logger(), 20ms, [&] {
    ++started;
    sig.push();  // the signal arrives while the cycle runs
    std::this_thread::sleep_for(100ms);
    ++finished;
    return true;
  });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(support::countRecords(log.records(), kStopping), 1u);
}

// A cycle can last minutes (a large upload to a slow service): the stop is
// told while it runs, once, and a stop between cycles is not told so.
TEST(RunLoop, StopDuringACycleIsToldWhileTheCycleRunsOnce) {
  const support::RecordMatch notice{"INFO", "Stop requested; finishing the current cycle"};
  struct Case {
    const char* name;
    bool duringCycle;
  } cases[] = {{"stop during the cycle", true}, {"stop between cycles", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLog log;
    support::StopPipe sig;
    // Between cycles, the stop comes while the loop waits: the cycle wakes
    // the loop, which pushes it when it serves the wake-up.
    const sys::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    const agent::Wakeup wakeup{.fd = wake.get(), .serve = [&] {
                                 std::uint64_t n = 0;
                                 (void)!::read(wake.get(), &n, sizeof n);
                                 sig.push();
                               }};
    int cycles = 0;
    agent::pollTranscriptionResults(
        sig, log.logger(), 20ms,
        [&] {
          ++cycles;
          if (!c.duringCycle) {
            std::uint64_t one = 1;
            (void)!::write(wake.get(), &one, sizeof one);
            return true;
          }
          // The cycle goes on until the notice has been written, however
          // long that takes: it must come before the cycle ends.
          sig.push();
          const auto deadline = Clock::now() + 10s;
          while (support::countRecords(log.records(), notice) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
          }
          return true;
        },
        wakeup);
    if (c.duringCycle) {
      EXPECT_EQ(cycles, 1);
    }
    const auto records = log.records();
    EXPECT_EQ(support::countRecords(records, notice), c.duringCycle ? 1u : 0u);
    EXPECT_EQ(support::countRecords(records, kStopping), 1u);
  }
}

TEST(RunLoop, TicksMissedDuringALongCycleCollapseIntoOne) {
  RecordingLog log;
  support::StopPipe sig;
  std::vector<Clock::time_point> starts;
  const auto period = 100ms;
  agent::pollTranscriptionResults(sig, log.logger(), period, [&] {
    starts.push_back(Clock::now());
    if (starts.size() == 1) std::this_thread::sleep_for(period * 6);  // misses about six ticks
    if (starts.size() == 3) sig.push();
    return true;
  });
  ASSERT_EQ(starts.size(), 3u);
  // The second cycle serves the one collapsed tick at once; the third has to
  // wait for a fresh tick instead of draining a backlog.
  EXPECT_GE(starts[2] - starts[1], period / 2);
}

TEST(RunLoop, FirstTickFallsDueOnePeriodAfterStart) {
  RecordingLog log;
  support::StopPipe sig;
  const auto begin = Clock::now();
  Clock::time_point first;
  agent::pollTranscriptionResults(sig, log.logger(), 300ms, [&] {
    first = Clock::now();
    return false;
  });
  EXPECT_GE(first - begin, 250ms);
}

TEST(RunLoop, CycleReturningFalseEndsTheLoopWithoutStoppingRecord) {
  RecordingLog log;
  support::StopPipe sig;
  int cycles = 0;
  agent::pollTranscriptionResults(sig, log.logger(), 10ms, [&] { return ++cycles < 3; });
  EXPECT_EQ(cycles, 3);
  EXPECT_EQ(support::countRecords(log.records(), kStopping), 0u);
  EXPECT_TRUE(log.records().empty());
}

TEST(RunLoop, StopWaitingBeforeTheFirstTickRunsNoCycle) {
  RecordingLog log;
  support::StopPipe sig;
  sig.push();
  int cycles = 0;
  agent::pollTranscriptionResults(sig, log.logger(), 10ms, [&] { return ++cycles, true; });
  EXPECT_EQ(cycles, 0);
  EXPECT_EQ(support::countRecords(log.records(), kStopping), 1u);
}

// A descriptor that becomes readable while the loop waits is served at once,
// as often as it becomes readable, without a cycle; the ticks keep their pace.
TEST(RunLoop, WakeupIsServedWhileWaitingWithoutACycle) {
  RecordingLog log;
  support::StopPipe sig;
  sys::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(wake);
  const auto poke = [&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  };
  std::vector<std::string> events;
  poke();
  const agent::Wakeup wakeup{.fd = wake.get(), .serve = [&] {
                               std::uint64_t count = 0;
                               ASSERT_EQ(::read(wake.get(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
                               events.push_back("wake");
                             }};
  agent::pollTranscriptionResults(
      sig, log.logger(), 200ms,
      [&] {
        events.push_back("cycle");
        // Readable again while the loop waits for the next tick.
        if (events.size() == 2) poke();
        return events.size() < 4;
      },
      wakeup);
  EXPECT_EQ(events, (std::vector<std::string>{"wake", "cycle", "wake", "cycle"}));
}

}  // namespace
