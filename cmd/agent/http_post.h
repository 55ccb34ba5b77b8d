#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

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

/// How far an exchange got before it failed.
enum class HttpErrorKind {
  /// The request could not be formed: its URL does not parse.
  NotFormed,
  /// The request was formed, but no reply's status and headers came back
  /// (refused or broken connection, unsupported scheme, a header value that
  /// would break the request, a stall, a file that could not be read, a head
  /// longer than kMaxReplyHeadBytes), or the reply's body was longer than the
  /// request allows.
  ExchangeFailed,
  /// The reply's status line and headers had arrived, then its body broke off.
  BodyBrokeOff,
};

/// Why an exchange did not produce a reply.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::ExchangeFailed;
  /// `parse "<url>": <reason>` when the request could not be formed,
  /// `Post "<url>": <reason>` otherwise.
  std::string text;
  /// The reply's status code; set only when the body broke off.
  long status = 0;
  /// With `status`: the reply's `Retry-After` (see HttpReply).
  std::optional<std::chrono::seconds> retryAfter;
};

/// A reply: its status code and its body, as much of it as was read.
struct HttpReply {
  long status = 0;
  std::string body;
  /// The bytes of an upload's file that went out; 0 without an upload.
  std::uint64_t uploaded = 0;
  /// The whole exchange's time, as libcurl measured it; 0 for a reply whose
  /// body was cut.
  std::chrono::microseconds took{0};
  /// The wait the reply's `Retry-After` asks for, as seconds or as an HTTP
  /// date (libcurl reads both; a date is counted from the host's clock);
  /// nothing when the header is absent, cannot be read, or asks no wait.
  std::optional<std::chrono::seconds> retryAfter;
};

/// The most bytes of a reply's head (status lines and header lines, those of
/// interim 1xx replies included) an exchange reads; a longer head fails it
/// with "reply header larger than <N> bytes". libcurl's own bound on one
/// header line is the same.
inline constexpr std::size_t kMaxReplyHeadBytes = std::size_t{100} * 1024;

/// One header of a request. A value that is empty or only blanks is sent as
/// "Name:", with an empty value.
struct HttpHeader {
  std::string_view name;
  std::string value;
};

/// A file streamed as a request's body.
struct HttpUpload {
  /// Read from its current offset to its end; stays the caller's.
  int fd = -1;
  /// The file's name, for the text of a read error.
  std::string_view name;
};

/// How much of a reply's body an exchange reads. The default reads it whole.
struct HttpBodyLimit {
  /// The most bytes read.
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  /// What a longer body does: with `failBeyond` the exchange fails; without,
  /// the body is cut at `bytes`, the connection dropped, and the reply comes
  /// back with what was read.
  bool failBeyond = false;
  /// When set, a body that has neither ended nor reached `bytes` this long
  /// after the headers is cut there, as at `bytes`.
  std::optional<std::chrono::milliseconds> wait;
};

/// What one POST sends.
struct HttpRequest {
  /// The full URL, sent as written: "//poll_all" and "/a/../b" reach the peer
  /// unchanged.
  std::string url;
  /// Sent in this order, followed by an empty "Expect:" (no waiting for
  /// "100 Continue") and, for an upload, "Transfer-Encoding: chunked".
  std::vector<HttpHeader> headers;
  /// A body held in memory, sent with its length declared; ignored when
  /// `upload` is set.
  std::string_view body;
  /// A body streamed from a file with chunked transfer.
  std::optional<HttpUpload> upload;
  /// Chooses, once the reply's status and headers are in, how much of its
  /// body is read; unset: all of it.
  std::function<HttpBodyLimit(long status)> bodyLimit;
};

/// How the peer is trusted and how the agent shows who it is. Empty fields
/// leave libcurl's defaults: the system's CAs, no client certificate, no token.
struct HttpSecurity {
  std::string caFile;    ///< PEM file of the CAs trusted for an https peer
  std::string certFile;  ///< client certificate (PEM), with keyFile
  std::string keyFile;
  std::string bearerToken;  ///< sent as "Authorization: Bearer <token>"
};

/// What post() returns for `url` before it contacts anyone: NotFormed when
/// the URL is not an http or https URI with a host, ExchangeFailed when it is
/// but libcurl cannot use it (a port beyond 65535, say); nothing when post()
/// would go on to send. For a check that wants a run's verdict without the
/// exchange.
std::optional<HttpError> urlFault(const std::string& url);

/// Why post() refuses to send `headers`: "invalid header field value for
/// "<name>"" for the first whose value holds a control character other than a
/// tab, which would break the request's framing (post() then fails with
/// ExchangeFailed); nothing when it sends them.
std::optional<std::string> headerFault(const std::vector<HttpHeader>& headers);

/// One POST exchange on a fresh connection: forms the request, sends it and
/// collects the reply, whatever its status, reading as much of its body as
/// `request.bodyLimit` allows. libcurl's global set-up must have been done
/// (main does it). A password written into the URL is shown as "xxxxx" in
/// every error text.
std::expected<HttpReply, HttpError> post(const HttpRequest& request, const HttpTimeouts& timeouts,
                                         const HttpSecurity& security = {});

}  // namespace agent
