#include "cmd/agent/held_tasks.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

namespace agent {

bool fileNameFits(std::string_view name) {
  return !name.empty() && name.size() < PATH_MAX && name.find('\0') == std::string_view::npos;
}

UploadVerdict judgeFailedUpload(const TranscriptionTask& task, int attempts, STTErrorKind kind) {
  if (attempts >= kUploadAttempts) return UploadVerdict::GiveUp;
  if (kind == STTErrorKind::Rejected) return UploadVerdict::GiveUp;
  if (!fileNameFits(task.Filename)) return UploadVerdict::GiveUp;
  return UploadVerdict::Retry;
}

bool HeldTasks::add(TranscriptionTask task, int failedAttempts) {
  if (tasks_.size() >= capacity_ || nameBytes_ + task.Filename.size() > kHeldTasksBytes) return false;
  nameBytes_ += task.Filename.size();
  tasks_.push_back({std::move(task), std::max(failedAttempts, 0)});
  changed();
  return true;
}

UploadVerdict HeldTasks::recordFailure(STTErrorKind kind) {
  if (tasks_.empty()) return UploadVerdict::GiveUp;
  HeldTask& first = tasks_.front();
  ++first.failedAttempts;
  if (judgeFailedUpload(first.task, first.failedAttempts, kind) == UploadVerdict::GiveUp) {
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
  nameBytes_ -= tasks_.front().task.Filename.size();
  tasks_.pop_front();
  changed();
}

}  // namespace agent
