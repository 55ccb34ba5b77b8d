#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log/logger.h"
#include "tests/support/agent_log.h"

namespace support {

/// A logger whose records are kept in memory, for tests to read back.
class RecordingLog {
 public:
  /// `onRecord`, when set, sees each record as it is written, before the
  /// caller goes on: tests use it to act at an exact point of a run.
  explicit RecordingLog(std::function<void(const LogRecord& record)> onRecord = {});

  logging::Logger& logger() { return logger_; }
  /// The records written so far, in order.
  std::vector<LogRecord> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  std::function<void(const LogRecord&)> onRecord_;
  std::string pending_;  ///< a long record's pieces so far

  logging::Logger logger_;
};

}  // namespace support
