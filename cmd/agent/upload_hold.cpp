#include "cmd/agent/upload_hold.h"

#include <algorithm>
#include <string>

namespace agent {

UploadVerdict judgeFailedUpload(const TranscriptionTask& task, int attempts, long status) {
  if (attempts >= kUploadAttempts) return UploadVerdict::GiveUp;
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return UploadVerdict::GiveUp;
  if (task.Filename.empty() || task.Filename.find('\0') != std::string::npos) return UploadVerdict::GiveUp;
  return UploadVerdict::Retry;
}

UploadVerdict UploadHold::recordFailure(const TranscriptionTask& task, long status) {
  if (!task_ || task_->Id != task.Id || task_->Filename != task.Filename) {
    task_ = task;
    failures_ = 0;
  }
  ++failures_;
  const UploadVerdict verdict = judgeFailedUpload(*task_, failures_, status);
  if (verdict == UploadVerdict::GiveUp) release();
  return verdict;
}

bool UploadHold::listedIn(const std::vector<TaskState>& entries) const {
  if (!task_) return false;
  const std::string id = std::to_string(task_->Id);
  return std::any_of(entries.begin(), entries.end(), [&id](const TaskState& entry) {
    // A failed job (or one in a status the agent does not know) may be an
    // earlier upload of the same recording, re-queued since: it does not
    // show that this upload arrived.
    const auto status = static_cast<JobStatus>(entry.Status);
    const bool arrived = status == JobStatus::Waiting || status == JobStatus::InProgress || status == JobStatus::Done;
    return arrived && entry.ExternalId == id;
  });
}

void UploadHold::release() {
  task_.reset();
  failures_ = 0;
}

}  // namespace agent
