#include "cmd/agent/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stop_pipe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorded {
  std::vector<std::string> lines;
  logging::Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};

  int count(std::string_view msg) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(msg) != std::string::npos;
    return n;
  }
};

TEST(RunLoop, SignalDuringCycleLetsTheCycleFinishThenStops) {
  Recorded log;
  support::StopPipe sig;
  int started = 0;
  int finished = 0;
  agent::pollTranscriptionResults(sig, log.logger, 20ms, [&] {
    ++started;
    sig.push();  // the signal arrives while the cycle runs
    std::this_thread::sleep_for(100ms);
    ++finished;
    return true;
  });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(log.count("Stopping polling"), 1);
}

TEST(RunLoop, TicksMissedDuringALongCycleCollapseIntoOne) {
  Recorded log;
  support::StopPipe sig;
  std::vector<Clock::time_point> starts;
  const auto period = 100ms;
  agent::pollTranscriptionResults(sig, log.logger, period, [&] {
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
  Recorded log;
  support::StopPipe sig;
  const auto begin = Clock::now();
  Clock::time_point first;
  agent::pollTranscriptionResults(sig, log.logger, 300ms, [&] {
    first = Clock::now();
    return false;
  });
  EXPECT_GE(first - begin, 250ms);
}

TEST(RunLoop, CycleReturningFalseEndsTheLoopWithoutStoppingRecord) {
  Recorded log;
  support::StopPipe sig;
  int cycles = 0;
  agent::pollTranscriptionResults(sig, log.logger, 10ms, [&] { return ++cycles < 3; });
  EXPECT_EQ(cycles, 3);
  EXPECT_EQ(log.count("Stopping polling"), 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(RunLoop, StopWaitingBeforeTheFirstTickRunsNoCycle) {
  Recorded log;
  support::StopPipe sig;
  sig.push();
  int cycles = 0;
  agent::pollTranscriptionResults(sig, log.logger, 10ms, [&] { return ++cycles, true; });
  EXPECT_EQ(cycles, 0);
  EXPECT_EQ(log.count("Stopping polling"), 1);
}

}  // namespace
