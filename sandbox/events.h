#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/sys/error.h"
#include "internal/sys/unique_fd.h"

namespace sandbox {

/// One event of a peer, built field by field: {"event":NAME, key:value...}.
/// The event log adds the time and the peer's name when it writes it.
class Event {
 public:
  explicit Event(std::string_view name);

  /// Adds `key` with a JSON string.
  Event& text(std::string_view key, std::string_view value);
  /// Adds `key` with a JSON number.
  Event& number(std::string_view key, std::int64_t value);
  /// Adds `key` with true or false.
  Event& flag(std::string_view key, bool value);
  /// Adds `key` with `value`, which must already be one well-formed JSON value.
  Event& json(std::string_view key, std::string_view value);

  /// The fields so far, each led by a comma, without braces.
  const std::string& fields() const { return fields_; }

 private:
  void key(std::string_view key);

  std::string fields_;
};

/// A peer's events as JSON lines, for programs that follow what the peer does
/// (scripts/demo): one object a line, {"time":...,"peer":...,"event":...,...},
/// with `time` written as the agent's log writes it (local time, RFC 3339,
/// milliseconds). Each line goes out in one write to a descriptor opened for
/// appending, so several processes may share one file and a reader never sees
/// half a line. Writes nothing until opened. Safe to use from several threads.
class EventLog {
 public:
  explicit EventLog(std::string_view peer) : peer_(peer) {}

  /// Opens `path` for appending, creating it when missing. Returns an error
  /// naming the path and the reason when it cannot be opened.
  sys::Result<void> open(const std::string& path);

  /// Writes `event` stamped with the time now. A failed write is reported once,
  /// on standard error, and the log writes nothing more.
  void write(const Event& event);

 private:
  std::string_view peer_;
  std::string path_;
  std::mutex mutex_;
  sys::UniqueFd fd_;
};

}  // namespace sandbox
