#include "cmd/agent/task_custody.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "internal/sys/unique_fd.h"

namespace agent {

/// Late task replies on their way from the NATS client's thread to the
/// agent's: written to the spool (with a state file) and queued by the hook,
/// taken by takeLateReplies.
struct TaskCustody::LateQueue {
  /// A reply, and where the spool kept it (or why it could not).
  struct Reply {
    std::string text;
    std::string file;
    std::optional<sys::Error> unkept;
  };
  std::unique_ptr<LateReplySpool> spool;  ///< written on the client's thread only
  std::mutex mutex;
  std::deque<Reply> replies;
  sys::UniqueFd wake;  ///< an eventfd, readable while `replies` is not empty
};

std::string_view giveUpReasonText(GiveUpReason reason) {
  switch (reason) {
    case GiveUpReason::Refused:
      return "refused";
    case GiveUpReason::Attempts:
      return "attempts";
    case GiveUpReason::FailedJob:
      return "failed_job";
    case GiveUpReason::Vanished:
      return "vanished";
    case GiveUpReason::QueueFull:
      return "queue_full";
    case GiveUpReason::BadName:
      return "bad_name";
  }
  return "unknown";
}

std::optional<TranscriptionTask> lateReplyTask(std::string_view reply) {
  auto response = decodeTaskReply(reply);
  if (!response || response->Status != 1) return std::nullopt;
  return std::move(response->Data);
}

TaskCustody::TaskCustody(logging::Logger& logger, metrics::AgentMetrics& counts, std::optional<StateFile> stateFile,
                         CustodyRules rules)
    : logger_(logger),
      counts_(counts),
      stateFile_(std::move(stateFile)),
      rules_(std::move(rules)),
      late_(std::make_shared<LateQueue>()),
      held_(rules_.capacity) {
  // With a state file, late task replies are kept on disk as they come, until
  // the tasks they hold are in the state file.
  if (stateFile_) late_->spool = std::make_unique<LateReplySpool>(stateFile_->path(), leftovers_);
  counts_.heldTasks.set(0);
  counts_.tasksInCustody.held.set(0);
  counts_.tasksInCustody.atService.set(0);
  held_.onChange([this](const HeldTasks& tasks) { keep(tasks); });
}

TaskCustody::~TaskCustody() = default;

void TaskCustody::resume(std::chrono::system_clock::time_point now) {
  if (!stateFile_) return;
  ResumedState resumed = stateFile_->resume(now);
  if (resumed.parseError) {
    if (resumed.keptAs.empty()) {
      logger_.error(resumed.moveError, {{"error", *resumed.parseError}});
    } else {
      logger_.error(fmt::format("State file unreadable; kept as {}", resumed.keptAs), {{"error", *resumed.parseError}});
    }
  }
  const bool hadInbox = !resumed.document.inbox.empty();
  inbox_ = std::move(resumed.document.inbox);
  // The file holds the tasks already: they are not written again one by one.
  held_.onChange({});
  bool givenUp = false;
  for (HeldTask& task : resumed.document.tasks) {
    if (task.atService()) {
      logger_.info("Resuming task at the STT service",
                   {{"id", task.task.Id}, {"job", task.job}, {"file", task.task.Filename}});
    } else {
      logger_.info("Resuming held task", {{"id", task.task.Id},
                                          {"file", task.task.Filename},
                                          {"attempts", static_cast<std::int64_t>(task.failedAttempts)}});
    }
    // A file written before tasks had a time: from now on.
    if (task.since == std::chrono::system_clock::time_point{}) task.since = now;
    if (!held_.add(task)) {
      givenUp = true;
      giveUp(task, GiveUpReason::QueueFull);
    }
  }
  held_.onChange([this](const HeldTasks& tasks) { keep(tasks); });
  // The reply inbox is made once, at the first start, and kept with the
  // tasks; so is one given up here that is still in the file.
  if (inbox_.empty()) makeInbox();
  if (givenUp || !hadInbox) {
    keep(held_);
  } else {
    counted(held_);
  }

  for (const sys::Error& error : leftovers_.errors) logger_.error(error.text);
  std::vector<std::string> files;
  for (const SpooledReply& spooled : leftovers_.replies) {
    files.push_back(spooled.path);
    const auto task = lateReplyTask(spooled.reply);
    // Killed between writing the state file and removing the reply's file.
    if (task && held_.holds(task->Id)) continue;
    if (task) {
      holdLate(*task);
    } else {
      counts_.lateTaskReplies.ignored.add();
      logger_.debug("Late reply to a task request ignored", {{"reply", spooled.reply}});
    }
  }
  leftovers_ = {};
  settleSpool(files);
}

LateReplyHook TaskCustody::lateReplyHook() {
  // Made only now, once the broker is connected, so that a shortage of
  // descriptors hits the steps that report it first. Without one (none
  // left, say) late replies are still taken at the start of each cycle, only
  // not while the agent waits.
  if (!late_->wake) late_->wake = sys::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return [late = late_](std::string reply) {
    LateQueue::Reply queued{.text = std::move(reply)};
    if (late->spool) {
      // On disk before it is queued: a SIGKILL before the agent takes it
      // then does not lose the task.
      auto kept = late->spool->keep(queued.text);
      if (kept) {
        queued.file = std::move(*kept);
      } else {
        queued.unkept = kept.error();
      }
    }
    std::lock_guard lock(late->mutex);
    late->replies.push_back(std::move(queued));
    if (late->wake) {
      const std::uint64_t one = 1;
      (void)::write(late->wake.get(), &one, sizeof one);
    }
  };
}

int TaskCustody::lateReplyFd() const { return late_->wake.get(); }

void TaskCustody::takeLateReplies() {
  std::deque<LateQueue::Reply> replies;
  {
    std::lock_guard lock(late_->mutex);
    replies.swap(late_->replies);
    if (late_->wake) {
      std::uint64_t count = 0;
      // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection): the eventfd is non-blocking
      (void)::read(late_->wake.get(), &count, sizeof count);
    }
  }
  if (replies.empty()) return;
  std::vector<std::string> files;
  for (LateQueue::Reply& reply : replies) {
    if (reply.unkept) {
      counts_.lateReplyFileWrites.failed.add();
      logger_.error(reply.unkept->text);
    } else if (!reply.file.empty()) {
      counts_.lateReplyFileWrites.ok.add();
      files.push_back(std::move(reply.file));
    }
    if (auto task = lateReplyTask(reply.text)) {
      holdLate(*task);
    } else {
      counts_.lateTaskReplies.ignored.add();
      logger_.debug("Late reply to a task request ignored", {{"reply", reply.text}});
    }
  }
  settleSpool(files);
}

void TaskCustody::holdLate(const TranscriptionTask& task) {
  counts_.lateTaskReplies.task.add();
  logger_.info("Task answered late; holding it", {{"id", task.Id}, {"file", task.Filename}});
  if (!held_.add(HeldTask{.task = task, .since = rules_.clock()}))
    giveUp(HeldTask{.task = task}, GiveUpReason::QueueFull);
}

void TaskCustody::catchUp() {
  if (stateFile_ && stateFile_->behind()) keep(held_);
}

bool TaskCustody::keepLock() {
  if (!stateFile_) return true;
  auto kept = stateFile_->keepLock();
  if (!kept) {
    logger_.error(kept.error().text);
    return false;
  }
  if (*kept) logger_.error("State file lock lost; taken again", {{"file", stateFile_->path()}});
  return true;
}

bool TaskCustody::take(const TranscriptionTask& task, int failedAttempts) {
  HeldTask held{.task = task, .failedAttempts = failedAttempts, .since = rules_.clock()};
  if (held_.add(held)) return true;
  giveUp(held, GiveUpReason::QueueFull);
  return false;
}

void TaskCustody::uploaded(std::string job) { held_.sendFront(std::move(job)); }

void TaskCustody::uploadFailed(const STTError& error) {
  const HeldTask* first = held_.front();
  if (first == nullptr) return;
  // A copy: the queue lets go of its own when the task is given up.
  HeldTask task = *first;
  ++task.failedAttempts;
  const UploadVerdict verdict = held_.recordFailure(error.kind);
  if (verdict == UploadVerdict::Retry) return;
  GiveUpReason reason = GiveUpReason::Attempts;
  if (error.kind == STTErrorKind::Rejected) reason = GiveUpReason::Refused;
  if (!fileNameFits(task.task.Filename)) reason = GiveUpReason::BadName;
  giveUp(task, reason);
}

void TaskCustody::settleListed(const std::vector<TaskState>& entries) {
  while (const auto job = held_.frontListedIn(entries)) {
    logger_.info("Upload already at the STT service", {{"id", held_.front()->task.Id}});
    held_.sendFront(*job);
  }
}

void TaskCustody::handedOver(const TaskState& entry) {
  std::int64_t id = 0;
  if (const HeldTask* task = held_.findJob(entry.Id)) {
    id = task->task.Id;
  } else {
    // The core has the recording's transcription, whichever upload made it:
    // a task held since (its upload's answer was lost, say) is done too.
    const auto all = held_.all();
    const auto same = std::ranges::find_if(
        all, [&entry](const HeldTask& held) { return std::to_string(held.task.Id) == entry.ExternalId; });
    if (same == all.end()) return;
    id = same->task.Id;
    if (!same->atService()) logger_.info("Upload already at the STT service", {{"id", id}});
  }
  unlisted_.erase(id);
  held_.release(id);
}

void TaskCustody::jobFailed(const TaskState& entry) {
  const HeldTask* found = held_.findJob(entry.Id);
  if (found == nullptr) return;
  const HeldTask task = *found;
  unlisted_.erase(task.task.Id);
  if (task.failedJobs < rules_.failedJobRetries) {
    counts_.uploadsAgain.failedJob.add();
    logger_.info("Uploading again after a failed transcription",
                 {{"id", task.task.Id}, {"job", task.job}, {"retry", static_cast<std::int64_t>(task.failedJobs + 1)}});
    held_.holdAgain(task.task.Id, BackCause::FailedJob);
    return;
  }
  held_.release(task.task.Id);
  // Without retries the service's own failure record is the only one.
  if (rules_.failedJobRetries == 0) {
    countGivenUp(GiveUpReason::FailedJob);
  } else {
    giveUp(task, GiveUpReason::FailedJob);
  }
}

void TaskCustody::checkListed(const std::vector<TaskState>& entries) {
  std::unordered_set<std::string_view> listed;
  std::unordered_set<std::string_view> recordings;
  for (const TaskState& entry : entries) {
    listed.insert(entry.Id);
    if (static_cast<JobStatus>(entry.Status) != JobStatus::Failed) recordings.insert(entry.ExternalId);
  }
  std::vector<HeldTask> vanished;
  for (const HeldTask& task : held_.atService()) {
    if (listed.contains(task.job) || recordings.contains(std::to_string(task.task.Id))) {
      unlisted_.erase(task.task.Id);
    } else if (++unlisted_[task.task.Id] >= kVanishedPolls) {
      vanished.push_back(task);
    }
  }
  for (const HeldTask& task : vanished) {
    unlisted_.erase(task.task.Id);
    if (task.vanished + 1 >= kVanishedLimit) {
      held_.release(task.task.Id);
      giveUp(task, GiveUpReason::Vanished);
      continue;
    }
    counts_.uploadsAgain.vanished.add();
    logger_.warn("Job vanished from the STT service; uploading again",
                 {{"id", task.task.Id}, {"job", task.job}, {"file", task.task.Filename}});
    held_.holdAgain(task.task.Id, BackCause::Vanished);
  }
  // Jobs that left custody otherwise are forgotten.
  std::erase_if(unlisted_, [this](const auto& entry) {
    return std::ranges::none_of(held_.atService(),
                                [&entry](const HeldTask& held) { return held.task.Id == entry.first; });
  });
}

void TaskCustody::reportAtStop() const {
  for (const HeldTask& kept : held_.tasks()) {
    if (stateFile_) {
      logger_.info("Held task kept for the next start", {{"id", kept.task.Id}, {"file", kept.task.Filename}});
    } else {
      logger_.warn("Recording not uploaded; re-queue it at the core",
                   {{"id", kept.task.Id}, {"file", kept.task.Filename}});
    }
  }
}

void TaskCustody::countGivenUp(GiveUpReason reason) {
  counts_.uploads.givenUp.add();
  switch (reason) {
    case GiveUpReason::Refused:
      return counts_.tasksGivenUp.refused.add();
    case GiveUpReason::Attempts:
      return counts_.tasksGivenUp.attempts.add();
    case GiveUpReason::FailedJob:
      return counts_.tasksGivenUp.failedJob.add();
    case GiveUpReason::Vanished:
      return counts_.tasksGivenUp.vanished.add();
    case GiveUpReason::QueueFull:
      return counts_.tasksGivenUp.queueFull.add();
    case GiveUpReason::BadName:
      return counts_.tasksGivenUp.badName.add();
  }
}

void TaskCustody::giveUp(const HeldTask& held, GiveUpReason reason) {
  countGivenUp(reason);
  logger_.error("Giving up upload; re-queue the recording at the core",
                {{"id", held.task.Id},
                 {"file", held.task.Filename},
                 {"attempts", static_cast<std::int64_t>(held.failedAttempts)},
                 {"reason", giveUpReasonText(reason)}});
}

void TaskCustody::makeInbox() {
  auto made = newInboxPrefix();
  if (!made) {
    // Replies then go to a fresh inbox at every start, as without a file.
    logger_.error(made.error().text);
    return;
  }
  inbox_ = std::move(*made);
}

void TaskCustody::counted(const HeldTasks& tasks) {
  counts_.heldTasks.set(static_cast<double>(tasks.tasks().size()));
  counts_.tasksInCustody.held.set(static_cast<double>(tasks.tasks().size()));
  counts_.tasksInCustody.atService.set(static_cast<double>(tasks.atService().size()));
}

void TaskCustody::keep(const HeldTasks& tasks) {
  counted(tasks);
  if (stateFile_) {
    if (auto written = stateFile_->write({.inbox = inbox_, .tasks = tasks.all()}); written) {
      counts_.stateFileWrites.ok.add();
      removeTakenReplies();
    } else {
      counts_.stateFileWrites.failed.add();
      logger_.error(written.error().text);
    }
  }
  if (watcher_) watcher_(tasks);
}

void TaskCustody::settleSpool(const std::vector<std::string>& files) {
  if (!late_->spool) return;
  late_->spool->taken(files);
  // The spool files of late replies whose tasks are held (or were not tasks)
  // go once the state file has caught up with them.
  if (stateFile_ && !stateFile_->behind()) removeTakenReplies();
}

void TaskCustody::removeTakenReplies() {
  if (!late_->spool) return;
  for (const sys::Error& error : late_->spool->removeTaken()) logger_.error(error.text);
}

}  // namespace agent
