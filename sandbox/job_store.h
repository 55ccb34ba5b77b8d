#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/stt_records.h"
#include "internal/sys/error.h"
#include "sandbox/events.h"

namespace sandbox {

/// A job's state as the poll reports it; the agent reads the same numbers.
using JobStatus = agent::JobStatus;

/// One uploaded recording.
struct Job {
  std::string id;          ///< "job-N", N counting up from 1 over the process's life
  std::string user;        ///< the X-User it was uploaded by; only that user sees it
  std::string externalId;  ///< the X-Id it was uploaded with, as sent
  JobStatus status = JobStatus::Waiting;
  std::string text;              ///< the transcription, once done
  std::string error;             ///< why it failed, once failed
  std::filesystem::path upload;  ///< the uploaded bytes, until the job is finished or removed
};

/// The jobs of every user, in the order they were uploaded. Safe to use from
/// the HTTP threads and the worker at once.
class JobStore {
 public:
  /// Hands out a new job id, "job-N", so the upload can be saved under it
  /// before the job is filed; no two calls get the same id.
  std::string reserveId();

  /// Files job `id` (from reserveId()), waiting; returns it as filed.
  Job add(const std::string& id, const std::string& user, const std::string& externalId,
          const std::filesystem::path& upload);

  /// Blocks until a job is waiting, marks the oldest one in progress and
  /// returns it; returns nothing once stop() was called.
  std::optional<Job> takeNext();

  /// Records the outcome of a job in progress: its text, or its failure.
  /// Returns the job as it now stands, or nothing when it was removed meanwhile.
  std::optional<Job> finish(const std::string& id, const sys::Result<std::string>& outcome);

  /// The poll reply for `user`: a compact JSON array of
  /// {"id","status","external_id","transcription"} objects, in upload order;
  /// the transcription is {"text":...} when done and null otherwise, and a
  /// failed job also carries "error".
  std::string pollJson(const std::string& user) const;

  /// Drops the jobs of `user` named in `ids` (unknown ids are skipped);
  /// returns the jobs dropped, in the order of `ids`.
  std::vector<Job> remove(const std::string& user, const std::vector<std::string>& ids);

  /// Every job still held, for clearing up at the end.
  std::vector<Job> all() const;

  /// Drops every job of every user, failed ones included, as a service that
  /// restarted without keeping anything would; returns them in upload order.
  /// Ids keep counting up, so the jobs filed after it never reuse an id.
  std::vector<Job> forgetAll();

  /// Wakes takeNext() for good.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;
  std::uint64_t lastNumber_ = 0;
  bool stopped_ = false;
};

/// Reads the body of a remove request, {"ids":["job-1",...]}.
sys::Result<std::vector<std::string>> parseRemoveRequest(const std::string& body);

/// Saves the uploaded `body` as `dir`/<job id><`extension`> and files it in
/// `store` as a waiting job of `user` with X-Id `externalId`. `announce` sees
/// the job just before it is filed, so that what it reports (the "waiting"
/// event) comes before anything a worker reports about it. Returns the job, or
/// an error naming the file when it cannot be saved (nothing is filed then).
sys::Result<Job> fileUpload(JobStore& store, const std::filesystem::path& dir, std::string_view extension,
                            const std::string& user, const std::string& externalId, const std::string& body,
                            const std::function<void(const Job&)>& announce);

/// Serves a remove request of `user`: reads `body` ({"ids":[...]}), drops
/// those of the user's jobs from `store` and deletes their saved uploads.
/// Returns the jobs dropped, or the error of a body that cannot be read.
sys::Result<std::vector<Job>> removeJobs(JobStore& store, const std::string& user, const std::string& body);

/// The event of a job's state: {"event":"job","job":ID,"status":N,"recording":X-Id},
/// with the text once done and the reason once failed.
Event jobEvent(const Job& job);

/// Deletes `file`, if it is there; a failure is of no interest.
void removeQuietly(const std::filesystem::path& file);

}  // namespace sandbox
