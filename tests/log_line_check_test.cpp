// The tests judge the agent's output with isWellFormedLogLine and logField;
// a checker that accepts anything would prove nothing.
#include <gtest/gtest.h>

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
  EXPECT_EQ(support::logField(line, "msg"), "a \"quoted\" = text\n");
  EXPECT_EQ(support::logField(line, "code"), "-7");
  EXPECT_EQ(support::logField(line, "message"), big);
}

}  // namespace
