#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_records.h"
#include "cmd/agent/core_rpc.h"
#include "cmd/agent/held_tasks.h"
#include "cmd/agent/late_spool.h"
#include "cmd/agent/state_file.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/stt_records.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

/// Why a task left the agent's custody without reaching the STT service.
enum class GiveUpReason {
  /// The service refused the upload for good (a 4xx).
  Refused,
  /// Its uploads failed kUploadAttempts times.
  Attempts,
  /// The held tasks were full when it came.
  QueueFull,
  /// No file can have its name.
  BadName,
};

/// The tasks the agent answers for: every task the core handed it, from the
/// moment it arrives (the answer to a task request, on time or late, or a
/// task an earlier run kept) until its upload is accepted or it is given up.
/// Owns the queue (`HeldTasks`) and, with a state file, the file and the
/// late-reply spool beside it, so that every change of custody reaches the
/// disk before the agent acts on it. The poll cycle and the run loop ask it;
/// only its late-reply hook runs on another thread.
class TaskCustody {
 public:
  /// Custody in memory only, or kept in `stateFile` (opened and locked).
  /// Records go to `logger`, counts to `counts`; both outlive the custody.
  TaskCustody(logging::Logger& logger, metrics::AgentMetrics& counts, std::optional<StateFile> stateFile = std::nullopt,
              std::size_t capacity = kHeldTasksCapacity);
  ~TaskCustody();
  TaskCustody(const TaskCustody&) = delete;
  TaskCustody& operator=(const TaskCustody&) = delete;

  /// At start: takes the tasks the state file kept (INFO "Resuming held
  /// task"), then the late replies an earlier run kept on disk and had not
  /// taken yet, each judged as a late reply is (a task already held is not
  /// taken twice). `now` names a state file put aside as unreadable.
  void resume(std::chrono::system_clock::time_point now);

  /// What the core link calls with a reply that came after its request's
  /// time-out, on the NATS client's thread: with a state file the reply is
  /// written to the spool first, then queued for takeLateReplies. Asked for
  /// once the broker is connected: it makes lateReplyFd's descriptor.
  LateReplyHook lateReplyHook();
  /// Readable while late replies wait to be taken (-1 without a descriptor:
  /// they are still taken at every cycle's start).
  int lateReplyFd() const;
  /// Takes the late replies queued, in arrival order: each task is held (INFO
  /// "Task answered late; holding it"), anything else ignored (DEBUG "Late
  /// reply to a task request ignored").
  void takeLateReplies();

  /// Writes the state file again when its last write failed.
  void catchUp();
  /// Checks that the state file's lock is still the one at its name (a
  /// removed lock file would let a second agent in): taken again when it is
  /// not (ERROR "State file lock lost; taken again"). False, after an ERROR
  /// with the reason, when it cannot be taken again: the agent must stop, as
  /// two agents on one file upload each other's tasks.
  bool keepLock();

  /// Takes a task the core just handed out, before its upload starts, or one
  /// whose uploads failed `failedAttempts` times already. False when it was
  /// given up at once (the held tasks are full).
  bool take(const TranscriptionTask& task, int failedAttempts = 0);
  /// The first task held, the next to upload; nullptr when none is.
  const HeldTask* front() const { return held_.front(); }
  /// The number the next upload of the first task is (1 when never tried).
  int nextAttempt() const { return held_.nextAttempt(); }
  /// The first task's upload was accepted: it leaves custody.
  void uploaded();
  /// The first task's upload failed with `error`: it is kept for a later
  /// cycle, or given up (judgeFailedUpload).
  void uploadFailed(const STTError& error);
  /// Drops the first tasks while `entries` list them (INFO "Upload already at
  /// the STT service"): an earlier upload reached the service although its
  /// answer did not come back.
  void dropListed(const std::vector<TaskState>& entries);

  /// The tasks held, first to last.
  const HeldTasks& held() const { return held_; }
  /// Sets one more observer of the held tasks, told of every change after
  /// the custody has kept it (tests watch the order of events with it).
  void watch(HeldTasks::ChangeObserver observer) { watcher_ = std::move(observer); }

  /// As the agent stops: one record a task held, kept for the next start
  /// (with a state file) or to be re-queued by a person.
  void reportAtStop() const;

 private:
  struct LateQueue;

  void giveUp(const TranscriptionTask& task, int attempts, GiveUpReason reason);
  void holdLate(const TranscriptionTask& task);
  void keep(const HeldTasks& tasks);
  void settleSpool(const std::vector<std::string>& files);
  void removeTakenReplies();

  logging::Logger& logger_;
  metrics::AgentMetrics& counts_;
  std::optional<StateFile> stateFile_;
  /// Shared with the late-reply hook, which may outlive the custody by one
  /// delivery; holds the spool with a state file.
  std::shared_ptr<LateQueue> late_;
  /// What an earlier run left in the spool, until resume takes it.
  SpoolLeftovers leftovers_;
  HeldTasks held_;
  HeldTasks::ChangeObserver watcher_;
};

/// A late task reply judged: its task when the core's status is 1, nothing
/// for anything else.
std::optional<TranscriptionTask> lateReplyTask(std::string_view reply);

}  // namespace agent
