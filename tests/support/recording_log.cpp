#include "tests/support/recording_log.h"

#include <string_view>
#include <utility>

namespace support {

RecordingLog::RecordingLog(std::function<void(const LogRecord& record)> onRecord)
    : onRecord_(std::move(onRecord)), logger_([this](std::string_view line) {
        const LogRecord record = parseRecord(line.substr(0, line.size() - 1));  // without the line feed
        {
          std::lock_guard lock(mutex_);
          records_.push_back(record);
        }
        if (onRecord_) onRecord_(record);
      }) {}

std::vector<LogRecord> RecordingLog::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace support
