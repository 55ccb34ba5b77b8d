#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace logging {

enum class Level { Debug, Info, Warn, Error };

/// An attribute's value: integers are written in decimal, texts bare or quoted.
using Value = std::variant<std::int64_t, std::string_view>;

/// One `key=value` pair written after `msg`, in the order given.
struct Attr {
  std::string_view key;
  Value value;
};

/// Receives one finished record, line feed included. The default sink writes it
/// to standard error with a single write so that lines never interleave.
using Sink = std::function<void(std::string_view line)>;

/// Gives the time a record is stamped with; injected so tests can fix it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

Sink stderrSink();

/// The process's logger: writes every level (threshold DEBUG) as
/// `time=... level=... msg=... key=value...` lines.
class Logger {
 public:
  explicit Logger(Sink sink = stderrSink(), Clock clock = &std::chrono::system_clock::now);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

 private:
  Sink sink_;
  Clock clock_;
};

/// Formats one record, line feed included. `time` is local time (the TZ
/// environment applies), RFC 3339 with three truncated fractional digits,
/// `Z` for a zero offset.
std::string formatRecord(std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

/// Appends `time` as the `time` value is written: local time (TZ as the C
/// library last read it; call tzset() after changing it), RFC 3339 with three fractional digits
/// truncated towards the past, `Z` for a zero offset, otherwise `+hh:mm`/`-hh:mm`.
void appendTime(std::string& out, std::chrono::system_clock::time_point time);

/// Appends `value` as it stands in a record: bare when it can be, otherwise
/// quoted with escapes.
void appendValue(std::string& out, std::string_view value);

}  // namespace logging
