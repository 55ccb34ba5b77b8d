#include "cmd/agent/stt_client.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/stt_records.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"

namespace agent {
namespace {

/// How much of a refused upload's body is read: the start the log shows.
constexpr std::size_t kRefusalExcerpt = kRefusedPollExcerpt;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

HttpSecurity securityOf(const config::STTServiceConfig& cfg) {
  return {.caFile = cfg.CAFile, .certFile = cfg.CertFile, .keyFile = cfg.KeyFile, .bearerToken = cfg.Token};
}

}  // namespace

std::expected<HttpReply, HttpError> sendPollRequest(const config::STTServiceConfig& cfg, const SttLimits& limits) {
  HttpRequest request{.url = cfg.Host + "/poll_all",
                      .headers = {{"Content-Type", "application/json"}, {"X-User", cfg.Username}},
                      .body = {},
                      .upload = std::nullopt,
                      .bodyLimit = [&limits](long status) {
                        if (status == 200) return HttpBodyLimit{.bytes = limits.maxPollReply, .failBeyond = true};
                        return HttpBodyLimit{
                            .bytes = kRefusedPollExcerpt, .failBeyond = false, .wait = limits.refusalBodyWait};
                      }};
  return post(request, limits.timeouts, securityOf(cfg));
}

std::expected<std::string, UploadError> requestTranscription(const config::STTServiceConfig& cfg,
                                                             const SttLimits& limits, logging::Logger& logger,
                                                             const std::string& path, std::int64_t externalId) {
  // open(2) would read the name only up to a NUL, and so open another file.
  if (path.find('\0') != std::string::npos) {
    return sys::fail(fmt::format("open {}: {}", path, sys::lowerErrnoText(EINVAL)));
  }
  sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return sys::fail(fmt::format("open {}: {}", path, sys::lowerErrnoText(errno)));

  HttpRequest request{
      .url = cfg.Host + "/transcribe",
      .headers = {{"Content-Type", "audio/mpeg"}, {"X-Id", std::to_string(externalId)}, {"X-User", cfg.Username}},
      .body = {},
      .upload = HttpUpload{.fd = file.get(), .name = path},
      // A refusal's body is wanted only for the log, as a refused poll's.
      .bodyLimit = [&limits](long status) {
        if (isSuccess(status)) return HttpBodyLimit{};
        return HttpBodyLimit{.bytes = kRefusalExcerpt, .failBeyond = false, .wait = limits.refusalBodyWait};
      }};
  auto reply = post(request, limits.timeouts, securityOf(cfg));
  // A refusal is judged by its status, whether or not its body came whole.
  const bool brokeOff = !reply && reply.error().kind == HttpErrorKind::BodyBrokeOff;
  const long status = reply ? reply->status : brokeOff ? reply.error().status : 0;
  if ((reply || brokeOff) && !isSuccess(status)) {
    const std::string_view body = reply ? std::string_view(reply->body) : std::string_view();
    logger.error("Could not request transcription",
                 {{"code", static_cast<std::int64_t>(status)}, {"message", body.substr(0, kRefusalExcerpt)}});
    return std::unexpected(UploadError(fmt::format("Post \"{}\": status {}", request.url, status), status));
  }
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
                      .upload = std::nullopt,
                      // The reply is not judged: once its status line and
                      // headers are in, the connection is dropped.
                      .bodyLimit = [](long) { return HttpBodyLimit{.bytes = 0}; }};
  auto reply = post(request, limits.timeouts, securityOf(cfg));
  if (!reply) return sys::fail(reply.error().text);
  return {};
}

}  // namespace agent
