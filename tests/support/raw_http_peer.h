#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/unique_fd.h"

namespace support {

/// How a RawHttpPeer answers one request.
struct RawReply {
  /// What follows the bytes written verbatim.
  enum class Then {
    Close,    ///< the peer closes the connection
    Stall,    ///< nothing more is sent; the connection stays open until the client drops it
    Endless,  ///< 'x' bytes follow for as long as the client takes them
  };
  /// Sent as written: the status line, the headers, the blank line and any
  /// body bytes.
  std::string bytes;
  Then then = Then::Close;
};

/// One exchange as the peer saw it, recorded once its connection ended.
struct RawExchange {
  /// The request line and header lines exactly as they arrived, each without
  /// its CRLF (httplib's parser would drop a header with an empty value).
  std::vector<std::string> head;
  std::string target;  ///< the request target, from the request line
  std::string body;    ///< the request body as sent (chunk framing included)
  /// Bytes of the reply the peer got out, filler included.
  std::size_t sent = 0;
  /// The client dropped the connection while the peer was still stalling or
  /// sending (for Then::Close: never).
  bool clientHungUp = false;
};

/// An HTTP peer on 127.0.0.1 (free port, own thread) that answers with bytes
/// written by hand: replies no well-behaved server library would send, such as
/// bodies that stall or never end. Serves one connection at a time, each for
/// one request; a request's reply is the one set for its target, or a 404.
/// An endless body is sent at about 16 MiB/s and stops after 256 MiB, so a
/// client that reads it all cannot take the machine's memory.
class RawHttpPeer {
 public:
  /// Starts serving; throws when no port can be bound.
  RawHttpPeer();
  /// Ends any stalled or endless reply and stops serving.
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  /// "http://127.0.0.1:<port>", no trailing slash.
  std::string url() const;

  void setReply(const std::string& target, RawReply reply);

  std::vector<RawExchange> exchanges() const;
  /// Waits until at least `count` exchanges have ended.
  bool waitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until the heads of at least `count` requests have arrived, their
  /// exchanges ended or not.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  /// The most filler an endless reply sends.
  static constexpr std::size_t kEndlessCap = std::size_t{256} << 20;

 private:
  void serve();
  RawExchange serveOne(int conn);
  bool waitFor(int fd, short events, int timeoutMs) const;

  sys::UniqueFd listener_;
  sys::UniqueFd stop_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Shared, so that a large reply is not copied for each request.
  std::map<std::string, std::shared_ptr<const RawReply>> replies_;
  std::vector<RawExchange> exchanges_;
  std::size_t requestsSeen_ = 0;
};

}  // namespace support
