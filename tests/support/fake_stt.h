#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

/// One request as the fake STT service received it.
struct RecordedRequest {
  std::string method;
  std::string target;  ///< the request target as sent, query included
  std::string path;    ///< the target's path, percent-decoded
  /// Names compare without regard to case. httplib drops a header sent with
  /// an empty value ("X-User:"), so such a header is missing here.
  httplib::Headers headers;
  bool chunked = false;  ///< the body came with `Transfer-Encoding: chunked`
  std::string body;      ///< the body's bytes, chunk framing removed

  /// The first value of header `name`, or nothing when it was not sent.
  std::optional<std::string> header(const std::string& name) const;
};

/// A scripted reply of the fake STT service.
struct SttReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  /// When set, the reply declares the whole body's length but the connection
  /// is closed after this many of its bytes, as a service dying mid-reply.
  std::optional<std::size_t> cutAfter;
  /// Headers sent beyond the content's type and length, in order.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

/// The files the fake serves HTTPS with.
struct FakeSttTls {
  std::string certFile;
  std::string keyFile;
  /// When set, a client must show a certificate signed by these CAs.
  std::string clientCaFile = {};
};

/// An HTTP server on 127.0.0.1 (free port, own thread) standing in for the STT
/// service. Every request, whatever its method, is recorded and then answered
/// with, in this order of preference: the next one-shot reply queued for its
/// path, the default reply set for its path, or 404 with an empty body. A hook
/// set for the path sees the request and the chosen reply, and may change the
/// reply or block. Paths are matched exactly as the request spelled them
/// (percent-decoded), so "//poll_all" is not "/poll_all".
class FakeStt {
 public:
  /// May block the request's worker thread; see stall() for a hook that
  /// returns when the fake is released or stopped.
  using Hook = std::function<void(const RecordedRequest& request, SttReply& reply)>;

  /// Starts serving; throws when no port can be bound.
  FakeStt();
  /// Starts serving HTTPS; throws also when the files do not load.
  explicit FakeStt(const FakeSttTls& tls);
  /// Releases stalled requests and stops the server.
  ~FakeStt();
  FakeStt(const FakeStt&) = delete;
  FakeStt& operator=(const FakeStt&) = delete;

  /// "http://127.0.0.1:<port>" ("https://" when serving TLS), no trailing slash.
  std::string url() const;
  int port() const { return port_; }

  void setReply(const std::string& path, int status, std::string body);
  void setReply(const std::string& path, SttReply reply);
  /// Queues a reply used once, before the default one; queued replies are
  /// used in the order queued.
  void queueReply(const std::string& path, SttReply reply);
  void setHook(const std::string& path, Hook hook);
  /// Requests to `path` are held without an answer (the connection stays open)
  /// until release() or the fake's end.
  void stall(const std::string& path);
  /// Lets every stalled request go on to its reply.
  void release();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  /// Waits until `path` has received at least `count` requests in all.
  bool waitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  FakeStt(std::unique_ptr<httplib::Server> server, std::string scheme);
  void handle(const httplib::Request& req, httplib::Response& res);
  void waitUntilReleased();

  std::unique_ptr<httplib::Server> owned_;
  httplib::Server& server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, SttReply> defaults_;
  std::map<std::string, std::deque<SttReply>> queued_;
  std::map<std::string, Hook> hooks_;
  bool released_ = false;
};

}  // namespace support
