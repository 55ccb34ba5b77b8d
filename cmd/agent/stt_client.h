#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/error.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"

namespace agent {

/// Why an exchange with the STT service did not produce a reply.
struct HttpError {
  /// True when the request could not even be formed (the URL does not parse);
  /// false when it was formed but the exchange failed.
  bool notFormed = false;
  std::string text;
  /// The reply's status code when the exchange broke while the reply's body
  /// was being read (its headers had arrived); 0 for every other failure.
  long status = 0;
};

/// A reply of the STT service: its status code and whole body.
struct HttpReply {
  long status = 0;
  std::string body;
};

/// The bounds every exchange runs under. There is no limit on an exchange's
/// total time: an upload of a large file over a slow link may take long, but
/// one that stops moving is given up.
struct HttpTimeouts {
  /// Longest wait for the TCP (and TLS) connection to be set up.
  std::chrono::milliseconds connect{10'000};
  /// An exchange moving less than one byte per second for this long is
  /// abandoned, whether it is sending or waiting for the reply. curl averages
  /// the speed over its last five seconds, so the verdict may come that much
  /// later.
  std::chrono::seconds stalled{60};
};

/// Replaces the process-wide bounds; meant for tests that must not wait a
/// minute for a stall to be noticed. Safe to call from any thread.
void setHttpTimeouts(HttpTimeouts timeouts);
HttpTimeouts httpTimeouts();

/// The poll exchange: POST `Host` + "/poll_all" with an empty body,
/// `Content-Type: application/json` and `X-User`. Returns the status code and
/// whole body, whatever the status. Fails with `notFormed` set when the URL
/// does not parse, otherwise with the exchange's error (refused connection,
/// missing or unsupported scheme, broken or stalled transfer).
std::expected<HttpReply, HttpError> sendPollRequest(const config::STTServiceConfig& cfg);

/// Uploads the audio file at `path` to `Host` + "/transcribe", streamed with
/// chunked transfer, with `X-Id` set to `externalId`. Returns the reply body
/// (the service's job id) whatever the status code. Fails with the open error
/// when the file cannot be opened (nothing is sent or logged), or with the
/// exchange's error, which it has logged at ERROR: "Could not create
/// transcription request: ..." when the URL does not parse, "Could not read
/// response body" when the reply broke off after its headers, "Could not
/// request transcription" for any other failure (a read error on the file
/// among them).
sys::Result<std::string> requestTranscription(const config::STTServiceConfig& cfg, logging::Logger& logger,
                                                 const std::string& path, std::int64_t externalId);

/// POSTs `{"ids":[...]}` to `Host` + "/remove". The reply is not examined.
/// Fails with the exchange's error; logs nothing.
sys::Result<void> removeProcessedTranscriptions(const config::STTServiceConfig& cfg,
                                                   const std::vector<std::string>& processedTranscriptionIds);

}  // namespace agent
