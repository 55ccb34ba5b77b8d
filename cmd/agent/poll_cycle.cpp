#include "cmd/agent/poll_cycle.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/job_starts.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/stt_records.h"
#include "cmd/agent/task_custody.h"
#include "internal/sys/write_all.h"
#include "internal/text/ascii.h"

namespace agent {
namespace {

/// The start of the job id custody keeps for an upload whose reply named
/// none; the task's id follows.
constexpr std::string_view kUnnamedJob = "-";

/// The poll was refused: its status code and the start of its body.
void logInvalidPoll(logging::Logger& logger, long status, std::string_view excerpt) {
  logger.error("Invalid response from poll", {{"code", static_cast<std::int64_t>(status)}, {"message", excerpt}});
}

/// What handing over the finished entries of one poll left.
struct HandOverResult {
  /// The ids of the jobs whose transcriptions the core took, in reply order.
  std::vector<std::string> processed;
};

/// The jobs of a decoded poll reply, by status.
metrics::JobCounts countJobs(const std::vector<TaskState>& entries) {
  metrics::JobCounts jobs;
  for (const TaskState& entry : entries) {
    switch (static_cast<JobStatus>(entry.Status)) {
      case JobStatus::Waiting:
        ++jobs.waiting;
        break;
      case JobStatus::InProgress:
        ++jobs.inProgress;
        break;
      case JobStatus::Done:
        ++jobs.done;
        break;
      case JobStatus::Failed:
        ++jobs.failed;
        break;
      default:
        break;
    }
  }
  return jobs;
}

/// Whether a failed call reached a core that answered (a refusal, -8, a reply
/// that cannot be read) or nobody answered it (a time-out, no responders); a
/// call that never left (the connection down) says nothing of the core.
std::optional<bool> coreAnswered(const CoreError& error) {
  switch (error.kind) {
    case CoreErrorKind::NoneLeft:
    case CoreErrorKind::Refused:
    case CoreErrorKind::Undecodable:
      return true;
    case CoreErrorKind::TimedOut:
    case CoreErrorKind::NoResponders:
      return false;
    case CoreErrorKind::Down:
    case CoreErrorKind::Failed:
      break;
  }
  return std::nullopt;
}

/// Counts how a call to the core came off, for the readiness check.
void recordCoreCall(metrics::AgentMetrics& counts, const CoreError* error) {
  if (error == nullptr) return counts.recordCoreCall(true);
  if (const auto answered = coreAnswered(*error)) counts.recordCoreCall(*answered);
}

/// Hands every finished entry to the core and reports failed ones, telling
/// custody of both; no further hand-over once a stop is pending.
HandOverResult handOverFinished(const std::vector<TaskState>& entries, logging::Logger& logger, CoreLink& core,
                                TaskCustody& custody, metrics::AgentMetrics& counts, const StopPending& stopPending) {
  HandOverResult result;
  bool stopping = false;
  for (const TaskState& taskState : entries) {
    // A status the agent does not know is ignored.
    switch (static_cast<JobStatus>(taskState.Status)) {
      case JobStatus::Done: {
        // Left at the service: the next start hands it over.
        if (stopping || (stopPending && stopPending())) {
          stopping = true;
          break;
        }
        logger.debug("Handing transcription over to core");
        const auto handedOver = core.handOver(taskState.ExternalId, taskState.Transcription);
        recordCoreCall(counts, handedOver ? nullptr : &handedOver.error());
        if (!handedOver) {
          logger.error("Could not request transcription");
          counts.handovers.failed.add();
          break;
        }
        counts.handovers.ok.add();
        logger.debug(fmt::format("Transcription handed over, ordering transcription {} to be deleted", taskState.Id));
        custody.handedOver(taskState);
        result.processed.push_back(taskState.Id);
        break;
      }
      case JobStatus::Failed:
        logger.warn("Transcription resulted with error");
        custody.jobFailed(taskState);
        break;
      default:
        break;
    }
  }
  return result;
}

/// Uploads the recording of the first task `custody` holds. A failed upload
/// stays held for a later cycle or is given up; one the service answered
/// busy stays first, its attempts as they were, and `busy` holds the uploads
/// back; a successful one stays in custody at the service. Returns what the
/// start came to.
StartResult uploadRecording(const STTClient& stt, logging::Logger& logger, TaskCustody& custody,
                            metrics::AgentMetrics& counts, BusyService& busy, CycleTime now) {
  // A copy: custody lets go of its own when the upload goes through.
  const TranscriptionTask task = custody.front()->task;
  auto accepted = stt.requestTranscription(logger, task.Filename, task.Id);
  if (!accepted) {
    const STTError& error = accepted.error();
    counts.uploads.failed.add();
    logger.error(error.text);
    if (error.kind != STTErrorKind::Busy) {
      custody.uploadFailed(error);
    } else if (const auto wait = busy.uploadBusy(now.steady, error.retryAfter)) {
      logger.warn("STT service busy; waiting", {{"retry_after", static_cast<std::int64_t>(wait->count())}});
    }
    return StartResult::UploadFailed;
  }
  // The reply's text is the job id; a line feed after it is not part of it.
  // A reply without one still leaves the task at the service, found by its
  // id in the poll.
  const std::string_view job = text::trimmed(accepted->jobId);
  custody.uploaded(job.empty() ? fmt::format("{}{}", kUnnamedJob, task.Id) : std::string(job));
  counts.uploads.ok.add();
  counts.uploadBytes.add(accepted->bytes);
  counts.uploadDuration.observe(accepted->took.count());
  logger.debug(fmt::format("Transcription of file {} requested with id {}\n", task.Filename, accepted->jobId));
  if (busy.uploadAccepted()) logger.info("STT service accepts uploads again");
  return StartResult::Started;
}

/// Prints `text` and a line feed on standard output in one piece.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)sys::writeAll(STDOUT_FILENO, line);
}

/// Fetches the next task from the core and uploads its recording.
StartResult startNextTranscription(const STTClient& stt, logging::Logger& logger, CoreLink& core, TaskCustody& custody,
                                   metrics::AgentMetrics& counts, BusyService& busy, CycleTime now) {
  logger.debug("Nothing to do, requesting tasks from vek-core");
  auto task = core.receiveTranscriptionTask(logger);
  recordCoreCall(counts, task ? nullptr : &task.error());
  if (!task) {
    const CoreError& error = task.error();
    switch (error.kind) {
      case CoreErrorKind::NoneLeft:
        counts.taskRequests.noneLeft.add();
        logger.debug("VEK has no more recordings to transcribe");
        break;
      case CoreErrorKind::Refused:
        counts.taskRequests.refused.add();
        logger.warn(error.text);
        break;
      case CoreErrorKind::Undecodable:
        printLine(error.reply);
        counts.taskRequests.failed.add();
        logger.error(error.text);
        break;
      case CoreErrorKind::TimedOut:
      case CoreErrorKind::NoResponders:
      case CoreErrorKind::Down:
      case CoreErrorKind::Failed:
        counts.taskRequests.failed.add();
        logger.error(error.text);
        break;
    }
    return StartResult::NoTask;
  }
  counts.taskRequests.task.add();
  // In custody from here until the core has its transcription or it is
  // given up, so that the state file has it before the upload starts.
  if (!custody.take(*task)) return StartResult::GivenUp;
  return uploadRecording(stt, logger, custody, counts, busy, now);
}

/// The step for the held tasks, at the point where the cycle would ask for a
/// new one: the first task is taken for at the service when `entries` show
/// that an earlier attempt reached it (and so is the next, while that
/// holds), and the first one left is uploaded. Returns what that upload came to (a start
/// of the cycle); nothing when nothing is left held and the cycle goes on to
/// ask the core for a task.
std::optional<StartResult> settleHeldTask(const STTClient& stt, logging::Logger& logger,
                                          const std::vector<TaskState>& entries, TaskCustody& custody,
                                          metrics::AgentMetrics& counts, BusyService& busy, CycleTime now) {
  custody.settleListed(entries);
  const HeldTask* first = custody.front();
  if (first == nullptr) return std::nullopt;
  const std::int64_t attempt = custody.nextAttempt();
  logger.info(first->failedAttempts == 0 ? "Uploading held task" : "Retrying upload",
              {{"id", first->task.Id}, {"file", first->task.Filename}, {"attempt", attempt}});
  return uploadRecording(stt, logger, custody, counts, busy, now);
}

}  // namespace

bool runPollCycle(const STTClient& stt, logging::Logger& logger, CoreLink& core, TaskCustody& custody,
                  metrics::AgentMetrics& counts, JobWatch& watch, BusyService& busy, int maxJobs, CycleTime now,
                  const StopPending& stopPending) {
  const BusyGauge busyGauge(busy, counts.sttBusy, now.steady);
  logger.debug("Checking results");
  if (!busy.pollsOpen(now.steady)) {
    logger.debug("STT service asked to wait; poll skipped");
    return true;
  }

  auto polled = stt.pollJobs();
  if (!polled) {
    const STTError& error = polled.error();
    switch (error.kind) {
      case STTErrorKind::NotFormed:
        counts.polls.failed.add();
        logger.error(fmt::format("Could not create poll request: {}", error.text));
        return false;
      case STTErrorKind::Refused:
      case STTErrorKind::Busy:
      case STTErrorKind::Rejected:
        counts.polls.refused.add();
        // The body is no more than the start the record shows.
        logInvalidPoll(logger, error.status, error.body);
        if (error.kind == STTErrorKind::Busy) busy.pollBusy(now.steady, error.retryAfter);
        return true;
      case STTErrorKind::Failed:
        counts.polls.failed.add();
        logger.error(error.text);
        return true;
      case STTErrorKind::Undecodable:
        logger.logLong(logging::Level::Debug, error.body);
        counts.polls.undecodable.add();
        logger.error(error.text);
        return true;
    }
    return true;
  }
  // The whole reply, which may be megabytes, goes out in pieces.
  logger.logLong(logging::Level::Debug, polled->body());
  const std::vector<TaskState>& entries = polled->entries();
  counts.recordSuccessfulPoll(countJobs(entries), now.wall, now.steady);

  // Held tasks the poll shows at the service are taken for there first, so
  // that a job of theirs already done leaves custody with its hand-over.
  custody.settleListed(entries);
  const HandOverResult handedOver = handOverFinished(entries, logger, core, custody, counts, stopPending);
  custody.checkListed(entries);
  const std::vector<std::string>& processed = handedOver.processed;

  if (!processed.empty()) {
    logger.info(fmt::format("Transcription processed and handed over, clearing {} transcriptions", processed.size()));
    if (auto removed = stt.removeProcessedTranscriptions(processed); !removed) {
      counts.removals.failed.add();
      logger.error(fmt::format("Could not remove processed transcriptions {}", removed.error().text));
    } else {
      counts.removals.ok.add();
    }
  }

  const JobCensus census = watch.observe(entries, now.steady);
  counts.oldestUnfinishedJob.set(static_cast<double>(census.oldestSeconds));
  for (const StuckJob& job : census.newlyStuck) {
    logger.warn("Job unfinished for too long; no longer waiting for it",
                {{"id", job.id}, {"external_id", job.externalId}, {"seconds", job.seconds}});
  }
  // While a busy service waits, no task is fetched that could not be uploaded.
  if (!busy.uploadsOpen(now.steady)) return true;
  // Each start serves the held tasks first, then asks the core. A pending
  // stop still lets the first start run, as it would between cycles.
  bool first = true;
  startJobs(census.unfinished, maxJobs, [&] {
    if (!std::exchange(first, false) && stopPending && stopPending()) return StartResult::Stopping;
    if (const auto started = settleHeldTask(stt, logger, entries, custody, counts, busy, now)) return *started;
    return startNextTranscription(stt, logger, core, custody, counts, busy, now);
  });
  return true;
}

}  // namespace agent
