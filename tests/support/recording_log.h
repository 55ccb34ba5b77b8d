#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/logger.h"

namespace support {

/// A logger whose records are kept in memory, for tests to read back.
class RecordingLog {
 public:
  /// `onRecord`, when set, sees each record's line as it is written, before
  /// the caller goes on: tests use it to act at an exact point of a run.
  explicit RecordingLog(std::function<void(std::string_view line)> onRecord = {});

  logging::Logger& logger() { return logger_; }
  std::vector<std::string> lines() const;
  /// Each record as "LEVEL msg", message unescaped.
  std::vector<std::string> records() const;
  /// How many records have exactly this "LEVEL msg".
  int count(std::string_view record) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> onRecord_;
  logging::Logger logger_;
};

/// True when `expected` appears in `actual` in the same order, other items
/// allowed in between.
bool containsInOrder(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

}  // namespace support
