#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace support {

class AgentProcess;

/// A log line's `key=value` pairs in order, values unquoted and unescaped;
/// nothing when the line is not a sequence of such pairs. Scans the line once,
/// so a record of megabytes (a poll body) is read as easily as a short one.
std::optional<std::vector<std::pair<std::string, std::string>>> logFields(std::string_view line);

/// The value of `key` in a log line, unquoted and unescaped; nothing when the
/// line has no such key.
std::optional<std::string> logField(std::string_view line, std::string_view key);

/// True when `line` is one complete record of the log format: `time`,
/// `level` and `msg` first, then key=value pairs, bare or quoted.
bool isWellFormedLogLine(std::string_view line);

/// One record of the agent's log, read back from its standard error.
struct LogRecord {
  std::string level;
  std::string msg;  ///< unquoted and unescaped
  std::chrono::system_clock::time_point time;
  std::string line;  ///< the whole line as written
};

/// Reads each line as a record. A line that is not one (check with
/// isWellFormedLogLine) gets empty fields and the epoch as its time.
std::vector<LogRecord> parseLog(const std::vector<std::string>& lines);

std::vector<std::string> messagesOf(const std::vector<LogRecord>& log);

/// Where the first record at or after `from` whose message is exactly `msg`
/// stands; `log.size()` when there is none.
std::size_t findRecord(const std::vector<LogRecord>& log, std::string_view msg, std::size_t from = 0);

/// How many records from `from` to `to` (excluded) have `level` and `msg`.
std::size_t countRecords(const std::vector<LogRecord>& log, std::string_view level, std::string_view msg,
                         std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1));

/// The time between two records, in milliseconds.
double millisBetween(const LogRecord& earlier, const LogRecord& later);

/// Prints the agent's log to standard error when the test has failed by the
/// time this goes out of scope, so that a failure can be read against what the
/// agent did. Declare it after the agent, so that it runs first.
class LogOnFailure {
 public:
  explicit LogOnFailure(AgentProcess& agent) : agent_(agent) {}
  ~LogOnFailure();
  LogOnFailure(const LogOnFailure&) = delete;
  LogOnFailure& operator=(const LogOnFailure&) = delete;

 private:
  AgentProcess& agent_;
};

/// Polls `condition` until it holds or `timeout` has passed; says which.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace support
