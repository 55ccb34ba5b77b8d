#include "cmd/agent/held_tasks.h"

#include <algorithm>
#include <string>
#include <utility>

namespace agent {

UploadVerdict judgeFailedUpload(const TranscriptionTask& task, int attempts, long status) {
  if (attempts >= kUploadAttempts) return UploadVerdict::GiveUp;
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return UploadVerdict::GiveUp;
  if (task.Filename.empty() || task.Filename.find('\0') != std::string::npos) return UploadVerdict::GiveUp;
  return UploadVerdict::Retry;
}

bool HeldTasks::add(TranscriptionTask task, int failedAttempts) {
  if (tasks_.size() >= capacity_) return false;
  tasks_.push_back({std::move(task), std::max(failedAttempts, 0)});
  changed();
  return true;
}

UploadVerdict HeldTasks::recordFailure(long status) {
  if (tasks_.empty()) return UploadVerdict::GiveUp;
  HeldTask& first = tasks_.front();
  ++first.failedAttempts;
  if (judgeFailedUpload(first.task, first.failedAttempts, status) == UploadVerdict::GiveUp) {
    releaseFront();
    return UploadVerdict::GiveUp;
  }
  changed();
  return UploadVerdict::Retry;
}

bool HeldTasks::frontListedIn(const std::vector<TaskState>& entries) const {
  if (tasks_.empty()) return false;
  const std::string id = std::to_string(tasks_.front().task.Id);
  return std::any_of(entries.begin(), entries.end(), [&id](const TaskState& entry) {
    const auto status = static_cast<JobStatus>(entry.Status);
    const bool arrived = status == JobStatus::Waiting || status == JobStatus::InProgress || status == JobStatus::Done;
    return arrived && entry.ExternalId == id;
  });
}

void HeldTasks::releaseFront() {
  if (tasks_.empty()) return;
  tasks_.pop_front();
  changed();
}

}  // namespace agent
