#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/http_post.h"
#include "cmd/agent/stt_records.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"

namespace agent {

/// What bounds the exchanges with the STT service. The defaults are the
/// agent's; tests shorten them.
struct STTLimits {
  HttpTimeouts timeouts;
  /// The longest poll reply (status 200) read; a longer one fails the poll
  /// rather than take the host's memory.
  std::size_t maxPollReply = std::size_t{1} << 30;
  /// The longest reply to an accepted upload read: it is a job id, a short
  /// text. A longer one fails the upload.
  std::size_t maxUploadReply = std::size_t{64} << 10;
  /// A refusal's body is wanted only for the log: what of its first bytes has
  /// come this long after its headers is all that is waited for.
  std::chrono::milliseconds refusalBodyWait{2'000};
};

/// How an exchange with the STT service failed.
enum class STTErrorKind {
  /// The request could not be formed: the URL is not an http or https URI.
  NotFormed,
  /// No verdict came back: the exchange failed (no connection, a stall, a
  /// body beyond its bound, a reply that broke off after a status of
  /// success), or the upload's file could not be opened.
  Failed,
  /// The service answered with a status that refuses the request for now
  /// (a 5xx other than 503, 408, or any other it does not mean for good).
  Refused,
  /// The service answered 429 (too many requests) or 503 (unavailable): it
  /// is busy, and may say for how long (`retryAfter`).
  Busy,
  /// The service answered with a 4xx other than 408 (time-out) and 429 (too
  /// many requests): it has judged this request and refuses it for good.
  Rejected,
  /// A poll was answered with status 200, but its body is not a job list.
  Undecodable,
};

/// Why an exchange with the STT service produced no result.
struct STTError {
  STTErrorKind kind = STTErrorKind::Failed;
  /// What went wrong, fit for the log: `parse "<url>": <reason>`,
  /// `Post "<url>": <reason>`, `Post "<url>": status <N>`, `open <path>:
  /// <reason>` or the decoder's error. A password in the URL shows as xxxxx.
  std::string text;
  /// For Refused, Busy and Rejected: the status; 0 otherwise.
  long status = 0;
  /// The reply's body as read: for a refused poll the start the log shows
  /// (empty when it broke off), for an undecodable one the whole reply.
  std::string body;
  /// For Busy: the wait the reply's `Retry-After` asks for; nothing when it
  /// has none, or none that can be read.
  std::optional<std::chrono::seconds> retryAfter;
};

/// The jobs one poll listed, together with the reply they were decoded from:
/// the entries' transcriptions are views into it. The reply is held on the
/// heap, so a move of this value leaves the views valid.
class PolledJobs {
 public:
  const std::vector<TaskState>& entries() const { return entries_; }
  /// The reply as received.
  std::string_view body() const { return *body_; }

 private:
  PolledJobs(std::unique_ptr<const std::string> body, std::vector<TaskState> entries)
      : body_(std::move(body)), entries_(std::move(entries)) {}
  friend class STTClient;

  std::unique_ptr<const std::string> body_;
  std::vector<TaskState> entries_;
};

/// A recording the service accepted.
struct AcceptedUpload {
  /// The service's id of the new job: the reply's body.
  std::string jobId;
  /// The bytes of the file that went out.
  std::uint64_t bytes = 0;
  /// From the request's start to the service's answer.
  std::chrono::duration<double> took{0};
};

/// The STT service as the agent sees it: its three exchanges, each on a fresh
/// connection to `Host` + the endpoint's path, each with `X-User`, the
/// service's TLS settings and its token, and each within the limits.
class STTClient {
 public:
  explicit STTClient(config::STTServiceConfig cfg, STTLimits limits = {}) : cfg_(std::move(cfg)), limits_(limits) {}

  const config::STTServiceConfig& config() const { return cfg_; }

  /// POSTs an empty body to "/poll_all" with `Content-Type: application/json`
  /// and decodes the job list of a reply with status 200, read whole up to
  /// `maxPollReply`. Any other status is Refused, Busy or Rejected: its body is read no further
  /// than the start the log shows, and only what came within
  /// `refusalBodyWait` of the headers. Logs nothing.
  std::expected<PolledJobs, STTError> pollJobs() const;
  /// The request pollJobs() sends, as it forms it; it refers to this client's
  /// limits.
  HttpRequest pollRequest() const;

  /// Uploads the audio file at `path` to "/transcribe", streamed with chunked
  /// transfer, with `X-Id` set to `externalId`. A reply with a status from 200
  /// to 299 is success: its body, up to `maxUploadReply` bytes, is the job id.
  /// Fails, sending and logging nothing, when the file cannot be opened or is
  /// not a regular file (a FIFO or a device is never read), a name holding a
  /// NUL among them ("invalid argument": no file has such a name). Any other
  /// failure it has logged at ERROR: "Could not create transcription request:
  /// ..." when the URL does not parse, "Could not read response body" when a
  /// successful reply broke off after its headers, "Could not request
  /// transcription" for any other failure (a read error on the file among
  /// them), and a refusal (any other status) as "Could not request
  /// transcription" with `code` (the status) and `message` (the first 512
  /// bytes of the body; empty when it broke off).
  std::expected<AcceptedUpload, STTError> requestTranscription(logging::Logger& logger, const std::string& path,
                                                               std::int64_t externalId) const;

  /// POSTs `{"ids":[...]}` to "/remove". The reply is not examined, and
  /// nothing of its body is read. Fails when no status line and headers came
  /// back; logs nothing.
  std::expected<void, STTError> removeProcessedTranscriptions(const std::vector<std::string>& ids) const;

 private:
  config::STTServiceConfig cfg_;
  STTLimits limits_;
};

}  // namespace agent
