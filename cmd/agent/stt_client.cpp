#include "cmd/agent/stt_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cmd/agent/stt_records.h"

namespace agent {
namespace {

std::atomic<long long> connectTimeoutMs{HttpTimeouts{}.connect.count()};
std::atomic<long long> stalledSeconds{HttpTimeouts{}.stalled.count()};

/// libcurl wants its global set-up done once, before any handle exists.
void initCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

/// An open file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// The system's text for `errnum` in the lower-case form the agent's error
/// texts use ("no such file or directory").
std::string errnoText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

HttpError failedExchange(const std::string& url, std::string_view detail) {
  return HttpError{.notFormed = false, .text = fmt::format("Post \"{}\": {}", url, detail), .status = 0};
}

HttpError notFormed(const std::string& url, std::string_view reason) {
  return HttpError{.notFormed = true, .text = fmt::format("parse {:?}: {}", url, reason), .status = 0};
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

/// The length of the "scheme://" prefix of `url`, or 0 when it has none.
std::size_t schemePrefixLength(std::string_view url) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (url.empty() || !isAlpha(url[0])) return 0;
  std::size_t i = 1;
  while (i < url.size() && (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  if (url.substr(i, 3) != "://") return 0;
  return i + 3;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// Checks a full request URL and parses it for curl. A URL that does not parse
/// means the request cannot be formed; one that parses but names no host, or
/// no scheme or a scheme other than http and https, fails as an exchange would.
std::expected<UrlHandle, HttpError> parseUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c == ' ') return std::unexpected(notFormed(url, "invalid character \" \" in URL"));
    if (isControl(c)) return std::unexpected(notFormed(url, "invalid control character in URL"));
  }
  std::size_t prefix = schemePrefixLength(url);
  if (prefix == 0) return std::unexpected(failedExchange(url, "unsupported protocol scheme \"\""));

  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(notFormed(url, "out of memory"));
  // Paths are taken as written: "//poll_all" or "/a/../poll_all" reach the
  // service unchanged.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc == CURLUE_NO_HOST) return std::unexpected(failedExchange(url, "no Host in request URL"));
  if (rc != CURLUE_OK) return std::unexpected(notFormed(url, curl_url_strerror(rc)));

  // curl reads "http:///x" as the host "x"; the service has no such host.
  if (prefix < url.size() && (url[prefix] == '/' || url[prefix] == '?' || url[prefix] == '#')) {
    return std::unexpected(failedExchange(url, "no Host in request URL"));
  }
  if (prefix == url.size()) return std::unexpected(failedExchange(url, "no Host in request URL"));

  std::string_view scheme(url.data(), prefix - 3);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) {
    return std::unexpected(failedExchange(url, fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  return handle;
}

/// A header line as curl wants it; an empty value needs the "Name;" form, since
/// curl drops a header written "Name:".
std::string headerLine(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

/// A header value that would break the request's framing is refused rather
/// than sent.
bool isValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && isControl(c)) return false;
  }
  return true;
}

/// The file streamed as an upload's body, and what went wrong reading it.
struct Upload {
  int fd = -1;
  const std::string* path = nullptr;
  int readErrno = 0;
};

/// What one exchange sends besides its URL.
struct Request {
  std::string_view endpoint;
  std::vector<std::string> headers;
  /// A body held in memory, sent with its length declared.
  const std::string* body = nullptr;
  /// A body streamed from a file with chunked transfer; used when set.
  Upload* upload = nullptr;
};

/// What the reply has delivered so far.
struct ReplyState {
  CURL* easy = nullptr;
  std::string body;
  /// Set once the final (non-1xx) status line and its headers have arrived.
  long headersDoneStatus = 0;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* reply = static_cast<ReplyState*>(userdata);
  reply->body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* reply = static_cast<ReplyState*>(userdata);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    reply->headersDoneStatus = 0;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(reply->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) reply->headersDoneStatus = status;
  }
  return size * count;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto* upload = static_cast<Upload*>(userdata);
  for (;;) {
    ssize_t got = ::read(upload->fd, buffer, size * count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    upload->readErrno = errno;
    return CURL_READFUNC_ABORT;
  }
}

/// curl's account of a failed transfer. For a failed connection curl names
/// only its own reason ("Couldn't connect to server"), so the system's
/// ("connection refused") is added.
std::string transferErrorDetail(CURL* easy, CURLcode rc, const char* errorBuffer) {
  std::string detail(errorBuffer);
  while (detail.ends_with('\n')) detail.pop_back();
  if (detail.empty()) detail = curl_easy_strerror(rc);
  long osErrno = 0;
  if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
    std::string reason = std::generic_category().message(static_cast<int>(osErrno));
    if (detail.find(reason) == std::string::npos) detail += ": " + errnoText(static_cast<int>(osErrno));
  }
  return detail;
}

/// One POST exchange on a fresh handle: forms the request, sends it and
/// collects the whole reply.
std::expected<HttpReply, HttpError> post(const config::STTServiceConfig& cfg, Request& request) {
  initCurlOnce();
  std::string url = cfg.Host + std::string(request.endpoint);
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!isValidHeaderValue(cfg.Username)) {
    return std::unexpected(failedExchange(url, "invalid header field value for \"X-User\""));
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(failedExchange(url, "could not create an HTTP handle"));

  HeaderList headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  request.headers.push_back(headerLine("X-User", cfg.Username));
  // Without this curl holds a body back for up to a second waiting for
  // "100 Continue".
  request.headers.emplace_back("Expect:");
  if (request.upload != nullptr) request.headers.emplace_back("Transfer-Encoding: chunked");
  for (const std::string& line : request.headers) {
    if (!append(line)) return std::unexpected(failedExchange(url, "out of memory"));
  }

  ReplyState reply;
  reply.easy = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed->get());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs.load()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stalledSeconds.load()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (request.upload != nullptr) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, request.upload);
  } else {
    static const std::string empty;
    const std::string& body = request.body != nullptr ? *request.body : empty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpError error;
    if (request.upload != nullptr && request.upload->readErrno != 0) {
      error =
          failedExchange(url, fmt::format("read {}: {}", *request.upload->path, errnoText(request.upload->readErrno)));
    } else {
      error = failedExchange(url, transferErrorDetail(h, rc, errorBuffer));
    }
    error.status = reply.headersDoneStatus;
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{.status = status, .body = std::move(reply.body)};
}

}  // namespace

void setHttpTimeouts(HttpTimeouts timeouts) {
  connectTimeoutMs.store(timeouts.connect.count());
  stalledSeconds.store(timeouts.stalled.count());
}

HttpTimeouts httpTimeouts() {
  return HttpTimeouts{.connect = std::chrono::milliseconds(connectTimeoutMs.load()),
                      .stalled = std::chrono::seconds(stalledSeconds.load())};
}

std::expected<HttpReply, HttpError> sendPollRequest(const config::STTServiceConfig& cfg) {
  Request request{
      .endpoint = "/poll_all", .headers = {"Content-Type: application/json"}, .body = nullptr, .upload = nullptr};
  return post(cfg, request);
}

sys::Result<std::string> requestTranscription(const config::STTServiceConfig& cfg, logging::Logger& logger,
                                                 const std::string& path, std::int64_t externalId) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return sys::fail(fmt::format("open {}: {}", path, errnoText(errno)));

  Upload upload{.fd = file.get(), .path = &path, .readErrno = 0};
  Request request{.endpoint = "/transcribe",
                  .headers = {"Content-Type: audio/mpeg", headerLine("X-Id", std::to_string(externalId))},
                  .body = nullptr,
                  .upload = &upload};
  auto reply = post(cfg, request);
  if (!reply) {
    const HttpError& error = reply.error();
    if (error.notFormed) {
      logger.error(fmt::format("Could not create transcription request: {}", error.text));
    } else if (error.status != 0) {
      logger.error("Could not read response body");
    } else {
      logger.error("Could not request transcription");
    }
    return sys::fail(error.text);
  }
  return std::move(reply->body);
}

sys::Result<void> removeProcessedTranscriptions(const config::STTServiceConfig& cfg,
                                                   const std::vector<std::string>& processedTranscriptionIds) {
  const std::string body = encodeRemoveRequest(RemoveRequest{.Ids = processedTranscriptionIds});
  Request request{
      .endpoint = "/remove", .headers = {"Content-Type: application/json"}, .body = &body, .upload = nullptr};
  auto reply = post(cfg, request);
  if (!reply) return sys::fail(reply.error().text);
  return {};
}

}  // namespace agent
