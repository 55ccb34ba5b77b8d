#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"

namespace agent {

/// Why an exchange with the STT service did not produce a reply.
struct HttpError {
  /// True when the request could not even be formed (the URL does not parse);
  /// false when it was formed but the exchange failed.
  bool notFormed = false;
  std::string text;
};

/// A reply of the STT service: its status code and whole body.
struct HttpReply {
  long status = 0;
  std::string body;
};

/// The poll exchange: POST `Host` + "/poll_all" with an empty body,
/// `Content-Type: application/json` and `X-User`.
std::expected<HttpReply, HttpError> sendPollRequest(const config::STTServiceConfig& cfg);

/// Uploads the audio file at `path` to `Host` + "/transcribe", streamed with
/// chunked transfer, with `X-Id` set to `externalId`. Returns the reply body
/// (the service's job id) whatever the status code. Fails with the open error
/// when the file cannot be opened (nothing is sent), or with the exchange's
/// error, which it has logged.
common::Result<std::string> requestTranscription(const config::STTServiceConfig& cfg, logging::Logger& logger,
                                                 const std::string& path, std::int64_t externalId);

/// POSTs `{"ids":[...]}` to `Host` + "/remove". The reply is not examined.
common::Result<void> removeProcessedTranscriptions(const config::STTServiceConfig& cfg,
                                                   const std::vector<std::string>& processedTranscriptionIds);

}  // namespace agent
