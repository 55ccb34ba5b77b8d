#include "tests/support/recording_log.h"

#include "tests/support/agent_process.h"

namespace support {

RecordingLog::RecordingLog(std::function<void(std::string_view line)> onRecord)
    : onRecord_(std::move(onRecord)), logger_([this](std::string_view line) {
        {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line.substr(0, line.size() - 1));  // without the line feed
        }
        if (onRecord_) onRecord_(line);
      }) {}

std::vector<std::string> RecordingLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> RecordingLog::records() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    out.push_back(logField(line, "level").value_or("?") + " " + logField(line, "msg").value_or(""));
  }
  return out;
}

int RecordingLog::count(std::string_view record) const {
  int n = 0;
  for (const auto& r : records()) n += r == record;
  return n;
}

bool containsInOrder(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  size_t next = 0;
  for (const auto& a : actual) {
    if (next < expected.size() && a == expected[next]) ++next;
  }
  return next == expected.size();
}

}  // namespace support
