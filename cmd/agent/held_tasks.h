#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "cmd/agent/core_records.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/stt_records.h"

namespace agent {

/// Failed attempts in all after which an upload is given up.
inline constexpr int kUploadAttempts = 10;

/// The most tasks the agent holds at once.
inline constexpr std::size_t kHeldTasksCapacity = 1000;
/// The most bytes of file names the held tasks may take in all, so that the
/// queue and the state file stay small whatever names the core sends.
inline constexpr std::size_t kHeldTasksBytes = std::size_t{1} << 20;

/// What becomes of a task after one of its uploads failed.
enum class UploadVerdict {
  /// Kept, and uploaded again at a later cycle.
  Retry,
  /// Dropped: the recording stays taken at the core until someone re-queues it.
  GiveUp,
};

/// Whether a file can have the name `name`: not empty, no NUL, and shorter
/// than the system's limit on a path (4096 bytes with its end).
bool fileNameFits(std::string_view name);

/// Judges a task whose upload has now failed `attempts` times in all, the last
/// one with an error of kind `kind`. Given up: after kUploadAttempts failures;
/// at once when the service rejected it (STTErrorKind::Rejected), since the
/// service has judged this file; at once when no file can have its name
/// (fileNameFits). Anything else, a file that does not open among them (a
/// mount may come back), is tried again.
UploadVerdict judgeFailedUpload(const TranscriptionTask& task, int attempts, STTErrorKind kind);

/// A task the agent is responsible for and has not got to the STT service
/// yet, with the number of its uploads that failed so far (0: never tried).
struct HeldTask {
  TranscriptionTask task;
  int failedAttempts = 0;

  friend bool operator==(const HeldTask& a, const HeldTask& b) {
    return a.task.Id == b.task.Id && a.task.Filename == b.task.Filename && a.failedAttempts == b.failedAttempts;
  }
};

/// The tasks the core has handed out to this agent whose recordings have not
/// reached the STT service: a task fetched and about to be uploaded, uploads
/// that failed, tasks taken over from an earlier run. One queue, first in
/// first out, kept in memory from cycle to cycle and bounded, so that a
/// recording the core has handed out is not dropped on one failure. Whoever
/// keeps a copy elsewhere (the state file) is told of every change.
class HeldTasks {
 public:
  /// Called after every change of the set of tasks or of an attempt count.
  using ChangeObserver = std::function<void(const HeldTasks&)>;

  explicit HeldTasks(std::size_t capacity = kHeldTasksCapacity) : capacity_(capacity) {}

  /// Sets the one observer of changes (replacing any earlier one).
  void onChange(ChangeObserver observer) { observer_ = std::move(observer); }

  /// Puts `task` at the back of the queue, `failedAttempts` uploads of it
  /// failed already. False, and nothing changes, when the queue is full (its
  /// capacity, or kHeldTasksBytes of file names): the caller gives the task up.
  bool add(TranscriptionTask task, int failedAttempts = 0);

  /// The first task, or nullptr when none is held.
  const HeldTask* front() const { return tasks_.empty() ? nullptr : &tasks_.front(); }
  /// The number the next upload of the first task is, counting every
  /// attempt: 1 when nothing is held.
  int nextAttempt() const { return tasks_.empty() ? 1 : tasks_.front().failedAttempts + 1; }

  /// Counts a failed upload of the first task, which failed with an error of
  /// kind `kind`, and judges it (judgeFailedUpload): a task to retry stays
  /// first, one given up is released. GiveUp when nothing is held.
  UploadVerdict recordFailure(STTErrorKind kind);

  /// True when `entries`, a poll's reply, list a job waiting, in progress or
  /// done whose external id is the first task's id in decimal, written
  /// exactly as the agent sends it in `X-Id` ("42", never "042" or "+42"): an
  /// earlier attempt reached the service although its reply did not come
  /// back. A failed job under that id does not count: it may be an earlier
  /// upload of a recording that was re-queued since.
  bool frontListedIn(const std::vector<TaskState>& entries) const;

  /// Drops the first task: it was uploaded, found at the service or given up.
  void releaseFront();

  /// True when a task with this id is held.
  bool holds(std::int64_t id) const {
    return std::ranges::any_of(tasks_, [id](const HeldTask& held) { return held.task.Id == id; });
  }

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  /// Every task held, first to last.
  const std::deque<HeldTask>& tasks() const { return tasks_; }

 private:
  void changed() const {
    if (observer_) observer_(*this);
  }

  std::size_t capacity_;
  std::size_t nameBytes_ = 0;
  std::deque<HeldTask> tasks_;
  ChangeObserver observer_;
};

}  // namespace agent
