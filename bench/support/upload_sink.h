#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

/// One request body as the sink took it in.
struct ReceivedBody {
  std::string path;
  std::string userAgent;  ///< empty when none was sent
  bool chunked = false;
  std::uint64_t bytes = 0;  ///< body bytes, chunk framing excluded
  /// When the first and the last body byte arrived; equal for an empty body.
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;

  double seconds() const { return std::chrono::duration<double>(last - first).count(); }
};

/// An HTTP/1.1 server on 127.0.0.1 that reads every request body as fast as
/// the socket delivers it and throws the bytes away: the far end of an upload
/// whose speed is measured. Answers POST /poll_all with `[]`, /transcribe with
/// a job id and anything else with an empty 200; every connection is closed
/// after its reply. Each connection has its own thread. Bodies may be sent
/// with a length or chunked.
class UploadSink {
 public:
  /// Listens on a free port; throws when it cannot.
  UploadSink();
  /// Stops listening and waits for the connections in progress.
  ~UploadSink();
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  std::string url() const;

  /// The bodies sent to `path` so far, once there are at least `count` of
  /// them; nothing after `timeout`.
  std::optional<std::vector<ReceivedBody>> waitForBodies(const std::string& path, std::size_t count,
                                                         std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<ReceivedBody> bodies_;
  int nextJob_ = 1;
};

}  // namespace bench
