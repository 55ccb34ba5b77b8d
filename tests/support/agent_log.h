#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

/// A log line's `key=value` pairs in order, values unquoted and unescaped;
/// nothing when the line is not a sequence of such pairs. Scans the line once,
/// so a record of megabytes (a poll body) is read as easily as a short one.
std::optional<std::vector<std::pair<std::string, std::string>>> logFields(std::string_view line);

/// True when `line` is one complete record of the log format: `time`,
/// `level` and `msg` first, then key=value pairs, bare or quoted.
bool isWellFormedLogLine(std::string_view line);

/// One record of the agent's log, read back from the line it wrote. This is
/// how the tests read a log, whether it comes from the binary's standard
/// error or from a logger in the test's own process.
struct LogRecord {
  std::string level;
  std::string msg;  ///< unquoted and unescaped
  std::chrono::system_clock::time_point time;
  /// The pairs after `msg`, in order, values unquoted and unescaped.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string line;  ///< the whole line as written, without its line feed

  /// The value of attribute `key`; nothing when the record has none.
  std::optional<std::string> attr(std::string_view key) const;
};

/// Reads one line as a record. A line that is not one (check with
/// isWellFormedLogLine) gets empty fields and the epoch as its time.
LogRecord parseRecord(std::string_view line);

/// The lines of `log` that are not well-formed records: none, in a log the
/// agent wrote (LogCheck expects that of the binary's log).
inline std::vector<std::string> malformedLines(const std::vector<LogRecord>& log) {
  std::vector<std::string> lines;
  for (const LogRecord& record : log) {
    if (!isWellFormedLogLine(record.line)) lines.push_back(record.line);
  }
  return lines;
}

/// What a test looks for in a log: a record with this level and message,
/// holding these attributes. An empty level or message stands for any; the
/// record may hold attributes beyond those listed, in any order.
struct RecordMatch {
  std::string level;
  std::string msg;
  /// Key and value, the value unquoted and unescaped, as LogRecord holds it.
  std::vector<std::pair<std::string, std::string>> attrs;

  bool operator()(const LogRecord& record) const;
  bool operator==(const RecordMatch&) const = default;
};

/// A match written the way the tables write records: "LEVEL msg k=v k=v".
/// The level is the first word; the attributes are the trailing words that
/// read `key=value` (a key of lower-case letters, digits and `_`); the
/// message is what lies between, as it stands (a trailing space or line feed
/// included). A value holding a space, or a message ending in a word that
/// reads key=value, is written as a RecordMatch directly.
RecordMatch recordMatch(std::string_view text);

/// Where the first record at or after `from` that `match` accepts stands;
/// `log.size()` when there is none.
std::size_t findRecord(const std::vector<LogRecord>& log, const RecordMatch& match, std::size_t from = 0);

/// How many records from `from` to `to` (excluded) `match` accepts.
std::size_t countRecords(const std::vector<LogRecord>& log, const RecordMatch& match, std::size_t from = 0,
                         std::size_t to = static_cast<std::size_t>(-1));

/// True when the log holds records accepted by `expected`, one after the
/// other in that order, other records allowed in between.
bool containsInOrder(const std::vector<LogRecord>& log, const std::vector<RecordMatch>& expected);

/// Each record's message, in order.
std::vector<std::string> messagesOf(const std::vector<LogRecord>& log);

/// The time between two records, in milliseconds.
double millisBetween(const LogRecord& earlier, const LogRecord& later);

/// How GoogleTest prints them in a failure: a record as its line, a match as
/// its level, message and attributes.
void PrintTo(const LogRecord& record, std::ostream* os);
void PrintTo(const RecordMatch& match, std::ostream* os);

/// Expected records in the tables' "LEVEL msg" form, joined in order.
inline std::vector<std::string> joinRecords(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

/// A cycle's records when it asks the core for a task.
inline const std::vector<std::string> kTaskRequestRecords = {"DEBUG Nothing to do, requesting tasks from vek-core",
                                                             "DEBUG Sending [[],{}]"};

}  // namespace support
