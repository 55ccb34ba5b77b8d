/*
 * Pins the bytes that the logger writes, from a single value up to long records spread over
 * several sink calls. Some tests call the formatting functions directly; others give a Logger a
 * sink that collects what it is handed and a clock that the test controls, so that whole lines can
 * be compared. formatRecord is the reference for logLong, whose joined pieces must equal its
 * result. Tests that depend on a time zone use a fixture that restores TZ, because that variable
 * belongs to the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/logger.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The zone fixture has a function of the same name for times, which hides this one inside its
// tests.
std::string written(std::string_view value) {
  std::string out;
  logging::appendValue(out, value);
  return out;
}

TEST(LogValue, IsBareOnlyWhenNothingNeedsEscaping) {
  struct Case {
    const char* name;
    std::string_view value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain word", "EOF", "EOF"},
      {"path", "/a/b.mp3", "/a/b.mp3"},
      {"empty", "", R"("")"},
      {"space", "Reading configuration", R"("Reading configuration")"},
      {"trailing space", "7: ", R"("7: ")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"equals sign", "k=v", R"("k=v")"},
      {"double quotes", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash alone stays bare", R"(C:\dir)", R"(C:\dir)"},
      {"backslash in a quoted value", R"(a \ b)", R"("a \\ b")"},
      {"line feed at the end", "id j-1\n", R"("id j-1\n")"},
      {"named controls", "\r\a\b\f\v", R"("\r\a\b\f\v")"},
      {"other controls", "\x01-\x1b", R"("\x01-\x1b")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"lone 0xff", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"truncated sequence before ASCII", "\xe2\x82x", R"("\xe2\x82x")"},
      {"stray continuation byte", "\x80", R"("\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"non-breaking space", "a\u00a0b", R"("a\u00a0b")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"astral format character", "\U000e0001", R"("\U000e0001")"},
      {"astral unassigned", "\U00040000", R"("\U00040000")"},
      {"noncharacter", "\U0010ffff", R"("\U0010ffff")"},
      {"printable non-ASCII", "héllo", "héllo"},
      {"emoji", "\U0001f600", "\U0001f600"},
      {"highest printable BMP before surrogates", "\ud7fb", "\ud7fb"},
      {"printable non-ASCII kept inside quotes", "héllo wörld", R"("héllo wörld")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.value), c.expected);
  }
}

// Sets TZ for one test and puts the previous zone back afterwards.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, because the memory behind getenv may change when a test calls setenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library reads TZ again only when told to, so this has to follow either branch;
    // otherwise the test's zone would stay in force.
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  static std::string written(system_clock::time_point t) {
    std::string out;
    logging::appendTime(out, t);
    return out;
  }

 private:
  // Without a value, TZ was not set before the test. TearDown then removes the variable, since an
  // empty TZ is not the same as none.
  std::optional<std::string> saved_;
};

using LogTime = ZoneTest;
using LogRecord = ZoneTest;

// In UTC: sys_days counts from the epoch without any zone, so the tests can add a zone by TZ
// alone.
constexpr system_clock::time_point kNoonish = sys_days{2026y / December / 15} + 13h + 24min + 54s;

TEST_F(LogTime, IsRfc3339WithThreeTruncatedDigits) {
  struct Case {
    const char* name;
    const char* tz;
    system_clock::time_point time;
    std::string_view expected;
  };
  // TZ counts offsets west of UTC, so the signs look reversed: IST-5:30 is written as +05:30 and
  // turns 20:00 into 01:30 of the next day. Before 1970 the time must round down: 123.9 ms before
  // the epoch is 23:59:59.8761, written as .876, and not second 0 with a negative fraction.
  const Case cases[] = {
      {"UTC is Z", "UTC", kNoonish + 123900us, "2026-12-15T13:24:54.123Z"},
      {"whole second keeps three zeros", "UTC", kNoonish, "2026-12-15T13:24:54.000Z"},
      {"truncated, not rounded", "UTC", kNoonish + 999999us, "2026-12-15T13:24:54.999Z"},
      {"positive half-hour offset", "IST-5:30", kNoonish + 7ms, "2026-12-15T18:54:54.007+05:30"},
      {"offset moves the date", "IST-5:30", sys_days{2026y / December / 15} + 20h, "2026-12-16T01:30:00.000+05:30"},
      {"negative offset", "BRT+3", kNoonish + 50ms, "2026-12-15T10:24:54.050-03:00"},
      {"before 1970 floors", "UTC", system_clock::time_point{} - 123900us, "1969-12-31T23:59:59.876Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the time is written, because the offset is taken from the zone that is set
    // at that moment.
    useZone(c.tz);
    EXPECT_EQ(written(c.time), c.expected);
  }
}

TEST_F(LogRecord, HasKeysInOrderWithAttributesAsGiven) {
  useZone("UTC");
  const std::string line = logging::formatRecord(kNoonish + 120ms, logging::Level::Warn, "Transcription failed",
                                                 {{"id", "j-1"}, {"code", 500}, {"file", "/a b.mp3"}, {"n", -7}});
  EXPECT_EQ(line,
            "time=2026-12-15T13:24:54.120Z level=WARN msg=\"Transcription failed\" id=j-1 code=500 "
            "file=\"/a b.mp3\" n=-7\n");
}

TEST_F(LogRecord, LoggerStampsEachLevelWithTheClockAndHandsLinesToTheSink) {
  useZone("UTC");
  std::vector<std::string> lines;
  system_clock::time_point now = kNoonish;
  // The clock reads now by reference, so moving it on by 1 ms between calls shows that each record
  // asks for the time when it is logged.
  logging::Logger logger([&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });

  logger.debug("EOF");
  now += 1ms;
  logger.info("Reading configuration", {{"path", "/etc/agent.yaml"}});
  now += 1ms;
  logger.warn("7: ");
  now += 1ms;
  logger.error("boom", {{"code", std::int64_t{-1}}});

  const std::vector<std::string> expected = {
      "time=2026-12-15T13:24:54.000Z level=DEBUG msg=EOF\n",
      "time=2026-12-15T13:24:54.001Z level=INFO msg=\"Reading configuration\" path=/etc/agent.yaml\n",
      "time=2026-12-15T13:24:54.002Z level=WARN msg=\"7: \"\n",
      "time=2026-12-15T13:24:54.003Z level=ERROR msg=boom code=-1\n",
  };
  EXPECT_EQ(lines, expected);
}

TEST(LogSink, StderrSinkWritesTheLineToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard error open under another number, so that it can be put back after the
  // pipe has taken its place.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  // The whole line is written before any of it is read, so it has to fit into the pipe. At over
  // 5000 bytes it is still longer than the 4096-byte buffer, and the loop below has to read more
  // than once.
  const std::string line = "time=x level=INFO msg=" + std::string(5000, 'a') + "\n";
  logging::stderrSink()(line);
  // Both writing ends have to go before reading starts: this call replaces the one on standard
  // error, and closing fds[1] ends the other. With one left open, read would wait for more instead
  // of returning 0.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);

  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, line);
}

namespace threshold {

// The clock stands still, so records from a logger and those from formatRecord carry the same time
// and can be compared whole.
const system_clock::time_point kFixed{seconds{1714738029}};

/// The levels of the records a logger at `threshold` writes when given one
/// record of each level, ordinary and long.
std::vector<std::string> levelsWritten(logging::Level threshold) {
  std::vector<std::string> lines;
  logging::Logger logger([&](std::string_view line) { lines.emplace_back(line); }, [] { return kFixed; });
  logger.setThreshold(threshold);
  for (logging::Level level :
       {logging::Level::Debug, logging::Level::Info, logging::Level::Warn, logging::Level::Error}) {
    // Each level is logged both ways, so a name that appears twice in the result shows that the
    // ordinary and the long path apply the same threshold.
    logger.log(level, "short");
    logger.logLong(level, "long");
  }
  std::vector<std::string> levels;
  for (const std::string& line : lines) {
    // Skips the 6 characters of "level=" and takes the word up to the next space. This treats each
    // sink call as a full record, which also holds for logLong here because its message is short.
    const auto start = line.find("level=") + 6;
    levels.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return levels;
}

TEST(LogThreshold, DropsRecordsBelowTheLevelAndKeepsTheRest) {
  struct Case {
    logging::Level threshold;
    std::vector<std::string> written;
  };
  // The threshold itself is still written: at Warn, the warnings stay and only Debug and Info are
  // dropped.
  const Case cases[] = {
      {logging::Level::Debug, {"DEBUG", "DEBUG", "INFO", "INFO", "WARN", "WARN", "ERROR", "ERROR"}},
      {logging::Level::Info, {"INFO", "INFO", "WARN", "WARN", "ERROR", "ERROR"}},
      {logging::Level::Warn, {"WARN", "WARN", "ERROR", "ERROR"}},
      {logging::Level::Error, {"ERROR", "ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(logging::levelName(c.threshold)));
    EXPECT_EQ(levelsWritten(c.threshold), c.written);
  }
}

TEST(LogThreshold, LevelNamesReadBackAndNothingElseIsALevel) {
  for (logging::Level level :
       {logging::Level::Debug, logging::Level::Info, logging::Level::Warn, logging::Level::Error}) {
    EXPECT_EQ(logging::parseLevel(logging::levelName(level)), level);
  }
  // Names have to match exactly, with no change of case and no trimming. DEBUG, the spelling that
  // records show, is refused, so levelName has to return a different one.
  for (std::string_view name : {"", "DEBUG", "Info", "warning", "err", "trace", "debug "}) {
    EXPECT_EQ(logging::parseLevel(name), std::nullopt) << name;
  }
}

TEST(LogPriorityPrefix, StartsEachRecordWithItsSyslogPriorityOnlyWhenAskedTo) {
  struct Case {
    logging::Level level;
    std::string_view prefix;
  };
  // These are syslog severities, where a lower number is more urgent. Number 5, notice, lies
  // between info and warning and has no level here.
  const Case cases[] = {
      {logging::Level::Debug, "<7>"},
      {logging::Level::Info, "<6>"},
      {logging::Level::Warn, "<4>"},
      {logging::Level::Error, "<3>"},
  };
  // Together with the time and level in front, this is too long for two pieces, so the record
  // needs at least three sink calls.
  const std::string longMsg(2 * logging::kPieceBytes + 3, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(logging::levelName(c.level)));
    // formatRecord does not add the prefix, so its result is the reference for both settings, with
    // the prefix put in front when it is on.
    const std::string plain = logging::formatRecord(kFixed, c.level, "Checking results", {{"id", "j-1"}});
    const std::string plainLong = logging::formatRecord(kFixed, c.level, longMsg, {});
    for (bool on : {true, false}) {
      SCOPED_TRACE(on ? "prefix on" : "prefix off");
      std::vector<std::string> pieces;
      logging::Logger logger([&](std::string_view piece) { pieces.emplace_back(piece); }, [] { return kFixed; });
      logger.setPriorityPrefix(on);
      logger.log(c.level, "Checking results", {{"id", "j-1"}});
      ASSERT_EQ(pieces.size(), 1u);
      EXPECT_EQ(pieces[0], (on ? std::string(c.prefix) : "") + plain);
      pieces.clear();
      // A long record has its prefix once, at its start, not on every piece.
      logger.logLong(c.level, longMsg);
      ASSERT_GE(pieces.size(), 3u);
      std::string whole;
      for (const std::string& piece : pieces) whole += piece;
      EXPECT_EQ(whole, (on ? std::string(c.prefix) : "") + plainLong);
    }
  }
}

/// Writes `msg` with logLong and returns its pieces.
std::vector<std::string> longPieces(std::string_view msg) {
  std::vector<std::string> pieces;
  logging::Logger logger([&](std::string_view piece) { pieces.emplace_back(piece); }, [] { return kFixed; });
  logger.logLong(logging::Level::Debug, msg);
  return pieces;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(LogLong, WritesTheBytesOfAnOrdinaryRecordInBoundedPieces) {
  constexpr std::size_t P = logging::kPieceBytes;
  struct Case {
    const char* name;
    std::string msg;
  };
  // The sizes and the leading space move the places where pieces break, so that characters and
  // escapes fall across them. One unit of the escapes row is 11 bytes and grows to 2 + 2 + 4 + 4 +
  // 6 + 10 = 28. In the last row the space that calls for quotes comes after more than a piece of
  // plain text, so the need for quotes must be known before the first piece goes out.
  const Case cases[] = {
      {"empty", ""},
      {"short bare", "[]"},
      {"short quoted", "[{\"id\":\"j-1\"}]"},
      {"bare, one byte short of a piece", std::string(P - 60, 'a')},
      {"bare, exactly around a piece", std::string(P, 'a')},
      {"bare, several pieces", std::string(3 * P + 17, 'b')},
      {"quoted, several pieces", repeated("{\"a\":\"b c\"},", P / 4)},
      {"two-byte characters across every boundary", " " + repeated("\xc3\xa9", P)},
      {"four-byte characters across every boundary", " " + repeated("\xf0\x9f\x98\x80", P / 2 + 3)},
      {"escapes of every length", repeated("\"\n\x01\xff\xe2\x80\xa8\xf3\xa0\x80\x81", P / 3)},
      {"a truncated sequence at the very end", std::string(P + 5, 'x') + " \xe2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> pieces = longPieces(c.msg);
    ASSERT_FALSE(pieces.empty());
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The longest escape, \U0010ffff, is 10 bytes; a piece is flushed as
      // soon as it has reached the bound.
      EXPECT_LE(pieces[i].size(), P + 10) << "piece " << i;
      // A sink can tell the end of a record by this line feed. Those inside a message are escaped,
      // so they cannot end an earlier piece.
      EXPECT_EQ(pieces[i].ends_with('\n'), i + 1 == pieces.size()) << "piece " << i;
      whole += pieces[i];
    }
    EXPECT_EQ(whole, logging::formatRecord(kFixed, logging::Level::Debug, c.msg, {}));
    if (c.msg.size() > 2 * P) {
      EXPECT_GE(pieces.size(), 2u);
    }
  }
}

TEST(LogLong, NoOtherRecordLandsInsideALongOne) {
  std::mutex mutex;
  std::string written;
  logging::Logger logger(
      [&](std::string_view piece) {
        // The logger's lock already keeps a record together; this one only
        // guards the string against the test's own race.
        std::lock_guard lock(mutex);
        written += piece;
      },
      [] { return kFixed; });
  const std::string body(4 * logging::kPieceBytes, 'z');
  // Runs against the long records below. It has to be joined before the string is read, because
  // from there on nothing holds the lock.
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) logger.info("short");
  });
  for (int i = 0; i < 5; ++i) logger.logLong(logging::Level::Debug, body);
  other.join();

  const std::string longLine = logging::formatRecord(kFixed, logging::Level::Debug, body, {});
  const std::string shortLine = logging::formatRecord(kFixed, logging::Level::Info, "short", {});
  std::size_t longs = 0;
  std::size_t shorts = 0;
  for (std::size_t at = 0; at < written.size();) {
    // If no line feed is left, npos + 1 wraps to 0 and the length becomes huge, so the view takes
    // the rest of the text. That rest matches neither line and ends the loop through the failure
    // branch.
    const std::size_t end = written.find('\n', at) + 1;
    const std::string_view line = std::string_view(written).substr(at, end - at);
    // Both kinds of record have fixed bytes, so any mixing shows up as a line that equals neither.
    if (line == longLine) {
      ++longs;
    } else if (line == shortLine) {
      ++shorts;
    } else {
      ADD_FAILURE() << "a broken line of " << line.size() << " bytes at " << at;
      break;
    }
    at = end;
  }
  // The counts show that no record was lost, which comparing the lines alone would not reveal.
  EXPECT_EQ(longs, 5u);
  EXPECT_EQ(shorts, 2000u);
}

}  // namespace threshold
}  // namespace
