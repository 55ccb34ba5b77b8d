#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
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

/// Receives a record's bytes. An ordinary record comes whole, in one call,
/// line feed included; a long one (Logger::logLong) comes in several pieces in
/// order, the last ending with the line feed. The logger holds its lock from a
/// record's first piece to its last, so no other record comes between them.
/// The default sink writes each piece to standard error with a single write.
using Sink = std::function<void(std::string_view piece)>;

/// Gives the time a record is stamped with; injected so tests can fix it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

Sink stderrSink();

/// The process's logger: writes `time=... level=... msg=... key=value...`
/// lines for every level at or above its threshold (DEBUG until set). Safe to
/// use from several threads: records never interleave.
class Logger {
 public:
  explicit Logger(Sink sink = stderrSink(), Clock clock = &std::chrono::system_clock::now);

  /// Records below `level` are dropped from now on, before they are formatted.
  void setThreshold(Level level);
  /// Whether a record at `level` would be written.
  bool enabled(Level level) const { return level >= threshold_.load(std::memory_order_relaxed); }
  /// From now on, each record starts with its syslog priority in angle
  /// brackets (`<3>` ERROR, `<4>` WARN, `<6>` INFO, `<7>` DEBUG), which the
  /// journal strips and files as the record's priority. Off until set; turn it
  /// on only when the sink is the journal's stream (see sys::stderrIsJournal).
  void setPriorityPrefix(bool on);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  /// Writes a record with a message of any size and no attributes, the same
  /// bytes log() would write, without a second copy of the message: it is
  /// quoted and handed to the sink in pieces of about `kPieceBytes`.
  void logLong(Level level, std::string_view msg);
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

 private:
  Sink sink_;
  Clock clock_;
  std::atomic<Level> threshold_{Level::Debug};
  std::atomic<bool> priorityPrefix_{false};
  std::mutex mutex_;
};

/// The size of the pieces Logger::logLong hands to its sink.
inline constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

/// The level named `name` as written in a configuration ("debug", "info",
/// "warn", "error"), or nothing.
std::optional<Level> parseLevel(std::string_view name);
/// The lower-case name of `level`, as parseLevel reads it.
std::string_view levelName(Level level);
/// The syslog priority prefix of `level`: "<7>", "<6>", "<4>" or "<3>".
std::string_view priorityPrefix(Level level);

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
