#include "cmd/agent/poll_cycle.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/held_tasks.h"
#include "cmd/agent/job_starts.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/stt_records.h"

namespace agent {
namespace {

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

/// The record of a task given up after `attempts` uploads (0: never tried).
void logGiveUp(logging::Logger& logger, const TranscriptionTask& task, int attempts) {
  logger.error("Giving up upload; re-queue the recording at the core",
               {{"id", task.Id}, {"file", task.Filename}, {"attempts", static_cast<std::int64_t>(attempts)}});
}

/// Hands every finished entry to the core and reports failed ones.
HandOverResult handOverFinished(const std::vector<TaskState>& entries, logging::Logger& logger, CoreLink& core,
                                metrics::AgentMetrics& counts) {
  HandOverResult result;
  for (const TaskState& taskState : entries) {
    // A status the agent does not know is ignored.
    switch (static_cast<JobStatus>(taskState.Status)) {
      case JobStatus::Done: {
        logger.debug("Handing transcription over to core");
        if (!core.handOver(taskState.ExternalId, taskState.Transcription)) {
          logger.error("Could not request transcription");
          counts.handovers.failed.add();
          break;
        }
        counts.handovers.ok.add();
        logger.debug(fmt::format("Transcription handed over, ordering transcription {} to be deleted", taskState.Id));
        result.processed.push_back(taskState.Id);
        break;
      }
      case JobStatus::Failed:
        logger.warn("Transcription resulted with error");
        break;
      default:
        break;
    }
  }
  return result;
}

/// Uploads the recording of the first task `held` holds. A failed upload
/// stays held for a later cycle or is given up, as `held` judges; a
/// successful one is released. Returns what the start came to.
StartResult uploadRecording(const STTClient& stt, logging::Logger& logger, HeldTasks& held,
                            metrics::AgentMetrics& counts) {
  // A copy: the queue lets go of its own when the upload goes through.
  const TranscriptionTask task = held.front()->task;
  const int attempt = held.nextAttempt();
  const auto uploadStart = std::chrono::steady_clock::now();
  auto transcriptionId = stt.requestTranscription(logger, task.Filename, task.Id);
  if (!transcriptionId) {
    counts.uploads.failed.add();
    logger.error(transcriptionId.error().text);
    if (held.recordFailure(transcriptionId.error().status) == UploadVerdict::GiveUp) {
      counts.uploads.givenUp.add();
      logGiveUp(logger, task, attempt);
    }
    return StartResult::UploadFailed;
  }
  held.releaseFront();
  counts.uploads.ok.add();
  counts.uploadBytes.add(transcriptionId->bytes);
  counts.uploadDuration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - uploadStart).count());
  logger.debug(fmt::format("Transcription of file {} requested with id {}\n", task.Filename, transcriptionId->jobId));
  return StartResult::Started;
}

/// Fetches the next task from the core and uploads its recording.
StartResult startNextTranscription(const STTClient& stt, logging::Logger& logger, CoreLink& core, HeldTasks& held,
                                   metrics::AgentMetrics& counts) {
  logger.debug("Nothing to do, requesting tasks from vek-core");
  auto task = core.receiveTranscriptionTask(logger);
  if (!task) {
    if (const auto* refusal = std::get_if<vek::Error>(&task.error())) {
      if (refusal->Code == vek::kNoMoreRecordings) {
        counts.taskRequests.noneLeft.add();
        logger.debug("VEK has no more recordings to transcribe");
      } else {
        counts.taskRequests.refused.add();
        logger.warn(refusal->text());
      }
    } else {
      counts.taskRequests.failed.add();
      logger.error(std::get<sys::Error>(task.error()).text);
    }
    return StartResult::NoTask;
  }
  counts.taskRequests.task.add();
  // Held from here until the upload is accepted or given up, so that whoever
  // keeps the held tasks on disk has it before the upload starts.
  if (!held.add(task->Data)) {
    counts.uploads.givenUp.add();
    logGiveUp(logger, task->Data, 0);
    return StartResult::UploadFailed;
  }
  return uploadRecording(stt, logger, held, counts);
}

/// The step for the held tasks, at the point where the cycle would ask for a
/// new one: the first task is dropped when `entries` show that an earlier
/// attempt reached the service (and so is the next, while that holds), and
/// the first one left is uploaded. Returns what that upload came to (a start
/// of the cycle); nothing when nothing is left held and the cycle goes on to
/// ask the core for a task.
std::optional<StartResult> settleHeldTask(const STTClient& stt, logging::Logger& logger,
                                          const std::vector<TaskState>& entries, HeldTasks& held,
                                          metrics::AgentMetrics& counts) {
  while (held.frontListedIn(entries)) {
    logger.info("Upload already at the STT service", {{"id", held.front()->task.Id}});
    held.releaseFront();
  }
  const HeldTask* first = held.front();
  if (first == nullptr) return std::nullopt;
  const std::int64_t attempt = held.nextAttempt();
  logger.info(first->failedAttempts == 0 ? "Uploading held task" : "Retrying upload",
              {{"id", first->task.Id}, {"file", first->task.Filename}, {"attempt", attempt}});
  return uploadRecording(stt, logger, held, counts);
}

}  // namespace

bool runPollCycle(const STTClient& stt, logging::Logger& logger, CoreLink& core, HeldTasks& held,
                  metrics::AgentMetrics& counts, JobWatch& watch, CycleTime now) {
  logger.debug("Checking results");

  auto polled = stt.pollJobs();
  if (!polled) {
    const STTError& error = polled.error();
    switch (error.kind) {
      case STTErrorKind::NotFormed:
        counts.polls.failed.add();
        logger.error(fmt::format("Could not create poll request: {}", error.text));
        return false;
      case STTErrorKind::Refused:
        counts.polls.refused.add();
        // The body is no more than the start the record shows.
        logInvalidPoll(logger, error.status, error.body);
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

  const HandOverResult handedOver = handOverFinished(entries, logger, core, counts);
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
  // Each start serves the held tasks first, then asks the core.
  startJobs(census.unfinished, stt.config().MaxJobs, [&] {
    if (const auto started = settleHeldTask(stt, logger, entries, held, counts)) return *started;
    return startNextTranscription(stt, logger, core, held, counts);
  });
  return true;
}

}  // namespace agent
