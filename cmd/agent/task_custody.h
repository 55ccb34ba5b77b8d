#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

/// Why a task left the agent's custody without reaching the core.
enum class GiveUpReason {
  /// The service refused the upload for good (a 4xx).
  Refused,
  /// Its uploads failed kUploadAttempts times.
  Attempts,
  /// Its job failed at the service once more than it may be uploaded again.
  FailedJob,
  /// Its job vanished from the service kVanishedLimit times.
  Vanished,
  /// Custody was full when it came.
  QueueFull,
  /// No file can have its name.
  BadName,
};

/// Successful polls in a row that do not list a job in custody after which
/// the job is taken for lost by the service.
inline constexpr int kVanishedPolls = 2;
/// Jobs of one task the service may lose before the task is given up.
inline constexpr int kVanishedLimit = 3;

/// How custody judges and stamps its tasks.
struct CustodyRules {
  std::size_t capacity = kHeldTasksCapacity;
  /// Times a task whose job failed at the service is uploaded again before
  /// the next failure gives it up; 0: a failed job ends its custody.
  int failedJobRetries = 0;
  /// The wall clock, read when a task is taken.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

class TaskCustody {
 public:
  /// Custody in memory only, or kept in `stateFile` (opened and locked).
  /// Records go to `logger`, counts to `counts`; both outlive the custody.
  TaskCustody(logging::Logger& logger, metrics::AgentMetrics& counts, std::optional<StateFile> stateFile = std::nullopt,
              CustodyRules rules = {});
  ~TaskCustody();
  TaskCustody(const TaskCustody&) = delete;
  TaskCustody& operator=(const TaskCustody&) = delete;

  /// At start: takes the tasks the state file kept (INFO "Resuming held
  /// task", or "Resuming task at the STT service"), then the late replies an
  /// earlier run kept on disk and had not taken yet, each judged as a late
  /// reply is (a task already held is not taken twice). A file without an
  /// inbox gets one, and is written. `now` names a state file put aside as
  /// unreadable.
  void resume(std::chrono::system_clock::time_point now);
  /// The reply inbox the state file keeps for every life of the agent; empty
  /// without a state file (or when no random inbox could be made).
  const std::string& inbox() const { return inbox_; }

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
  /// The first task's upload was accepted as `job`: it stays in custody at
  /// the service until its hand-over.
  void uploaded(std::string job);
  /// The first task's upload failed with `error`: it is kept for a later
  /// cycle, or given up (judgeFailedUpload).
  void uploadFailed(const STTError& error);
  /// Takes the first held tasks for at the service while `entries` list them
  /// (INFO "Upload already at the STT service"): an earlier upload reached
  /// the service although its answer did not come back.
  void settleListed(const std::vector<TaskState>& entries);

  /// The core took the transcription of the job `entry`: its task, if in
  /// custody, leaves it. The task is the one at the service as that job, or
  /// else the one, held or at the service, whose id the entry's external id
  /// is (a service may answer an upload with more than the bare job id, and
  /// an upload whose answer was lost still made the job).
  void handedOver(const TaskState& entry);
  /// `entry` is a job that failed at the service. Its task, if in custody, is
  /// uploaded again (INFO "Uploading again after a failed transcription")
  /// while it may be, then given up.
  void jobFailed(const TaskState& entry);
  /// After each successful poll: a task at the service whose job kVanishedPolls
  /// polls in a row did not list (nor any job waiting, in progress or done
  /// under its id) is held again (WARN "Job vanished from the
  /// STT service; uploading again"), or given up after kVanishedLimit times.
  void checkListed(const std::vector<TaskState>& entries);

  /// The tasks in custody.
  const HeldTasks& held() const { return held_; }
  /// Sets one more observer of the held tasks, told of every change after
  /// the custody has kept it (tests watch the order of events with it).
  void watch(HeldTasks::ChangeObserver observer) { watcher_ = std::move(observer); }

  /// As the agent stops: one record a task in custody, kept for the next
  /// start (with a state file) or to be re-queued by a person.
  void reportAtStop() const;

 private:
  struct LateQueue;

  void giveUp(const HeldTask& held, GiveUpReason reason);
  void holdLate(const TranscriptionTask& task);
  void makeInbox();
  void countGivenUp(GiveUpReason reason);
  void counted(const HeldTasks& tasks);
  void keep(const HeldTasks& tasks);
  void settleSpool(const std::vector<std::string>& files);
  void removeTakenReplies();

  logging::Logger& logger_;
  metrics::AgentMetrics& counts_;
  std::optional<StateFile> stateFile_;
  CustodyRules rules_;
  std::string inbox_;
  /// Polls in a row that did not list a task at the service, by task id.
  std::unordered_map<std::int64_t, int> unlisted_;
  /// Shared with the late-reply hook, which may outlive the custody by one
  /// delivery; holds the spool with a state file.
  std::shared_ptr<LateQueue> late_;
  /// What an earlier run left in the spool, until resume takes it.
  SpoolLeftovers leftovers_;
  HeldTasks held_;
  HeldTasks::ChangeObserver watcher_;
};

/// The `reason` field of a give-up record: "refused", "attempts",
/// "failed_job", "vanished", "queue_full" or "bad_name".
std::string_view giveUpReasonText(GiveUpReason reason);

/// A late task reply judged: its task when the core's status is 1, nothing
/// for anything else.
std::optional<TranscriptionTask> lateReplyTask(std::string_view reply);

}  // namespace agent
