#include "cmd/agent/http_post.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/sys/descriptor_shortage.h"
#include "internal/sys/errno_text.h"
#include "internal/url/url.h"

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
  return HttpError{.kind = HttpErrorKind::ExchangeFailed,
                   .text = fmt::format("Post \"{}\": {}", url::maskCredentials(url), detail)};
}

HttpError notFormed(const std::string& url, std::string_view reason) {
  return HttpError{.kind = HttpErrorKind::NotFormed,
                   .text = fmt::format("parse {:?}: {}", url::maskCredentials(url), reason)};
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

/// Checks a full request URL and parses it for curl. A URL that is not an
/// http or https URI with a host means the request cannot be formed; one that
/// is, but that curl cannot use (a port beyond 65535, say), fails as an
/// exchange would: no connection can reach it.
std::expected<UrlHandle, HttpError> parseUrl(const std::string& url) {
  if (auto fault = url::requestUrlFault(url)) return std::unexpected(notFormed(url, *fault));

  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(notFormed(url, "out of memory"));
  // Paths are taken as written: "//poll_all" or "/a/../poll_all" reach the
  // service unchanged.
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return std::unexpected(failedExchange(url, curl_url_strerror(rc)));
  return handle;
}

/// A header line as curl wants it. curl drops a header whose value is empty or
/// only blanks ("Name:", "Name:   "), so such a header goes in the "Name;"
/// form, which curl sends as "Name:" with an empty value: HTTP strips the
/// blanks around a value in any case.
std::string headerLine(const HttpHeader& header) {
  if (header.value.find_first_not_of(" \t") == std::string::npos) return fmt::format("{};", header.name);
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
  std::uint64_t sent = 0;
};

/// What the reply has delivered so far.
struct ReplyState {
  CURL* easy = nullptr;
  const std::function<HttpBodyLimit(long status)>* chooseLimit = nullptr;
  std::string body;
  /// Set once the final (non-1xx) status line and its headers have arrived.
  long headersDoneStatus = 0;
  std::chrono::steady_clock::time_point headersDoneAt;
  HttpBodyLimit limit;
  /// The body was cut on purpose: the reply is complete as far as it goes.
  bool cut = false;
  /// The body went beyond a limit that fails the exchange.
  bool tooLarge = false;
  /// The bytes of the reply's head so far, and whether they went beyond
  /// kMaxReplyHeadBytes.
  std::size_t headBytes = 0;
  bool headTooLarge = false;
};

/// curl's receive buffer: large replies (a poll listing many jobs) come in
/// with a sixteenth of the calls curl's default would take.
constexpr long kReceiveBufferBytes = 256L * 1024;

/// Ends the transfer with the body read so far; returned from a callback, the
/// value makes curl stop.
constexpr std::size_t kStop = 0;

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* reply = static_cast<ReplyState*>(userdata);
  const std::size_t n = size * count;
  const std::size_t room = reply->limit.bytes - reply->body.size();
  if (n > room && reply->limit.failBeyond) {
    reply->tooLarge = true;
    return kStop;
  }
  reply->body.append(data, std::min(n, room));
  if (!reply->limit.failBeyond && reply->body.size() == reply->limit.bytes) {
    reply->cut = true;
    return kStop;
  }
  return n;
}

/// Makes room for a body of the declared length, within a bounded limit, so
/// that a large body is not copied each time the string outgrows itself. The
/// room is only address space until the bytes arrive; a body without a bound
/// (a transcription id) gets none ahead.
void reserveBody(ReplyState& reply, std::uint64_t declared) {
  if (reply.limit.bytes == std::numeric_limits<std::size_t>::max()) return;
  const std::uint64_t bytes = std::min<std::uint64_t>(declared, reply.limit.bytes);
  try {
    reply.body.reserve(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): only the room ahead is lost.
    // The body then grows as it comes, as it does without a declared length.
  }
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* reply = static_cast<ReplyState*>(userdata);
  std::string_view line(data, size * count);
  // Trailers after a chunked body come here too and count as head.
  reply->headBytes += line.size();
  if (reply->headBytes > kMaxReplyHeadBytes) {
    reply->headTooLarge = true;
    return kStop;
  }
  if (line.starts_with("HTTP/")) {
    reply->headersDoneStatus = 0;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(reply->easy, CURLINFO_RESPONSE_CODE, &status);
    // Only the first blank line after a final status line ends the headers;
    // the blank line after a chunked body's trailers does not.
    if (status >= 200 && reply->headersDoneStatus == 0) {
      reply->headersDoneStatus = status;
      reply->headersDoneAt = std::chrono::steady_clock::now();
      if (*reply->chooseLimit) reply->limit = (*reply->chooseLimit)(status);
      if (reply->limit.bytes == 0 && !reply->limit.failBeyond) {
        reply->cut = true;
        return kStop;
      }
      // A body declared longer than the limit fails before any of it is read.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(reply->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
      if (reply->limit.failBeyond && declared > 0 && static_cast<std::uint64_t>(declared) > reply->limit.bytes) {
        reply->tooLarge = true;
        return kStop;
      }
      if (declared > 0) reserveBody(*reply, static_cast<std::uint64_t>(declared));
    }
  }
  return size * count;
}

/// Called by curl about once a second at least while a transfer waits, so a
/// body's wait is kept to within about a second.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* reply = static_cast<ReplyState*>(userdata);
  if (reply->headersDoneStatus == 0 || !reply->limit.wait) return 0;
  if (std::chrono::steady_clock::now() - reply->headersDoneAt < *reply->limit.wait) return 0;
  reply->cut = true;
  return 1;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto* upload = static_cast<UploadState*>(userdata);
  for (;;) {
    ssize_t got = ::read(upload->fd, buffer, size * count);
    if (got >= 0) {
      upload->sent += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    upload->readErrno = errno;
    return CURL_READFUNC_ABORT;
  }
}

/// curl's account of a failed transfer. For a failed connection curl names
/// only its own reason ("Couldn't connect to server"), so the system's
/// ("connection refused") is added; when no socket could be made for want of
/// a descriptor, that is said ("no descriptor left: too many open files
/// (EMFILE)"): curl then keeps no errno, so the process is asked.
std::string transferErrorDetail(CURL* easy, CURLcode rc, const char* errorBuffer) {
  std::string detail(errorBuffer);
  while (detail.ends_with('\n')) detail.pop_back();
  if (detail.empty()) detail = curl_easy_strerror(rc);
  if (rc != CURLE_COULDNT_CONNECT) return detail;
  long osErrno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
  const int errnum = static_cast<int>(osErrno);
  std::string shortage = errnum != 0 ? sys::descriptorShortage(errnum) : sys::descriptorShortage();
  if (!shortage.empty()) return detail + "; " + shortage;
  if (errnum != 0 && detail.find(sys::systemErrnoText(errnum)) == std::string::npos) {
    detail += ": " + sys::lowerErrnoText(errnum);
  }
  return detail;
}

/// The wait the reply's `Retry-After` asks for; nothing for none (libcurl
/// gives 0 for a header that is absent or unreadable, and a date already
/// past comes out as 0 or less).
std::optional<std::chrono::seconds> retryAfterOf(CURL* easy) {
  curl_off_t seconds = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<HttpError> urlFault(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

std::optional<std::string> headerFault(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    if (!isValidHeaderValue(header.value)) return fmt::format("invalid header field value for \"{}\"", header.name);
  }
  return std::nullopt;
}

std::expected<HttpReply, HttpError> post(const HttpRequest& request, const HttpTimeouts& timeouts,
                                         const HttpSecurity& security) {
  const std::string& url = request.url;
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto fault = headerFault(request.headers)) return std::unexpected(failedExchange(url, *fault));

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
  lines.reserve(request.headers.size() + 2);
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
  reply.chooseLimit = &request.bodyLimit;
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
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (request.bodyLimit) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &reply);
  }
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
  // A cut body is no failure; curl closes the connection it stopped reading.
  if (rc != CURLE_OK && reply.cut) {
    return HttpReply{.status = reply.headersDoneStatus,
                     .body = std::move(reply.body),
                     .uploaded = upload.sent,
                     .retryAfter = retryAfterOf(h)};
  }
  if (rc != CURLE_OK && reply.tooLarge) {
    return std::unexpected(failedExchange(url, fmt::format("reply body larger than {} bytes", reply.limit.bytes)));
  }
  // libcurl reports a header line beyond its own bound as running out of
  // memory; while the head is being read, that is what it means.
  if (rc != CURLE_OK &&
      (reply.headTooLarge || (rc == CURLE_OUT_OF_MEMORY && reply.headersDoneStatus == 0 && upload.readErrno == 0))) {
    return std::unexpected(failedExchange(url, fmt::format("reply header larger than {} bytes", kMaxReplyHeadBytes)));
  }
  if (rc != CURLE_OK) {
    HttpError error;
    if (request.upload && upload.readErrno != 0) {
      error =
          failedExchange(url, fmt::format("read {}: {}", request.upload->name, sys::lowerErrnoText(upload.readErrno)));
    } else {
      error = failedExchange(url, transferErrorDetail(h, rc, errorBuffer));
    }
    if (reply.headersDoneStatus != 0) {
      error.kind = HttpErrorKind::BodyBrokeOff;
      error.status = reply.headersDoneStatus;
      error.retryAfter = retryAfterOf(h);
    }
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t micros = 0;
  if (curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &micros) != CURLE_OK) micros = 0;
  return HttpReply{.status = status,
                   .body = std::move(reply.body),
                   .uploaded = upload.sent,
                   .took = std::chrono::microseconds(micros),
                   .retryAfter = retryAfterOf(h)};
}

}  // namespace agent
