/*
 * Checks how process figures are obtained, first from fixed kernel text and then from the running
 * test process. The fixed text pins the arithmetic to known numbers and shows that malformed input
 * gives no result at all. The live reading is compared with the clock, the descriptor limit and a
 * second reading, which is then rendered and passed to promtool.
 */
#include "internal/metrics/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sys/unique_fd.h"
#include "tests/support/prometheus.h"

namespace {

// A line as Linux writes it, with a command name that holds what a naive
// split would trip over: utime 250, stime 50, starttime 59272, vsize
// 3133440, rss 375 pages.
constexpr std::string_view kStat =
    "17555 (a) b (c) R 17553 17553 4301 0 -1 4194304 102 0 0 0 250 50 0 0 20 0 1 0 59272 3133440 375 "
    "18446744073709551615 94212876677120 94212876697001 140732966971376 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
constexpr std::string_view kProcStat =
    "cpu  10 20 30 40 0 0 0 0 0 0\nintr 1 2 3\nctxt 99\nbtime 1797434928\nprocesses 17560\n";

TEST(ProcessMetrics, ReadsTheKernelsLinesAndRefusesOthers) {
  const auto stats = metrics::parseProcessStat(kStat, kProcStat, 100, 4096);
  ASSERT_TRUE(stats.has_value());
  // User and system ticks are summed and divided by the rate passed in: (250 + 50) / 100 = 3.0.
  // Passing rate and page size as arguments keeps the result independent of the machine.
  EXPECT_DOUBLE_EQ(stats->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(stats->virtualBytes, 3133440);
  EXPECT_DOUBLE_EQ(stats->residentBytes, 375.0 * 4096);
  // 59272 ticks / 100 = 592.72 seconds after boot, added to the btime line's epoch seconds.
  EXPECT_DOUBLE_EQ(stats->startTimeSeconds, 1797434928 + 592.72);

  struct Case {
    const char* name;
    std::string_view stat;
    std::string_view procStat;
  };
  // Apart from the last row, each one spoils a single text, so the refusal can be put down to it.
  const Case refused[] = {
      {"no command name", "17555 R 1 2 3", kProcStat},
      {"cut short before rss", "1 (a) R 1 1 1 0 -1 0 0 0 0 0 250 50 0 0 20 0 1 0 59272 3133440\n", kProcStat},
      {"a field not a number", "1 (a) R 1 1 1 0 -1 0 0 0 0 0 x 50 0 0 20 0 1 0 59272 3133440 375\n", kProcStat},
      {"no boot time", kStat, "cpu  10 20 30 40\n"},
      {"boot time not a number", kStat, "btime soon\n"},
      {"empty", "", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::parseProcessStat(c.stat, c.procStat, 100, 4096), std::nullopt);
  }
}

TEST(ProcessMetrics, ThisProcessIsReadAsItIsAndPassesPromtool) {
  const auto before = metrics::readProcessStats();
  ASSERT_TRUE(before.has_value());
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time has whole seconds only, so the sum may land slightly off the clock; one second
  // of slack absorbs that.
  EXPECT_LE(before->startTimeSeconds, now + 1);
  EXPECT_GT(before->startTimeSeconds, now - 24 * 3600);
  EXPECT_GT(before->residentBytes, 0);
  EXPECT_GE(before->virtualBytes, before->residentBytes);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_DOUBLE_EQ(before->maxFds, static_cast<double>(limit.rlim_cur));

  // One more descriptor is counted as one more.
  const sys::UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The descriptor stays open until the test ends, so the second reading still finds it.
  ASSERT_TRUE(static_cast<bool>(extra));
  const auto after = metrics::readProcessStats();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->openFds, before->openFds + 1);
  EXPECT_GE(after->cpuSeconds, before->cpuSeconds);

  const auto verdict = support::checkWithPromtool(metrics::renderProcessMetrics(*after));
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  // A zero status is not enough: anything promtool prints fails the test too.
  EXPECT_EQ(verdict.output, "");
}

}  // namespace
