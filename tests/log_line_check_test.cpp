// The tests judge the agent's output with isWellFormedLogLine and read it
// back with parseRecord; a checker that accepts anything, or a reader that
// gets a value wrong, would prove nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/log/logger.h"
#include "tests/support/agent_log.h"

namespace {

TEST(LogLineCheck, AcceptsWhatTheLoggerWritesAndRejectsTheRest) {
  struct Case {
    const char* line;
    bool wellFormed;
  };
  // Most of the refused rows break a single rule: two digits of milliseconds, an unknown level,
  // keys out of order, a bare quote, a doubled or trailing space. An empty value counts only in
  // quotes, so message="" passes while msg= with nothing behind it does not.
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
  // The logger ends its record with a line feed, and the checker takes a line without one, so the
  // last byte is cut off. Each call replaces the line, which relies on an ordinary record arriving
  // in one call.
  logging::Logger logger([&](std::string_view l) { line = l.substr(0, l.size() - 1); });
  const std::string big(2'000'000, 'x');  // a poll body of megabytes must not trouble the reader
  logger.error("a \"quoted\" = text\n", {{"code", std::int64_t{-7}}, {"message", big}});
  ASSERT_TRUE(support::isWellFormedLogLine(line));
  const support::LogRecord record = support::parseRecord(line);
  EXPECT_EQ(record.level, "ERROR");
  EXPECT_EQ(record.msg, "a \"quoted\" = text\n");
  EXPECT_EQ(record.attr("code"), "-7");
  EXPECT_EQ(record.attr("message"), big);
  // The message has a field of its own and is not listed again among the attributes.
  EXPECT_EQ(record.attr("msg"), std::nullopt);
  EXPECT_EQ(record.line, line);
}

TEST(RecordMatch, ReadsTheFormTheTablesWrite) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    support::RecordMatch match;
  };
  // The level is the first word, and the key=value words at the end are the attributes; what lies
  // between is the message. A word is split at its first equals sign, so file=a=b gives the value
  // a=b. Values in this form cannot hold a space, because spaces part the words.
  const Case cases[] = {
      {"INFO Stopping polling", {"INFO", "Stopping polling", {}}},
      {"INFO Retrying upload id=42 file=/r/42.mp3 attempt=2",
       {"INFO", "Retrying upload", Attrs{{"id", "42"}, {"file", "/r/42.mp3"}, {"attempt", "2"}}}},
      {"ERROR Giving up upload; re-queue the recording at the core id=7 file=a=b attempts=3",
       {"ERROR", "Giving up upload; re-queue the recording at the core",
        Attrs{{"id", "7"}, {"file", "a=b"}, {"attempts", "3"}}}},
      {"ERROR Invalid response from poll code=503 message=",
       {"ERROR", "Invalid response from poll", Attrs{{"code", "503"}, {"message", ""}}}},
      // A trailing space or line feed belongs to the message.
      {"WARN -7: ", {"WARN", "-7: ", {}}},
      {"DEBUG Transcription of file /a.mp3 requested with id job-42\n",
       {"DEBUG", "Transcription of file /a.mp3 requested with id job-42\n", {}}},
      // Not key=value: an upper-case or empty key, or a word with no sign.
      {"DEBUG Sending [[],{}]", {"DEBUG", "Sending [[],{}]", {}}},
      {"INFO Set X=1", {"INFO", "Set X=1", {}}},
      {"INFO Set =1", {"INFO", "Set =1", {}}},
      // The first word after the level is always the message.
      {"INFO id=42", {"INFO", "id=42", {}}},
      {"ERROR", {"ERROR", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::recordMatch(c.text), c.match);
  }
}

TEST(RecordMatch, AcceptsARecordHoldingTheListedAttributes) {
  const support::LogRecord record = support::parseRecord(
      R"(time=2026-12-15T13:24:54.123Z level=INFO msg="Retrying upload" id=42 file="/r/my 42.mp3" attempt=2)");
  struct Case {
    support::RecordMatch match;
    bool accepts;
  };
  // A match lists what a record must hold at least: the order does not count, and attributes that
  // are not listed are ignored. A value has to be equal as a whole, so id=4 does not match id=42.
  // An empty level or message accepts any. The file name with a space is given as a list, since
  // the text form would split it.
  const Case cases[] = {
      {support::recordMatch("INFO Retrying upload"), true},
      {support::recordMatch("INFO Retrying upload attempt=2 id=42"), true},
      {{"INFO", "Retrying upload", {{"file", "/r/my 42.mp3"}}}, true},
      {{"", "", {{"id", "42"}}}, true},
      {support::recordMatch("INFO Retrying upload id=42 attempt=3"), false},
      {support::recordMatch("INFO Retrying upload id=4"), false},
      {support::recordMatch("INFO Retrying upload status=200"), false},
      {support::recordMatch("WARN Retrying upload id=42"), false},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the printed match shows which one failed.
    SCOPED_TRACE(::testing::PrintToString(c.match));
    EXPECT_EQ(c.match(record), c.accepts);
  }
}

TEST(LogLineCheck, ReadsTheTimeWithItsOffset) {
  using std::chrono::milliseconds;
  // All three are brought to UTC: 18:54:54.123 less 5:30 is 13:24:54.123, the same instant, and
  // 10:24:55.000 plus 3:00 is 13:24:55.000, which is 877 ms later.
  const auto utc = support::parseRecord("time=2026-12-15T13:24:54.123Z level=INFO msg=Done");
  const auto east = support::parseRecord("time=2026-12-15T18:54:54.123+05:30 level=INFO msg=Done");
  const auto west = support::parseRecord("time=2026-12-15T10:24:55.000-03:00 level=INFO msg=Done");
  // Lines that failed to parse would all stand at the epoch and differ by 0, so this check is what
  // gives the next one its meaning.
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
