#include "cmd/agent/stt_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"
#include "internal/url/url.h"

namespace agent {
namespace {

/// How much of a refusal's body is read: the start the log shows.
constexpr std::size_t kRefusalExcerpt = 512;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

HttpSecurity securityOf(const config::STTServiceConfig& cfg) {
  return {.caFile = cfg.CAFile, .certFile = cfg.CertFile, .keyFile = cfg.KeyFile, .bearerToken = cfg.Token};
}

/// How much of a refusal's body is read.
HttpBodyLimit refusalLimit(const STTLimits& limits) {
  return HttpBodyLimit{.bytes = kRefusalExcerpt, .failBeyond = false, .wait = limits.refusalBodyWait};
}

STTError fromHttp(HttpError error) {
  return STTError{.kind = error.kind == HttpErrorKind::NotFormed ? STTErrorKind::NotFormed : STTErrorKind::Failed,
                  .text = std::move(error.text)};
}

/// The kind of a refusal with `status`.
STTErrorKind refusalKind(long status) {
  if (status == 429 || status == 503) return STTErrorKind::Busy;
  if (status >= 400 && status <= 499 && status != 408) return STTErrorKind::Rejected;
  return STTErrorKind::Refused;
}

STTError refused(const std::string& url, long status, std::string body,
                 std::optional<std::chrono::seconds> retryAfter) {
  const STTErrorKind kind = refusalKind(status);
  return STTError{.kind = kind,
                  .text = fmt::format("Post \"{}\": status {}", url::maskCredentials(url), status),
                  .status = status,
                  .body = std::move(body),
                  .retryAfter = kind == STTErrorKind::Busy ? retryAfter : std::nullopt};
}

/// The `Retry-After` of a reply that refused, whether or not its body came
/// whole.
std::optional<std::chrono::seconds> retryAfterOf(const std::expected<HttpReply, HttpError>& reply) {
  return reply ? reply->retryAfter : reply.error().retryAfter;
}

/// The status a reply refused with, whether or not its body came whole;
/// nothing when the reply was a success or no status came back.
std::optional<long> refusalStatus(const std::expected<HttpReply, HttpError>& reply, bool (*accepted)(long)) {
  if (reply) return accepted(reply->status) ? std::nullopt : std::optional<long>(reply->status);
  if (reply.error().kind == HttpErrorKind::BodyBrokeOff && !accepted(reply.error().status)) return reply.error().status;
  return std::nullopt;
}

/// Opens the file to upload without waiting on it (a FIFO would block the
/// open until a writer comes) and takes only a regular file: a device or a
/// FIFO has no end to upload.
sys::Result<sys::UniqueFd> openRecording(const std::string& path) {
  // open(2) would read the name only up to a NUL, and so open another file.
  if (path.find('\0') != std::string::npos) {
    return sys::fail(fmt::format("open {}: {}", path, sys::lowerErrnoText(EINVAL)));
  }
  sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return sys::fail(fmt::format("open {}: {}", path, sys::lowerErrnoText(errno)));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return sys::fail(fmt::format("open {}: {}", path, sys::lowerErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return sys::fail(fmt::format("open {}: not a regular file", path));
  return file;
}

}  // namespace

HttpRequest STTClient::pollRequest() const {
  return HttpRequest{.url = cfg_.Host + "/poll_all",
                     .headers = {{"Content-Type", "application/json"}, {"X-User", cfg_.Username}},
                     .body = {},
                     .upload = std::nullopt,
                     .bodyLimit = [&limits = limits_](long status) {
                       if (status == 200) return HttpBodyLimit{.bytes = limits.maxPollReply, .failBeyond = true};
                       return refusalLimit(limits);
                     }};
}

std::expected<PolledJobs, STTError> STTClient::pollJobs() const {
  const STTLimits& limits = limits_;
  const HttpRequest request = pollRequest();
  auto reply = post(request, limits.timeouts, securityOf(cfg_));
  // A refusal is judged by its status before its body is read, so a body
  // that broke off behind a status other than 200 is still a refusal.
  if (auto status = refusalStatus(reply, [](long s) { return s == 200; })) {
    return std::unexpected(
        refused(request.url, *status, reply ? std::move(reply->body) : std::string(), retryAfterOf(reply)));
  }
  if (!reply) return std::unexpected(fromHttp(std::move(reply.error())));
  // The entries hold views into the body: it goes to the heap first, where
  // the views stay valid however the result is moved.
  auto body = std::make_unique<std::string>(std::move(reply->body));
  auto entries = decodeTaskStates(*body);
  if (!entries) {
    return std::unexpected(
        STTError{.kind = STTErrorKind::Undecodable, .text = std::move(entries.error().text), .body = std::move(*body)});
  }
  return PolledJobs(std::move(body), std::move(*entries));
}

std::expected<AcceptedUpload, STTError> STTClient::requestTranscription(logging::Logger& logger,
                                                                        const std::string& path,
                                                                        std::int64_t externalId) const {
  auto file = openRecording(path);
  if (!file) return std::unexpected(STTError{.kind = STTErrorKind::Failed, .text = std::move(file.error().text)});

  const STTLimits& limits = limits_;
  HttpRequest request{
      .url = cfg_.Host + "/transcribe",
      .headers = {{"Content-Type", "audio/mpeg"}, {"X-Id", std::to_string(externalId)}, {"X-User", cfg_.Username}},
      .body = {},
      .upload = HttpUpload{.fd = file->get(), .name = path},
      .bodyLimit = [&limits](long status) {
        if (isSuccess(status)) return HttpBodyLimit{.bytes = limits.maxUploadReply, .failBeyond = true};
        return refusalLimit(limits);
      }};
  auto reply = post(request, limits.timeouts, securityOf(cfg_));
  if (auto status = refusalStatus(reply, isSuccess)) {
    std::string body = reply ? std::move(reply->body) : std::string();
    logger.error("Could not request transcription", {{"code", static_cast<std::int64_t>(*status)},
                                                     {"message", std::string_view(body).substr(0, kRefusalExcerpt)}});
    return std::unexpected(refused(request.url, *status, std::move(body), retryAfterOf(reply)));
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
    return std::unexpected(fromHttp(std::move(reply.error())));
  }
  return AcceptedUpload{.jobId = std::move(reply->body), .bytes = reply->uploaded, .took = reply->took};
}

std::expected<void, STTError> STTClient::removeProcessedTranscriptions(const std::vector<std::string>& ids) const {
  const std::string body = encodeRemoveRequest(RemoveRequest{.Ids = ids});
  HttpRequest request{.url = cfg_.Host + "/remove",
                      .headers = {{"Content-Type", "application/json"}, {"X-User", cfg_.Username}},
                      .body = body,
                      .upload = std::nullopt,
                      // The reply is not judged: once its status line and
                      // headers are in, the connection is dropped.
                      .bodyLimit = [](long) { return HttpBodyLimit{.bytes = 0}; }};
  auto reply = post(request, limits_.timeouts, securityOf(cfg_));
  if (!reply) return std::unexpected(fromHttp(std::move(reply.error())));
  return {};
}

}  // namespace agent
