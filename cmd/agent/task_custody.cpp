#include "cmd/agent/task_custody.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>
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

std::optional<TranscriptionTask> lateReplyTask(std::string_view reply) {
  auto response = decodeTaskReply(reply);
  if (!response || response->Status != 1) return std::nullopt;
  return std::move(response->Data);
}

TaskCustody::TaskCustody(logging::Logger& logger, metrics::AgentMetrics& counts, std::optional<StateFile> stateFile,
                         std::size_t capacity)
    : logger_(logger),
      counts_(counts),
      stateFile_(std::move(stateFile)),
      late_(std::make_shared<LateQueue>()),
      held_(capacity) {
  // With a state file, late task replies are kept on disk as they come, until
  // the tasks they hold are in the state file.
  if (stateFile_) late_->spool = std::make_unique<LateReplySpool>(stateFile_->path(), leftovers_);
  counts_.heldTasks.set(0);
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
  // The file holds the tasks already: they are not written again one by one.
  held_.onChange({});
  bool givenUp = false;
  for (HeldTask& task : resumed.tasks) {
    logger_.info("Resuming held task", {{"id", task.task.Id},
                                        {"file", task.task.Filename},
                                        {"attempts", static_cast<std::int64_t>(task.failedAttempts)}});
    if (!held_.add(task.task, task.failedAttempts)) {
      givenUp = true;
      giveUp(task.task, task.failedAttempts, GiveUpReason::QueueFull);
    }
  }
  held_.onChange([this](const HeldTasks& tasks) { keep(tasks); });
  counts_.heldTasks.set(static_cast<double>(held_.size()));
  // Those given up are still in the file.
  if (givenUp) keep(held_);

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
  if (!held_.add(task)) giveUp(task, 0, GiveUpReason::QueueFull);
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
  if (held_.add(task, failedAttempts)) return true;
  giveUp(task, failedAttempts, GiveUpReason::QueueFull);
  return false;
}

void TaskCustody::uploaded() { held_.releaseFront(); }

void TaskCustody::uploadFailed(const STTError& error) {
  const HeldTask* first = held_.front();
  if (first == nullptr) return;
  // A copy: the queue lets go of its own when the task is given up.
  const TranscriptionTask task = first->task;
  const int attempt = first->failedAttempts + 1;
  const UploadVerdict verdict = held_.recordFailure(error.kind);
  if (verdict == UploadVerdict::Retry) return;
  GiveUpReason reason = GiveUpReason::Attempts;
  if (error.kind == STTErrorKind::Rejected) reason = GiveUpReason::Refused;
  if (!fileNameFits(task.Filename)) reason = GiveUpReason::BadName;
  giveUp(task, attempt, reason);
}

void TaskCustody::dropListed(const std::vector<TaskState>& entries) {
  while (held_.frontListedIn(entries)) {
    logger_.info("Upload already at the STT service", {{"id", held_.front()->task.Id}});
    held_.releaseFront();
  }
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

void TaskCustody::giveUp(const TranscriptionTask& task, int attempts, GiveUpReason /*reason*/) {
  counts_.uploads.givenUp.add();
  logger_.error("Giving up upload; re-queue the recording at the core",
                {{"id", task.Id}, {"file", task.Filename}, {"attempts", static_cast<std::int64_t>(attempts)}});
}

void TaskCustody::keep(const HeldTasks& tasks) {
  counts_.heldTasks.set(static_cast<double>(tasks.size()));
  if (stateFile_) {
    if (auto written = stateFile_->write({tasks.tasks().begin(), tasks.tasks().end()}); written) {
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
