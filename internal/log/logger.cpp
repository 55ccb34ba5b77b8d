#include "internal/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>

#include "internal/sys/write_all.h"

namespace logging {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "internal/log/print_table.inc"

constexpr std::array<std::string_view, 4> kLevelNames{"DEBUG", "INFO", "WARN", "ERROR"};
constexpr char kHexDigits[] = "0123456789abcdef";

// ASCII bytes that a bare value may hold: graphic characters other than `=`
// and `"`. Space, controls and DEL force quoting; bytes from 0x80 up are
// decided by decoding.
constexpr std::array<bool, 128> kBareAscii = [] {
  std::array<bool, 128> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[c] = c != '=' && c != '"';
  return table;
}();

// Bytes a quoted value holds as they are: printable ASCII other than `"` and
// the backslash.
constexpr std::array<bool, 256> kVerbatimAscii = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The letter after the backslash for bytes with a short escape, else 0.
constexpr std::array<char, 128> kShortEscape = [] {
  std::array<char, 128> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\a'] = 'a';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\v'] = 'v';
  return table;
}();

bool isPrintable(char32_t cp) {
  // Binary search for the first range ending at or after cp.
  const auto* it = std::lower_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                    [](const CodeRange& r, char32_t c) { return r.last < c; });
  return it == std::end(kNonPrintable) || cp < it->first;
}

bool isContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Decodes one well-formed UTF-8 sequence (at least two bytes, lead byte >= 0x80)
// at the start of `s`. Returns its length, or 0 when the lead byte does not
// start a well-formed sequence: overlong forms, surrogates, code points beyond
// U+10FFFF and truncated sequences are all rejected.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (n < 2 || !isContinuation(p[1])) return 0;
    cp = (char32_t{b0} & 0x1f) << 6 | (p[1] & 0x3f);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (n < 3) return 0;
    // The second byte's range excludes overlongs (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2])) return 0;
    cp = (char32_t{b0} & 0x0f) << 12 | (char32_t{p[1]} & 0x3f) << 6 | (p[2] & 0x3f);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (n < 4) return 0;
    // The second byte's range excludes overlongs (F0) and values past U+10FFFF (F4).
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
    cp = (char32_t{b0} & 0x07) << 18 | (char32_t{p[1]} & 0x3f) << 12 | (char32_t{p[2]} & 0x3f) << 6 | (p[3] & 0x3f);
    return 4;
  }
  return 0;
}

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      if (!kBareAscii[b]) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(value.substr(i), cp);
    if (len == 0 || !isPrintable(cp)) return true;
    i += len;
  }
  return false;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t v, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xf]);
}

/// Appends `value` quoted with escapes. Whenever `out` has reached
/// `pieceBytes`, it is handed to `flush`, which empties it; a character's
/// bytes and escapes are never split between two pieces.
template <class Flush>
void appendQuoted(std::string& out, std::string_view value, std::size_t pieceBytes, const Flush& flush) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    if (out.size() >= pieceBytes) flush();
    // A run of bytes that stand for themselves goes in at once, up to the
    // piece's end.
    const std::size_t room = std::min(pieceBytes - out.size(), value.size() - i);
    std::size_t run = 0;
    while (run < room && kVerbatimAscii[static_cast<unsigned char>(value[i + run])]) ++run;
    if (run > 0) {
      out.append(value.data() + i, run);
      i += run;
      continue;
    }
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      ++i;
      if (const char e = kShortEscape[b]) {
        out.push_back('\\');
        out.push_back(e);
      } else if (b < 0x20 || b == 0x7f) {
        appendHex(out, "\\x", b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(value.substr(i), cp);
    if (len == 0) {
      // One escape per byte; the following bytes get their own chance to start
      // a well-formed sequence.
      appendHex(out, "\\x", b, 2);
      ++i;
    } else if (!isPrintable(cp)) {
      if (cp > 0xffff) {
        appendHex(out, "\\U", cp, 8);
      } else {
        appendHex(out, "\\u", cp, 4);
      }
      i += len;
    } else {
      out.append(value.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void appendQuoted(std::string& out, std::string_view value) {
  appendQuoted(out, value, SIZE_MAX, [] {});
}

void appendDigits(std::string& out, int v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(std::begin(buf), std::end(buf), v);
  out.append(buf, res.ptr);
}

}  // namespace

void appendTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, not a cast: a cast truncates towards zero, which would move times
  // before 1970 forward.
  const auto ms = floor<milliseconds>(time);
  const auto secs = floor<seconds>(ms);
  const auto millis = static_cast<int>((ms - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Only for times beyond what struct tm can hold; stamp the epoch in UTC
    // rather than write garbage.
    tm = std::tm{};
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }

  const long year = tm.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    appendDigits(out, static_cast<int>(year), 4);
  } else {
    appendInt(out, year);
  }
  out.push_back('-');
  appendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  appendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  appendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_sec, 2);
  out.push_back('.');
  appendDigits(out, millis, 3);

  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Offsets with leftover seconds (old local mean times) lose them: the
  // format has minutes only.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out.push_back(offset < 0 ? '-' : '+');
  appendDigits(out, static_cast<int>(minutes / 60 % 100), 2);
  out.push_back(':');
  appendDigits(out, static_cast<int>(minutes % 60), 2);
}

void appendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

namespace {

/// `time=... level=... msg=`, what every record starts with.
void appendHead(std::string& out, std::chrono::system_clock::time_point time, Level level) {
  out.append("time=");
  appendTime(out, time);
  out.append(" level=");
  out.append(kLevelNames[static_cast<std::size_t>(level)]);
  out.append(" msg=");
}

}  // namespace

namespace {

void appendRecord(std::string& out, std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
  // Room for the fixed part and every value unescaped; escapes are rare
  // enough to grow into.
  // `time=2006-01-02T15:04:05.000+07:00 level=DEBUG msg=""` and the line feed.
  std::size_t size = 56 + msg.size();
  for (const Attr& attr : attrs) {
    const auto* text = std::get_if<std::string_view>(&attr.value);
    size += attr.key.size() + 4 + (text != nullptr ? text->size() : 20);
  }
  out.reserve(out.size() + size);

  appendHead(out, time, level);
  appendValue(out, msg);
  for (const Attr& attr : attrs) {
    out.push_back(' ');
    out.append(attr.key);
    out.push_back('=');
    if (const auto* number = std::get_if<std::int64_t>(&attr.value)) {
      appendInt(out, *number);
    } else {
      appendValue(out, std::get<std::string_view>(attr.value));
    }
  }
  out.push_back('\n');
}

}  // namespace

std::string formatRecord(std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out;
  appendRecord(out, time, level, msg, attrs);
  return out;
}

Sink stderrSink() {
  // A failing standard error is nowhere to be reported; the record is lost.
  return [](std::string_view line) { (void)sys::writeAll(STDERR_FILENO, line); };
}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::setThreshold(Level level) { threshold_.store(level, std::memory_order_relaxed); }

void Logger::setPriorityPrefix(bool on) { priorityPrefix_.store(on, std::memory_order_relaxed); }

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(level)) return;
  std::string line;
  if (priorityPrefix_.load(std::memory_order_relaxed)) line.append(priorityPrefix(level));
  appendRecord(line, clock_(), level, msg, attrs);
  std::lock_guard lock(mutex_);
  sink_(line);
}

void Logger::logLong(Level level, std::string_view msg) {
  if (!enabled(level)) return;
  std::string out;
  out.reserve(kPieceBytes + 64);
  if (priorityPrefix_.load(std::memory_order_relaxed)) out.append(priorityPrefix(level));
  appendHead(out, clock_(), level);
  std::lock_guard lock(mutex_);
  const auto flush = [&] {
    sink_(out);
    out.clear();
  };
  if (needsQuoting(msg)) {
    appendQuoted(out, msg, kPieceBytes, flush);
  } else {
    // A bare value has no escapes: its bytes go out in slices as they are.
    while (out.size() + msg.size() > kPieceBytes) {
      const std::size_t n = kPieceBytes - std::min(out.size(), kPieceBytes - 1);
      out.append(msg.substr(0, n));
      msg.remove_prefix(n);
      flush();
    }
    out.append(msg);
  }
  out.push_back('\n');
  sink_(out);
}

std::optional<Level> parseLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (name == levelName(static_cast<Level>(i))) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view levelName(Level level) {
  constexpr std::array<std::string_view, 4> kConfigNames{"debug", "info", "warn", "error"};
  return kConfigNames[static_cast<std::size_t>(level)];
}

std::string_view priorityPrefix(Level level) {
  // syslog's LOG_DEBUG, LOG_INFO, LOG_WARNING and LOG_ERR.
  constexpr std::array<std::string_view, 4> kPrefixes{"<7>", "<6>", "<4>", "<3>"};
  return kPrefixes[static_cast<std::size_t>(level)];
}

}  // namespace logging
