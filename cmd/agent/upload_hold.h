#pragma once

#include <optional>
#include <vector>

#include "cmd/agent/core_records.h"
#include "cmd/agent/stt_records.h"

namespace agent {

/// Failed attempts in all after which an upload is given up.
inline constexpr int kUploadAttempts = 10;

/// What becomes of a task after one of its uploads failed.
enum class UploadVerdict {
  /// Kept, and uploaded again at a later cycle.
  Retry,
  /// Dropped: the recording stays taken at the core until someone re-queues it.
  GiveUp,
};

/// Judges a task whose upload has now failed `attempts` times in all, the last
/// one refused with `status` (0 when no status came back). Given up: after
/// kUploadAttempts failures; at once when the service refused it with a
/// status from 400 to 499 other than 408 (time-out) and 429 (too many
/// requests), since the service has judged this file; at once when its file
/// name is empty or holds a NUL, since no file can have that name. Anything
/// else, a file that does not open among them (a mount may come back), is
/// tried again.
UploadVerdict judgeFailedUpload(const TranscriptionTask& task, int attempts, long status);

/// The task whose upload failed, kept in memory from cycle to cycle so that a
/// recording the core has handed out is not dropped on one failure. At most
/// one is held; while it is, the agent asks the core for nothing. Nothing of
/// it survives the process.
class UploadHold {
 public:
  /// The task held, or nothing.
  const std::optional<TranscriptionTask>& task() const { return task_; }
  /// The number the next upload of the held task is, counting every attempt:
  /// 1 when nothing is held.
  int nextAttempt() const { return failures_ + 1; }

  /// Counts a failed upload of `task`, the held task or a new one (which
  /// replaces it), and judges it: a task to retry is held, one given up is
  /// released.
  UploadVerdict recordFailure(const TranscriptionTask& task, long status);

  /// True when `entries`, a poll's reply, list a job of any status whose
  /// external id is the held task's id in decimal, written exactly as the
  /// agent sends it in `X-Id` ("42", never "042" or "+42"): an earlier attempt
  /// reached the service although its reply did not come back.
  bool listedIn(const std::vector<TaskState>& entries) const;

  /// Holds `task`, not tried yet, when nothing is held; false otherwise.
  bool hold(const TranscriptionTask& task) {
    if (task_) return false;
    task_ = task;
    failures_ = 0;
    return true;
  }

  /// Drops the held task: it was uploaded, found at the service or given up.
  void release();

 private:
  std::optional<TranscriptionTask> task_;
  int failures_ = 0;
};

}  // namespace agent
