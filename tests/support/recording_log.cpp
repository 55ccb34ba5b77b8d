#include "tests/support/recording_log.h"

#include <string_view>
#include <utility>

namespace support {

RecordingLog::RecordingLog(std::function<void(const LogRecord& record)> onRecord)
    : onRecord_(std::move(onRecord)), logger_([this](std::string_view piece) {
        // A long record comes in pieces, the last ending with the line feed;
        // the logger's lock keeps them together.
        pending_.append(piece);
        if (!pending_.ends_with('\n')) return;
        const LogRecord record = parseRecord(std::string_view(pending_).substr(0, pending_.size() - 1));
        pending_.clear();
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
