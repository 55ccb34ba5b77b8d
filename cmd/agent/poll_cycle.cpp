#include "cmd/agent/poll_cycle.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/job_starts.h"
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
};

/// Counts an uploaded recording and its size (read again from the file: the
/// upload itself does not report it).
void countUpload(metrics::AgentMetrics& counts, const std::string& path) {
  counts.uploads.ok.add();
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!error) counts.uploadBytes.add(size);
}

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
                                metrics::AgentMetrics* counts) {
  HandOverResult result;
  for (const TaskState& taskState : entries) {
    // A status the agent does not know is ignored.
    switch (static_cast<JobStatus>(taskState.Status)) {
      case JobStatus::Done: {
        // The transcription was validated when the poll reply was decoded, so
        // the payload always encodes.
        const std::string payload = encodeHandOverPayload(taskState.ExternalId, taskState.Transcription);
        logger.debug("Handing transcription over to core");
        if (!handOverTranscription(nc, payload)) {
          logger.error("Could not request transcription");
          if (counts != nullptr) counts->handovers.failed.add();
          break;
        }
        if (counts != nullptr) counts->handovers.ok.add();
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
/// or given up, as `hold` judges; a successful one releases the hold. Returns
/// true when the recording went up.
bool uploadRecording(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                     const TranscriptionTask& task, UploadHold& hold, metrics::AgentMetrics* counts) {
  const int attempt = hold.nextAttempt();
  auto transcriptionId = requestTranscription(cfg, limits, logger, task.Filename, task.Id);
  if (!transcriptionId) {
    if (counts != nullptr) counts->uploads.failed.add();
    logger.error(transcriptionId.error().text);
    if (hold.recordFailure(task, transcriptionId.error().status) == UploadVerdict::GiveUp) {
      if (counts != nullptr) counts->uploads.givenUp.add();
      logger.error("Giving up upload; re-queue the recording at the core",
                   {{"id", task.Id}, {"file", task.Filename}, {"attempts", static_cast<std::int64_t>(attempt)}});
    }
    return false;
  }
  hold.release();
  if (counts != nullptr) countUpload(*counts, task.Filename);
  logger.debug(fmt::format("Transcription of file {} requested with id {}\n", task.Filename, *transcriptionId));
  return true;
}

/// Fetches the next task from the core and uploads its recording.
StartResult startNextTranscription(const config::STTServiceConfig& cfg, const SttLimits& limits,
                                   logging::Logger& logger, natsConnection* nc, UploadHold& hold,
                                   metrics::AgentMetrics* counts) {
  logger.debug("Nothing to do, requesting tasks from vek-core");
  auto task = receiveTranscriptionTask(logger, nc);
  if (!task) {
    if (const auto* refusal = std::get_if<vek::Error>(&task.error())) {
      if (refusal->Code == vek::kNoMoreRecordings) {
        if (counts != nullptr) counts->taskRequests.noneLeft.add();
        logger.debug("VEK has no more recordings to transcribe");
      } else {
        if (counts != nullptr) counts->taskRequests.refused.add();
        logger.warn(refusal->text());
      }
    } else {
      if (counts != nullptr) counts->taskRequests.failed.add();
      logger.error(std::get<sys::Error>(task.error()).text);
    }
    return StartResult::NoTask;
  }
  if (counts != nullptr) counts->taskRequests.task.add();
  return uploadRecording(cfg, limits, logger, task->Data, hold, counts) ? StartResult::Started
                                                                        : StartResult::UploadFailed;
}

/// The step for a held task, at the point where the cycle would ask for a new
/// one: the task is dropped when `entries` show that an earlier attempt
/// reached the service, and uploaded again otherwise. Returns what the upload
/// came to, or nothing when the cycle goes on to ask the core for a task.
std::optional<StartResult> settleHeldTask(const config::STTServiceConfig& cfg, const SttLimits& limits,
                                          logging::Logger& logger, const std::vector<TaskState>& entries,
                                          UploadHold& hold, metrics::AgentMetrics* counts) {
  if (!hold.task()) return std::nullopt;
  // A copy: the hold lets go of its own when the upload goes through.
  const TranscriptionTask task = *hold.task();
  if (hold.listedIn(entries)) {
    logger.info("Upload already at the STT service", {{"id", task.Id}});
    hold.release();
    return std::nullopt;
  }
  logger.info("Retrying upload",
              {{"id", task.Id}, {"file", task.Filename}, {"attempt", static_cast<std::int64_t>(hold.nextAttempt())}});
  return uploadRecording(cfg, limits, logger, task, hold, counts) ? StartResult::Started : StartResult::UploadFailed;
}

}  // namespace

bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                  natsConnection* nc, UploadHold& hold, metrics::AgentMetrics* counts, JobWatch* watch) {
  logger.debug("Checking results");

  auto reply = sendPollRequest(cfg, limits);
  if (!reply) {
    const HttpError& error = reply.error();
    if (error.kind == HttpErrorKind::NotFormed) {
      if (counts != nullptr) counts->polls.failed.add();
      logger.error(fmt::format("Could not create poll request: {}", error.text));
      return false;
    }
    // A refusal is judged by its status before its body is read, so a body
    // that broke off behind a status other than 200 is still a refusal.
    if (error.kind == HttpErrorKind::BodyBrokeOff && error.status != 200) {
      if (counts != nullptr) counts->polls.refused.add();
      logInvalidPoll(logger, error.status, "");
      return true;
    }
    if (counts != nullptr) counts->polls.failed.add();
    logger.error(error.text);
    return true;
  }
  if (reply->status != 200) {
    if (counts != nullptr) counts->polls.refused.add();
    // The body is no more than the start the record shows.
    logInvalidPoll(logger, reply->status, reply->body);
    return true;
  }
  // The whole reply, which may be megabytes, goes out in pieces.
  logger.logLong(logging::Level::Debug, reply->body);

  auto entries = decodeTaskStates(reply->body);
  if (!entries) {
    if (counts != nullptr) counts->polls.undecodable.add();
    logger.error(entries.error().text);
    return true;
  }
  if (counts != nullptr) {
    counts->recordSuccessfulPoll(countJobs(*entries), std::chrono::system_clock::now(),
                                 std::chrono::steady_clock::now());
  }

  const HandOverResult handedOver = handOverFinished(*entries, logger, nc, counts);
  const std::vector<std::string>& processed = handedOver.processed;

  if (!processed.empty()) {
    logger.info(fmt::format("Transcription processed and handed over, clearing {} transcriptions", processed.size()));
    if (auto removed = removeProcessedTranscriptions(cfg, limits, processed); !removed) {
      if (counts != nullptr) counts->removals.failed.add();
      logger.error(fmt::format("Could not remove processed transcriptions {}", removed.error().text));
    } else if (counts != nullptr) {
      counts->removals.ok.add();
    }
  }

  JobWatch cycleWatch(cfg.StuckAfter);
  const JobCensus census = (watch != nullptr ? *watch : cycleWatch).observe(*entries, std::chrono::steady_clock::now());
  for (const StuckJob& job : census.newlyStuck) {
    logger.warn("Job unfinished for too long; no longer waiting for it",
                {{"id", job.id}, {"external_id", job.externalId}, {"seconds", job.seconds}});
  }
  // Each start serves the held task first, then asks the core.
  startJobs(census.unfinished, cfg.MaxJobs, [&] {
    if (const auto held = settleHeldTask(cfg, limits, logger, *entries, hold, counts)) return *held;
    return startNextTranscription(cfg, limits, logger, nc, hold, counts);
  });
  return true;
}

}  // namespace agent
