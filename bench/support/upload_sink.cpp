/*
 * Runs a small HTTP server on the loopback address that counts and times request bodies without
 * storing them. One thread accepts connections and starts a further thread for each; that thread
 * parses the head, feeds the body through a reader that strips chunk framing, and appends a record
 * to a shared list before it replies. A mutex guards the list, the job counter and the connection
 * threads, and a condition variable wakes callers waiting for a number of records on a path.
 * Shutdown stops the acceptor first, so that the set of connection threads is final when they are
 * joined.
 */
#include "bench/support/upload_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

/// Takes a request body in as it arrives, with a declared length or chunked,
/// and counts its bytes without keeping them.
class BodyReader {
 public:
  // A length of zero is done at once; otherwise the caller would wait for bytes that are not
  // coming.
  static BodyReader withLength(std::uint64_t length) {
    BodyReader reader;
    reader.remaining_ = length;
    reader.state_ = length == 0 ? State::Done : State::Data;
    return reader;
  }
  static BodyReader chunked() {
    BodyReader reader;
    reader.chunked_ = true;
    reader.state_ = State::Size;
    return reader;
  }

  /// Reads `size` bytes of the body's framing and data and adds the number of
  /// data bytes among them to `data`. Bytes after the body's end are ignored.
  /// False when the framing is malformed.
  bool feed(const char* bytes, std::size_t size, std::uint64_t& data) {
    std::size_t i = 0;
    while (i < size && state_ != State::Done) {
      switch (state_) {
        case State::Size: {
          const char c = bytes[i++];
          if (c == '\n') {
            // A size line without a hex digit is malformed; it must not pass for the closing chunk
            // of size 0.
            if (!sawDigit_) return false;
            if (chunkSize_ == 0) {
              state_ = State::Trailer;
              lineEmpty_ = true;
            } else {
              remaining_ = chunkSize_;
              state_ = State::Data;
            }
            chunkSize_ = 0;
            sawDigit_ = false;
            inExtension_ = false;
          } else if (c == ';') {
            inExtension_ = true;
          } else if (!inExtension_ && c != '\r') {
            const int digit = hexDigit(c);
            // Checked before the multiplication: a value of at most 2^56 times 16 plus 15 still
            // fits in 64 bits.
            if (digit < 0 || chunkSize_ > (std::uint64_t{1} << 56)) return false;
            chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(digit);
            sawDigit_ = true;
          }
          break;
        }
        case State::Data: {
          // Data is skipped in one step, not byte by byte, and no further than this chunk or this
          // buffer reaches.
          const std::uint64_t take = std::min<std::uint64_t>(remaining_, size - i);
          i += take;
          remaining_ -= take;
          data += take;
          // A chunk is followed by its own line end, while a body with a declared length is over
          // here.
          if (remaining_ == 0) state_ = chunked_ ? State::DataEnd : State::Done;
          break;
        }
        case State::DataEnd: {
          const char c = bytes[i++];
          if (c == '\n') {
            state_ = State::Size;
          } else if (c != '\r') {
            return false;
          }
          break;
        }
        case State::Trailer: {
          const char c = bytes[i++];
          if (c == '\n') {
            // An empty line ends the trailer. `lineEmpty_` starts out true, so "0\r\n\r\n" ends
            // without any trailer field.
            if (lineEmpty_) state_ = State::Done;
            lineEmpty_ = true;
          } else if (c != '\r') {
            lineEmpty_ = false;
          }
          break;
        }
        case State::Done:
          break;
      }
    }
    return true;
  }

  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  State state_ = State::Done;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t chunkSize_ = 0;
  bool sawDigit_ = false;
  bool inExtension_ = false;
  bool lineEmpty_ = true;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone an ordinary error here, where SIGPIPE would end the
    // whole benchmark. A send may take only part of the bytes, hence the loop.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void reply(int fd, int status, std::string_view body) {
  const char* reason = status == 200 ? "OK" : "Bad Request";
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
  response += body;
  sendAll(fd, response);
}

}  // namespace

UploadSink::UploadSink() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("upload sink: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in `addr` is zero, so the kernel picks a free one, and getsockname reads back which.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("upload sink: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and every member exists: the loop uses the mutex and the
  // list of threads, which are declared after `acceptor_`.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

UploadSink::~UploadSink() {
  // Shutting the listening socket down wakes the blocked accept().
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the connections are walked, since the acceptor is what adds to that list. This
  // is why the walk below needs no lock.
  acceptor_.join();
  ::close(listenFd_);
  for (std::thread& connection : connections_) connection.join();
}

std::string UploadSink::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::optional<std::vector<ReceivedBody>> UploadSink::waitForBodies(const std::string& path, std::size_t count,
                                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::vector<ReceivedBody> matching;
  // The predicate runs under the lock and rebuilds `matching` on each wake-up, so the result is a
  // consistent copy in order of completion. It may hold more than `count` bodies.
  const bool enough = changed_.wait_for(lock, timeout, [&] {
    matching.clear();
    std::copy_if(bodies_.begin(), bodies_.end(), std::back_inserter(matching),
                 [&path](const ReceivedBody& body) { return body.path == path; });
    return matching.size() >= count;
  });
  if (!enough) return std::nullopt;
  return matching;
}

void UploadSink::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Any other error ends the loop; this is the way out when the destructor shuts the socket
      // down.
      return;
    }
    // A client that stops sending must not hold the sink's end for ever.
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::lock_guard lock(mutex_);
    // The thread owns `fd` and closes it whichever way serve returns. Finished threads stay in the
    // list until the destructor joins them.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void UploadSink::serve(int fd) {
  // Large reads keep the sink's own cost per byte well below the sender's.
  std::vector<char> buffer(std::size_t{1} << 20);
  std::string head;
  std::size_t headEnd = std::string::npos;
  Clock::time_point arrived;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || head.size() > (std::size_t{1} << 20)) return;
    // Overwritten by each read, so it ends as the arrival time of the piece that completed the
    // head, which may carry the first body bytes too.
    arrived = Clock::now();
    head.append(buffer.data(), static_cast<std::size_t>(got));
  }

  ReceivedBody body;
  // This and the views cut from it point into `head`, which must not change from here on.
  std::string_view rest(head);
  const std::size_t lineEnd = rest.find("\r\n");
  const std::string_view requestLine = rest.substr(0, lineEnd);
  const std::size_t targetStart = requestLine.find(' ');
  const std::size_t targetEnd = requestLine.find(' ', targetStart + 1);
  if (targetStart == std::string_view::npos || targetEnd == std::string_view::npos) {
    reply(fd, 400, "");
    return;
  }
  const std::string_view target = requestLine.substr(targetStart + 1, targetEnd - targetStart - 1);
  // For "POST /transcribe?x=1 HTTP/1.1" the target is "/transcribe?x=1" and the recorded path
  // "/transcribe".
  body.path = std::string(target.substr(0, target.find('?')));

  std::uint64_t contentLength = 0;
  bool expectContinue = false;
  std::string_view headers = rest.substr(lineEnd + 2, headEnd - lineEnd - 2);
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) body.chunked = true;
    if (name == "content-length") contentLength = std::stoull(std::string(value));
    if (name == "expect" && lower(value) == "100-continue") expectContinue = true;
    if (name == "user-agent") body.userAgent = std::string(value);
  }
  // Sent before the body is read, because a client that asked for it may hold the body back until
  // it comes.
  if (expectContinue) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  // Chunked framing wins over a declared length when both headers are present.
  BodyReader reader = body.chunked ? BodyReader::chunked() : BodyReader::withLength(contentLength);
  auto take = [&](const char* bytes, std::size_t size, Clock::time_point when) {
    const std::uint64_t before = body.bytes;
    if (!reader.feed(bytes, size, body.bytes)) return false;
    // Only pieces that hold body data move the times, so a closing chunk that arrives late does
    // not lengthen the measured span.
    if (body.bytes > before) {
      if (before == 0) body.first = when;
      body.last = when;
    }
    return true;
  };
  bool wellFormed = take(head.data() + headEnd + 4, head.size() - headEnd - 4, arrived);
  while (wellFormed && !reader.done()) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // A body that breaks off or times out is neither recorded nor answered.
    if (got <= 0) return;
    wellFormed = take(buffer.data(), static_cast<std::size_t>(got), Clock::now());
  }
  if (!wellFormed) {
    reply(fd, 400, "");
    return;
  }
  if (body.bytes == 0) body.first = body.last = arrived;

  std::string answer;
  {
    std::lock_guard lock(mutex_);
    if (body.path == "/poll_all") answer = "[]";
    if (body.path == "/transcribe") answer = "job-" + std::to_string(nextJob_++);
    // Recorded before the reply goes out, so a client that has its answer can count on the body
    // being in the list.
    bodies_.push_back(body);
  }
  changed_.notify_all();
  reply(fd, 200, answer);
}

}  // namespace bench
