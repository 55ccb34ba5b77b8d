#include "cmd/agent/http_post.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/url_credentials.h"
#include "internal/sys/errno_text.h"

namespace agent {
namespace {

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

HttpError failedExchange(const std::string& url, std::string_view detail) {
  return HttpError{.kind = HttpErrorKind::ExchangeFailed, .text = fmt::format("Post \"{}\": {}", config::maskUrlCredentials(url), detail)};
}

HttpError notFormed(const std::string& url, std::string_view reason) {
  return HttpError{.kind = HttpErrorKind::NotFormed, .text = fmt::format("parse {:?}: {}", config::maskUrlCredentials(url), reason)};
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
std::string headerLine(const HttpHeader& header) {
  if (header.value.empty()) return fmt::format("{};", header.name);
  return fmt::format("{}: {}", header.name, header.value);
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
struct UploadState {
  int fd = -1;
  int readErrno = 0;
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
  auto* upload = static_cast<UploadState*>(userdata);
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
    const int errnum = static_cast<int>(osErrno);
    if (detail.find(sys::systemErrnoText(errnum)) == std::string::npos) detail += ": " + sys::lowerErrnoText(errnum);
  }
  return detail;
}

}  // namespace

std::expected<HttpReply, HttpError> post(const HttpRequest& request, const HttpTimeouts& timeouts,
                                         const HttpSecurity& security) {
  const std::string& url = request.url;
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  for (const HttpHeader& header : request.headers) {
    if (!isValidHeaderValue(header.value)) {
      return std::unexpected(failedExchange(url, fmt::format("invalid header field value for \"{}\"", header.name)));
    }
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
  std::vector<std::string> lines;
  for (const HttpHeader& header : request.headers) lines.push_back(headerLine(header));
  // Without this curl holds a body back for up to a second waiting for
  // "100 Continue".
  lines.emplace_back("Expect:");
  if (request.upload) lines.emplace_back("Transfer-Encoding: chunked");
  for (const std::string& line : lines) {
    if (!append(line)) return std::unexpected(failedExchange(url, "out of memory"));
  }

  ReplyState reply;
  reply.easy = easy.get();
  UploadState upload;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed->get());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stalled.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (!security.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, security.caFile.c_str());
  if (!security.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, security.certFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, security.keyFile.c_str());
  }
  if (!security.bearerToken.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, security.bearerToken.c_str());
  }
  if (request.upload) {
    upload.fd = request.upload->fd;
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  } else {
    // A null pointer here would make curl read the body from standard input.
    const char* body = request.body.data() != nullptr ? request.body.data() : "";
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpError error;
    if (upload.readErrno != 0) {
      error =
          failedExchange(url, fmt::format("read {}: {}", request.upload->name, sys::lowerErrnoText(upload.readErrno)));
    } else {
      error = failedExchange(url, transferErrorDetail(h, rc, errorBuffer));
    }
    if (reply.headersDoneStatus != 0) {
      error.kind = HttpErrorKind::BodyBrokeOff;
      error.status = reply.headersDoneStatus;
    }
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{.status = status, .body = std::move(reply.body)};
}

}  // namespace agent
