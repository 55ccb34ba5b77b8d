#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/http_post.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/sys/error.h"

namespace agent {

/// What bounds the exchanges with the STT service. The defaults are the
/// agent's; tests shorten them.
struct SttLimits {
  HttpTimeouts timeouts;
  /// The longest poll reply (status 200) read; a longer one fails the poll
  /// rather than take the host's memory.
  std::size_t maxPollReply = std::size_t{1} << 30;
  /// A refused poll's body is wanted only for the log: what of its first
  /// bytes has come this long after its headers is all that is waited for.
  std::chrono::milliseconds refusalBodyWait{2'000};
};

/// How much of a refused poll's body is read: the start the log shows.
inline constexpr std::size_t kRefusedPollExcerpt = 512;

/// The poll exchange: POST `Host` + "/poll_all" with an empty body,
/// `Content-Type: application/json` and `X-User`. Returns the status code and
/// the body: whole for status 200, otherwise no more than its first
/// `kRefusedPollExcerpt` bytes, and of those only what came within
/// `limits.refusalBodyWait` of the headers. Fails with kind NotFormed when the
/// URL does not parse, otherwise with the exchange's error (refused
/// connection, missing or unsupported scheme, broken or stalled transfer, a
/// 200 body longer than `limits.maxPollReply`).
std::expected<HttpReply, HttpError> sendPollRequest(const config::STTServiceConfig& cfg, const SttLimits& limits);

/// Why an upload produced no job.
struct UploadError {
  UploadError() = default;
  UploadError(std::string text, long status) : text(std::move(text)), status(status) {}
  /// Any other failure carries no status, so `sys::fail` serves as well.
  UploadError(sys::Error error) : text(std::move(error.text)) {}

  /// `open <path>: <reason>`, the exchange's text (`Post "<url>": ...`), or
  /// `Post "<url>": status <N>` when the service refused the upload.
  std::string text;
  /// The status the service refused the upload with (outside 200–299); 0
  /// when no status came back.
  long status = 0;
};

/// Uploads the audio file at `path` to `Host` + "/transcribe", streamed with
/// chunked transfer, with `X-Id` set to `externalId`. A reply with a status
/// from 200 to 299 is success: its body is the service's job id. Fails with
/// the open error when the file cannot be opened, a name holding a NUL among
/// them ("invalid argument": no file has such a name), and then nothing is
/// sent or logged;
/// or with the exchange's error, which it has logged at ERROR: "Could not
/// create transcription request: ..." when the URL does not parse, "Could not
/// read response body" when a successful reply broke off after its headers,
/// "Could not request transcription" for any other failure (a read error on
/// the file among them). Any other status is a refusal, logged as "Could not
/// request transcription" with `code` (the status) and `message` (the first
/// 512 bytes of the body; empty when it broke off).
std::expected<std::string, UploadError> requestTranscription(const config::STTServiceConfig& cfg,
                                                             const SttLimits& limits, logging::Logger& logger,
                                                             const std::string& path, std::int64_t externalId);

/// POSTs `{"ids":[...]}` to `Host` + "/remove". The reply is not examined,
/// and nothing of its body is read. Fails with the exchange's error when no
/// status line and headers came back; logs nothing.
sys::Result<void> removeProcessedTranscriptions(const config::STTServiceConfig& cfg, const SttLimits& limits,
                                                const std::vector<std::string>& processedTranscriptionIds);

}  // namespace agent
