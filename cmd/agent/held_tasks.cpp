/*
 * Keeps transcription tasks in two queues, those still to be uploaded and those whose upload
 * already has a job, and decides whether a failed upload is tried again. A task enters through
 * add, moves from the front of the first queue to the second with sendFront, and leaves through a
 * release or returns through holdAgain. Both queues share one running total of file name bytes,
 * and each change to them ends in changed().
 */
#include "cmd/agent/held_tasks.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

namespace agent {

bool fileNameFits(std::string_view name) {
  // The strict limit leaves room for the terminating NUL in PATH_MAX; an embedded NUL would cut
  // the name short as a C string.
  return !name.empty() && name.size() < PATH_MAX && name.find('\0') == std::string_view::npos;
}

UploadVerdict judgeFailedUpload(const TranscriptionTask& task, int attempts, STTErrorKind kind) {
  if (attempts >= kUploadAttempts) return UploadVerdict::GiveUp;
  if (kind == STTErrorKind::Rejected) return UploadVerdict::GiveUp;
  if (!fileNameFits(task.Filename)) return UploadVerdict::GiveUp;
  return UploadVerdict::Retry;
}

bool HeldTasks::add(TranscriptionTask task, int failedAttempts) {
  return add(HeldTask{.task = std::move(task), .failedAttempts = failedAttempts});
}

bool HeldTasks::add(HeldTask task) {
  if (!fits(task.task)) return false;
  // Counted before the push, which moves the name away.
  nameBytes_ += task.task.Filename.size();
  task.failedAttempts = std::max(task.failedAttempts, 0);
  (task.atService() ? atService_ : tasks_).push_back(std::move(task));
  changed();
  return true;
}

UploadVerdict HeldTasks::recordFailure(STTErrorKind kind) {
  if (tasks_.empty()) return UploadVerdict::GiveUp;
  HeldTask& first = tasks_.front();
  // Counted before judging, so with a limit of 3 the third failure gives up.
  ++first.failedAttempts;
  if (judgeFailedUpload(first.task, first.failedAttempts, kind) == UploadVerdict::GiveUp) {
    releaseFront();
    return UploadVerdict::GiveUp;
  }
  changed();
  return UploadVerdict::Retry;
}

std::optional<std::string> HeldTasks::frontListedIn(const std::vector<TaskState>& entries) const {
  if (tasks_.empty()) return std::nullopt;
  const std::string id = std::to_string(tasks_.front().task.Id);
  const auto entry = std::ranges::find_if(entries, [this, &id](const TaskState& entry) {
    const auto status = static_cast<JobStatus>(entry.Status);
    const bool arrived = status == JobStatus::Waiting || status == JobStatus::InProgress || status == JobStatus::Done;
    // A job already held belongs to another task, so a second task with the same id cannot claim
    // it.
    return arrived && entry.ExternalId == id && !entry.Id.empty() && findJob(entry.Id) == nullptr;
  });
  if (entry == entries.end()) return std::nullopt;
  return entry->Id;
}

void HeldTasks::releaseFront() {
  if (tasks_.empty()) return;
  nameBytes_ -= tasks_.front().task.Filename.size();
  tasks_.pop_front();
  changed();
}

void HeldTasks::sendFront(std::string job) {
  if (tasks_.empty()) return;
  // The task stays held, so nameBytes_ does not change.
  HeldTask sent = std::move(tasks_.front());
  tasks_.pop_front();
  sent.job = std::move(job);
  sent.failedAttempts = 0;
  atService_.push_back(std::move(sent));
  changed();
}

const HeldTask* HeldTasks::findJob(std::string_view job) const {
  // The pointer goes into the deque, so it must not be kept across a change to atService_.
  const auto found = std::ranges::find(atService_, job, &HeldTask::job);
  return found == atService_.end() ? nullptr : &*found;
}

namespace {

/// The task with the id `id` among `tasks`.
auto taskWithId(std::deque<HeldTask>& tasks, std::int64_t id) {
  return std::ranges::find_if(tasks, [id](const HeldTask& held) { return held.task.Id == id; });
}

}  // namespace

void HeldTasks::release(std::int64_t id) {
  // With a duplicate id only one task goes, the one at the service first.
  for (std::deque<HeldTask>* tasks : {&atService_, &tasks_}) {
    const auto found = taskWithId(*tasks, id);
    if (found == tasks->end()) continue;
    nameBytes_ -= found->task.Filename.size();
    tasks->erase(found);
    changed();
    return;
  }
}

void HeldTasks::holdAgain(std::int64_t id, BackCause cause) {
  const auto found = taskWithId(atService_, id);
  if (found == atService_.end()) return;
  HeldTask again = std::move(*found);
  atService_.erase(found);
  again.job.clear();
  again.failedAttempts = 0;
  ++(cause == BackCause::FailedJob ? again.failedJobs : again.vanished);
  // Goes to the front, ahead of tasks not yet sent, with a fresh count of failed attempts.
  tasks_.push_front(std::move(again));
  changed();
}

std::vector<HeldTask> HeldTasks::all() const {
  std::vector<HeldTask> every(tasks_.begin(), tasks_.end());
  every.insert(every.end(), atService_.begin(), atService_.end());
  return every;
}

}  // namespace agent
