#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

/// A task the agent is responsible for: held (its recording not at the STT
/// service yet) or at the service under `job`, until the core has taken its
/// transcription.
struct HeldTask {
  TranscriptionTask task;
  /// Uploads that failed since it was last held anew (0: never tried).
  int failedAttempts = 0;
  /// The service's job id while the recording is at the service; empty while
  /// the task is held.
  std::string job;
  /// Jobs of this task that failed at the service.
  int failedJobs = 0;
  /// Jobs of this task the service lost (no longer listed).
  int vanished = 0;
  /// When the agent took the task; the epoch when not known.
  std::chrono::system_clock::time_point since{};

  bool atService() const { return !job.empty(); }

  friend bool operator==(const HeldTask& a, const HeldTask& b) {
    return a.task.Id == b.task.Id && a.task.Filename == b.task.Filename && a.failedAttempts == b.failedAttempts &&
           a.job == b.job && a.failedJobs == b.failedJobs && a.vanished == b.vanished && a.since == b.since;
  }
};

/// Why a task at the service is held again.
enum class BackCause {
  /// Its job failed at the service.
  FailedJob,
  /// The service no longer lists its job.
  Vanished,
};

/// The tasks the core has handed out to this agent whose transcriptions the
/// core does not have yet: the held queue (a task fetched and about to be
/// uploaded, uploads that failed, tasks taken over from an earlier run,
/// tasks whose job the service lost or failed), first in first out, and the
/// tasks whose recordings are at the service, by job id. Kept in memory from
/// cycle to cycle and bounded, so that a recording the core has handed out is
/// not dropped on one failure. Whoever keeps a copy elsewhere (the state
/// file) is told of every change.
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
  /// Puts `task` back into custody as it was kept: at the back of the queue
  /// when held, among the tasks at the service when it has a job. False, and
  /// nothing changes, when custody is full.
  bool add(HeldTask task);

  /// The first task, or nullptr when none is held.
  const HeldTask* front() const { return tasks_.empty() ? nullptr : &tasks_.front(); }
  /// The number the next upload of the first task is, counting every
  /// attempt: 1 when nothing is held.
  int nextAttempt() const { return tasks_.empty() ? 1 : tasks_.front().failedAttempts + 1; }

  /// Counts a failed upload of the first task, which failed with an error of
  /// kind `kind`, and judges it (judgeFailedUpload): a task to retry stays
  /// first, one given up is released. GiveUp when nothing is held.
  UploadVerdict recordFailure(STTErrorKind kind);

  /// The job id of an entry of `entries`, a poll's reply, waiting, in
  /// progress or done whose external id is the first held task's id in
  /// decimal, written exactly as the agent sends it in `X-Id` ("42", never
  /// "042" or "+42"): an earlier attempt reached the service although its
  /// reply did not come back. A failed job under that id does not count: it
  /// may be an earlier upload of a recording that was re-queued since. An
  /// entry whose job is in custody already does not count either.
  std::optional<std::string> frontListedIn(const std::vector<TaskState>& entries) const;

  /// Drops the first held task: it was given up.
  void releaseFront();
  /// The first held task's recording is at the service as `job`.
  void sendFront(std::string job);

  /// The task at the service as `job`, or nullptr.
  const HeldTask* findJob(std::string_view job) const;
  /// The task with the id `id`, at the service or held, leaves custody
  /// (handed over, or given up); nothing when no task has it.
  void release(std::int64_t id);
  /// The task at the service with the id `id` is held again, first in the
  /// queue, its job forgotten, its failed uploads counted from 0, and one
  /// more failed or vanished job counted for it.
  void holdAgain(std::int64_t id, BackCause cause);

  /// True when a task with this id is in custody.
  bool holds(std::int64_t id) const {
    const auto same = [id](const HeldTask& held) { return held.task.Id == id; };
    return std::ranges::any_of(tasks_, same) || std::ranges::any_of(atService_, same);
  }

  /// Every task in custody, held or at the service.
  std::size_t size() const { return tasks_.size() + atService_.size(); }
  bool empty() const { return tasks_.empty() && atService_.empty(); }
  /// The held tasks, first to last.
  const std::deque<HeldTask>& tasks() const { return tasks_; }
  /// The tasks at the service, in the order they went there.
  const std::deque<HeldTask>& atService() const { return atService_; }
  /// Every task in custody: the held ones in queue order, then those at the
  /// service.
  std::vector<HeldTask> all() const;

 private:
  void changed() const {
    if (observer_) observer_(*this);
  }
  bool fits(const TranscriptionTask& task) const {
    return size() < capacity_ && nameBytes_ + task.Filename.size() <= kHeldTasksBytes;
  }

  std::size_t capacity_;
  std::size_t nameBytes_ = 0;
  std::deque<HeldTask> tasks_;
  std::deque<HeldTask> atService_;
  ChangeObserver observer_;
};

}  // namespace agent
