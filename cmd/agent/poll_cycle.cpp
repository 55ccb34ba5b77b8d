#include "cmd/agent/poll_cycle.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/stt_records.h"
#include "cmd/agent/upload_hold.h"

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
  /// Some job is still waiting or in progress.
  bool foundUnfinished = false;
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

/// Hands every finished entry to the core and reports failed ones.
HandOverResult handOverFinished(const std::vector<TaskState>& entries, logging::Logger& logger, natsConnection* nc,
                                metrics::AgentMetrics& counts) {
  HandOverResult result;
  for (const TaskState& taskState : entries) {
    // A status the agent does not know is ignored.
    switch (static_cast<JobStatus>(taskState.Status)) {
      case JobStatus::Waiting:
      case JobStatus::InProgress:
        result.foundUnfinished = true;
        break;
      case JobStatus::Done: {
        // The transcription was validated when the poll reply was decoded, so
        // the payload always encodes.
        const std::string payload = encodeHandOverPayload(taskState.ExternalId, taskState.Transcription);
        logger.debug("Handing transcription over to core");
        if (!handOverTranscription(nc, payload)) {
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

/// Uploads the recording of `task`. A failed upload is held for a later cycle
/// or given up, as `hold` judges; a successful one releases the hold.
void uploadRecording(const STTClient& stt, logging::Logger& logger, const TranscriptionTask& task, UploadHold& hold,
                     metrics::AgentMetrics& counts) {
  const int attempt = hold.nextAttempt();
  const auto uploadStart = std::chrono::steady_clock::now();
  auto transcriptionId = stt.requestTranscription(logger, task.Filename, task.Id);
  if (!transcriptionId) {
    counts.uploads.failed.add();
    logger.error(transcriptionId.error().text);
    if (hold.recordFailure(task, transcriptionId.error().status) == UploadVerdict::GiveUp) {
      counts.uploads.givenUp.add();
      logger.error("Giving up upload; re-queue the recording at the core",
                   {{"id", task.Id}, {"file", task.Filename}, {"attempts", static_cast<std::int64_t>(attempt)}});
    }
    return;
  }
  hold.release();
  const auto uploadStart = std::chrono::steady_clock::now();
  counts.uploads.ok.add();
  counts.uploadBytes.add(transcriptionId->bytes);
  logger.debug(fmt::format("Transcription of file {} requested with id {}\n", task.Filename, transcriptionId->jobId));
}

/// Fetches the next task from the core and uploads its recording.
void startNextTranscription(const STTClient& stt, logging::Logger& logger, natsConnection* nc, UploadHold& hold,
                            metrics::AgentMetrics& counts) {
  logger.debug("Nothing to do, requesting tasks from vek-core");
  auto task = receiveTranscriptionTask(logger, nc);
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
    return;
  }
  counts.taskRequests.task.add();
  uploadRecording(stt, logger, task->Data, hold, counts);
}

/// The step for a held task, at the point where the cycle would ask for a new
/// one: the task is dropped when `entries` show that an earlier attempt
/// reached the service, and uploaded again otherwise. Returns true when it
/// uploaded the held task, which takes the cycle's turn to upload; false when
/// the cycle goes on to ask the core for a task.
bool settleHeldTask(const STTClient& stt, logging::Logger& logger, const std::vector<TaskState>& entries,
                    UploadHold& hold, metrics::AgentMetrics& counts) {
  if (!hold.task()) return false;
  // A copy: the hold lets go of its own when the upload goes through.
  const TranscriptionTask task = *hold.task();
  if (hold.listedIn(entries)) {
    logger.info("Upload already at the STT service", {{"id", task.Id}});
    hold.release();
    return false;
  }
  logger.info("Retrying upload",
              {{"id", task.Id}, {"file", task.Filename}, {"attempt", static_cast<std::int64_t>(hold.nextAttempt())}});
  uploadRecording(stt, logger, task, hold, counts);
  return true;
}

}  // namespace

bool runPollCycle(const STTClient& stt, logging::Logger& logger, natsConnection* nc, UploadHold& hold,
                  metrics::AgentMetrics& counts, CycleTime now) {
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

  const HandOverResult handedOver = handOverFinished(entries, logger, nc, counts);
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
  if (handedOver.foundUnfinished) return true;
  if (settleHeldTask(stt, logger, entries, hold, counts)) return true;

  startNextTranscription(stt, logger, nc, hold, counts);
  return true;
}

}  // namespace agent
