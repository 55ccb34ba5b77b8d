#include "cmd/agent/stt_client.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/stt_records.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"

namespace agent {
namespace {

HttpSecurity securityOf(const config::STTServiceConfig& cfg) {
  return {.caFile = cfg.CAFile, .certFile = cfg.CertFile, .keyFile = cfg.KeyFile, .bearerToken = cfg.Token};
}

}  // namespace

std::expected<HttpReply, HttpError> sendPollRequest(const config::STTServiceConfig& cfg, const SttLimits& limits) {
  HttpRequest request{.url = cfg.Host + "/poll_all",
                      .headers = {{"Content-Type", "application/json"}, {"X-User", cfg.Username}},
                      .body = {},
                      .upload = std::nullopt};
  return post(request, limits.timeouts, securityOf(cfg));
}

sys::Result<std::string> requestTranscription(const config::STTServiceConfig& cfg, const SttLimits& limits,
                                              logging::Logger& logger, const std::string& path,
                                              std::int64_t externalId) {
  sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return sys::fail(fmt::format("open {}: {}", path, sys::lowerErrnoText(errno)));

  HttpRequest request{
      .url = cfg.Host + "/transcribe",
      .headers = {{"Content-Type", "audio/mpeg"}, {"X-Id", std::to_string(externalId)}, {"X-User", cfg.Username}},
      .body = {},
      .upload = HttpUpload{.fd = file.get(), .name = path}};
  auto reply = post(request, limits.timeouts, securityOf(cfg));
  if (!reply) {
    const HttpError& error = reply.error();
    switch (error.kind) {
      case HttpErrorKind::NotFormed:
        logger.error(fmt::format("Could not create transcription request: {}", error.text));
        break;
      case HttpErrorKind::BodyBrokeOff:
        logger.error("Could not read response body");
        break;
      case HttpErrorKind::ExchangeFailed:
        logger.error("Could not request transcription");
        break;
    }
    return sys::fail(error.text);
  }
  return std::move(reply->body);
}

sys::Result<void> removeProcessedTranscriptions(const config::STTServiceConfig& cfg, const SttLimits& limits,
                                                const std::vector<std::string>& processedTranscriptionIds) {
  const std::string body = encodeRemoveRequest(RemoveRequest{.Ids = processedTranscriptionIds});
  HttpRequest request{.url = cfg.Host + "/remove",
                      .headers = {{"Content-Type", "application/json"}, {"X-User", cfg.Username}},
                      .body = body,
                      .upload = std::nullopt};
  auto reply = post(request, limits.timeouts, securityOf(cfg));
  if (!reply) return sys::fail(reply.error().text);
  return {};
}

}  // namespace agent
