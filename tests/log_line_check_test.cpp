// The tests judge the agent's output with isWellFormedLogLine and read it
// back with parseRecord; a checker that accepts anything, or a reader that
// gets a value wrong, would prove nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/log/logger.h"
#include "tests/support/agent_log.h"

namespace {

TEST(LogLineCheck, AcceptsWhatTheLoggerWritesAndRejectsTheRest) {
  struct Case {
    const char* line;
    bool wellFormed;
  };
  const Case cases[] = {
      {"time=2026-12-15T13:24:54.123Z level=INFO msg=\"Reading configuration\"", true},
      {"time=2026-12-15T13:24:54.123+05:30 level=ERROR msg=\"Invalid response from poll\" code=500 message=\"\"", true},
      {"time=2026-12-15T13:24:54.123Z level=DEBUG msg=\"a\\\"b\\\\c\\n\"", true},
      {"time=2026-12-15T13:24:54.123Z level=INFO msg=Done", true},
      {"time=2026-12-15T13:24:54.12Z level=INFO msg=Done", false},
      {"time=2026-12-15T13:24:54.123Z level=TRACE msg=Done", false},
      {"level=INFO time=2026-12-15T13:24:54.123Z msg=Done", false},
      {"time=2026-12-15T13:24:54.123Z level=INFO msg=\"unterminated", false},
      {"time=2026-12-15T13:24:54.123Z level=INFO msg=a\"b", false},
      {"time=2026-12-15T13:24:54.123Z level=INFO msg=", false},
      {"time=2026-12-15T13:24:54.123Z level=INFO  msg=Done", false},
      {"time=2026-12-15T13:24:54.123Z level=INFO msg=Done ", false},
      {"time=2026-12-15T13:24:54.123Z level=INFO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(support::isWellFormedLogLine(c.line), c.wellFormed);
  }
}

TEST(LogLineCheck, ReadsBackWhatTheLoggerWrote) {
  std::string line;
  logging::Logger logger([&](std::string_view l) { line = l.substr(0, l.size() - 1); });
  const std::string big(2'000'000, 'x');  // a poll body of megabytes must not trouble the reader
  logger.error("a \"quoted\" = text\n", {{"code", std::int64_t{-7}}, {"message", big}});
  ASSERT_TRUE(support::isWellFormedLogLine(line));
  const support::LogRecord record = support::parseRecord(line);
  EXPECT_EQ(record.level, "ERROR");
  EXPECT_EQ(record.msg, "a \"quoted\" = text\n");
  EXPECT_EQ(record.attr("code"), "-7");
  EXPECT_EQ(record.attr("message"), big);
  EXPECT_EQ(record.attr("msg"), std::nullopt);
  EXPECT_EQ(record.line, line);
}

TEST(LogLineCheck, ReadsTheTimeWithItsOffset) {
  using std::chrono::milliseconds;
  const auto utc = support::parseRecord("time=2026-12-15T13:24:54.123Z level=INFO msg=Done");
  const auto east = support::parseRecord("time=2026-12-15T18:54:54.123+05:30 level=INFO msg=Done");
  const auto west = support::parseRecord("time=2026-12-15T10:24:55.000-03:00 level=INFO msg=Done");
  EXPECT_NE(utc.time, std::chrono::system_clock::time_point{});
  EXPECT_EQ(support::millisBetween(utc, east), 0);
  EXPECT_EQ(support::millisBetween(utc, west), 877);
  // A line that is no record reads as an empty one at the epoch.
  const auto none = support::parseRecord("level=INFO msg=Done");
  EXPECT_EQ(none.level, "");
  EXPECT_EQ(none.msg, "");
  EXPECT_EQ(none.time, std::chrono::system_clock::time_point{});
}

}  // namespace
