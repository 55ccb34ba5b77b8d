#include "cmd/agent/poll_cycle.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/agent/core_rpc.h"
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

/// Fetches the next task from the core and uploads its recording.
void startNextTranscription(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                            natsConnection* nc) {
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

  const TranscriptionTask& data = task->Data;
  auto transcriptionId = requestTranscription(cfg, limits, logger, data.Filename, data.Id);
  if (!transcriptionId) {
    logger.error(transcriptionId.error().text);
    return;
  }
  logger.debug(fmt::format("Transcription of file {} requested with id {}\n", data.Filename, *transcriptionId));
}

}  // namespace

bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                  natsConnection* nc) {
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

  startNextTranscription(cfg, limits, logger, nc);
  return true;
}

}  // namespace agent
