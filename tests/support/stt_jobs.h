#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_stt.h"

namespace support {

/// One job as SttJobs holds it.
struct SttJob {
  std::string id;          ///< the service's own id
  std::string externalId;  ///< the `X-Id` it was uploaded under
  int status = 2;
  /// Listed as is under `transcription`: compact JSON that the agent's
  /// writer leaves unchanged (no <, >, & or U+2028/9).
  std::string transcription = "null";
};

/// The hand-over payload the core must receive for `job`.
std::string handOverPayload(const SttJob& job);

/// Makes a FakeStt behave like a real STT service with a book of jobs, so a
/// test need not script every reply of a run whose timing it cannot fix: an
/// upload to /transcribe opens a job with the id "job-" + its `X-Id` (the
/// n-th upload under one `X-Id`, n > 1, "job-" + `X-Id` + "-" + n: a
/// service never gives two jobs one id) and answers that id, /poll_all lists every job held in the order they came,
/// /remove drops the jobs it names. A fault queued for a path answers the next
/// request there instead, and the book stays as it was.
class SttJobs {
 public:
  /// Says, when a removal arrives, whether the core already holds the job's
  /// transcription.
  using RemovalCheck = std::function<bool(const SttJob& job)>;
  /// Sees every request before it is answered (on the server's thread).
  using Observer = std::function<void(const RecordedRequest& request)>;

  /// Takes over the three paths of `stt`, which must outlive this object.
  explicit SttJobs(FakeStt& stt);
  /// Hands the three paths back (they answer 404 again).
  ~SttJobs();
  SttJobs(const SttJobs&) = delete;
  SttJobs& operator=(const SttJobs&) = delete;

  void add(SttJob job);
  /// The status a new upload starts with; 2 unless set.
  void setUploadStatus(int status);
  /// Finishes every unfinished job, with a transcription that names its
  /// external id.
  void finishAll();
  /// Finishes the unfinished job uploaded under `externalId`, as finishAll
  /// would.
  void finish(const std::string& externalId);
  /// Fails the unfinished job uploaded under `externalId` (status 4, no
  /// transcription), as a service whose transcription broke down.
  void fail(const std::string& externalId);
  /// Drops every job uploaded under `externalId` without a removal: a
  /// service that lost them.
  void forget(const std::string& externalId);
  /// Drops every job: a service restarted without its book.
  void forgetAll();
  void queueFault(const std::string& path, SttReply reply);
  /// The next upload opens its job as usual, but the reply carrying the job's
  /// id breaks off after `after` bytes: a service that took the recording
  /// and died before it could say so. Queued faults come first.
  void breakNextUploadReply(std::size_t after = 0);
  void setRemovalCheck(RemovalCheck check);
  void setObserver(Observer observer);

  std::vector<SttJob> jobs() const;
  /// Waits until `count` uploads in all have opened their jobs. An upload is
  /// booked only after its request has arrived, so FakeStt::waitForRequests
  /// can return before the job is in the book.
  bool waitForUploads(std::size_t count, std::chrono::milliseconds timeout) const;
  /// How many uploads each external id has had.
  std::map<std::string, int> uploads() const;
  /// The ids dropped, in the order the removals named them.
  std::vector<std::string> removed() const;
  /// The ids of jobs removed while the removal check said no.
  std::vector<std::string> removedEarly() const;

 private:
  void onRequest(const RecordedRequest& request, SttReply& reply);
  std::string listing() const;

  FakeStt& stt_;
  mutable std::mutex mutex_;
  mutable std::condition_variable booked_;
  std::size_t uploadCount_ = 0;
  std::vector<SttJob> jobs_;
  int uploadStatus_ = 2;
  std::map<std::string, std::deque<SttReply>> faults_;
  std::deque<std::size_t> uploadBreaks_;
  RemovalCheck removalCheck_;
  Observer observer_;
  std::map<std::string, int> uploads_;
  std::vector<std::string> removed_;
  std::vector<std::string> removedEarly_;
};

/// A removal check that says yes once `handOvers()`, the hand-over requests
/// the core has received so far, holds the job's hand-over payload.
SttJobs::RemovalCheck heldByCore(std::function<std::vector<std::string>()> handOvers);

}  // namespace support
