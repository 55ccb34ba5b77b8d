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

/// Hands every finished entry to the core and reports failed ones.
HandOverResult handOverFinished(const std::vector<TaskState>& entries, logging::Logger& logger, natsConnection* nc) {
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
          break;
        }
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
void uploadRecording(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                     const TranscriptionTask& task, UploadHold& hold) {
  const int attempt = hold.nextAttempt();
  auto transcriptionId = requestTranscription(cfg, limits, logger, task.Filename, task.Id);
  if (!transcriptionId) {
    logger.error(transcriptionId.error().text);
    if (hold.recordFailure(task, transcriptionId.error().status) == UploadVerdict::GiveUp) {
      logger.error("Giving up upload; re-queue the recording at the core",
                   {{"id", task.Id}, {"file", task.Filename}, {"attempts", static_cast<std::int64_t>(attempt)}});
    }
    return;
  }
  hold.release();
  logger.debug(fmt::format("Transcription of file {} requested with id {}\n", task.Filename, *transcriptionId));
}

/// Fetches the next task from the core and uploads its recording.
void startNextTranscription(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                            natsConnection* nc, UploadHold& hold) {
  logger.debug("Nothing to do, requesting tasks from vek-core");
  auto task = receiveTranscriptionTask(logger, nc);
  if (!task) {
    if (const auto* refusal = std::get_if<vek::Error>(&task.error())) {
      if (refusal->Code == vek::kNoMoreRecordings) {
        logger.debug("VEK has no more recordings to transcribe");
      } else {
        logger.warn(refusal->text());
      }
    } else {
      logger.error(std::get<sys::Error>(task.error()).text);
    }
    return;
  }
  uploadRecording(cfg, limits, logger, task->Data, hold);
}

/// The step for a held task, at the point where the cycle would ask for a new
/// one: the task is dropped when `entries` show that an earlier attempt
/// reached the service, and uploaded again otherwise. Returns true when the
/// cycle goes on to ask the core for a task.
bool settleHeldTask(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                    const std::vector<TaskState>& entries, UploadHold& hold) {
  if (!hold.task()) return true;
  // A copy: the hold lets go of its own when the upload goes through.
  const TranscriptionTask task = *hold.task();
  if (hold.listedIn(entries)) {
    logger.info("Upload already at the STT service", {{"id", task.Id}});
    hold.release();
    return true;
  }
  logger.info("Retrying upload",
              {{"id", task.Id}, {"file", task.Filename}, {"attempt", static_cast<std::int64_t>(hold.nextAttempt())}});
  uploadRecording(cfg, limits, logger, task, hold);
  return false;
}

}  // namespace

bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                  natsConnection* nc, UploadHold& hold) {
  logger.debug("Checking results");

  auto reply = sendPollRequest(cfg, limits);
  if (!reply) {
    const HttpError& error = reply.error();
    if (error.kind == HttpErrorKind::NotFormed) {
      logger.error(fmt::format("Could not create poll request: {}", error.text));
      return false;
    }
    // A refusal is judged by its status before its body is read, so a body
    // that broke off behind a status other than 200 is still a refusal.
    if (error.kind == HttpErrorKind::BodyBrokeOff && error.status != 200) {
      logInvalidPoll(logger, error.status, "");
      return true;
    }
    logger.error(error.text);
    return true;
  }
  if (reply->status != 200) {
    // The body is no more than the start the record shows.
    logInvalidPoll(logger, reply->status, reply->body);
    return true;
  }
  logger.debug(reply->body);

  auto entries = decodeTaskStates(reply->body);
  if (!entries) {
    logger.error(entries.error().text);
    return true;
  }

  const HandOverResult handedOver = handOverFinished(*entries, logger, nc);
  const std::vector<std::string>& processed = handedOver.processed;

  if (!processed.empty()) {
    logger.info(fmt::format("Transcription processed and handed over, clearing {} transcriptions", processed.size()));
    if (auto removed = removeProcessedTranscriptions(cfg, limits, processed); !removed) {
      logger.error(fmt::format("Could not remove processed transcriptions {}", removed.error().text));
    }
  }
  if (handedOver.foundUnfinished) return true;
  if (!settleHeldTask(cfg, limits, logger, *entries, hold)) return true;

  startNextTranscription(cfg, limits, logger, nc, hold);
  return true;
}

}  // namespace agent
