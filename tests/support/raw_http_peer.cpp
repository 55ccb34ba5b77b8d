#include "tests/support/raw_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "internal/text/ascii.h"

namespace support {
namespace {

constexpr int kRequestWaitMs = 10'000;
constexpr std::size_t kFillerChunk = 16 * 1024;

/// The value of header `name` among `lines`, blanks around it removed.
std::string headerValue(const std::vector<std::string>& lines, std::string_view name) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text::equalsIgnoringCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace

RawHttpPeer::RawHttpPeer()
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || !stop_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 4) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw HTTP peer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpPeer::~RawHttpPeer() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::string RawHttpPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawHttpPeer::setReply(const std::string& target, RawReply reply) {
  std::lock_guard lock(mutex_);
  replies_[target] = std::make_shared<const RawReply>(std::move(reply));
}

std::vector<RawExchange> RawHttpPeer::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

bool RawHttpPeer::waitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
}

bool RawHttpPeer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requestsSeen_ >= count; });
}

bool RawHttpPeer::waitFor(int fd, short events, int timeoutMs) const {
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
  int ready = 0;
  do {
    ready = ::poll(fds, 2, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

void RawHttpPeer::serve() {
  while (waitFor(listener_.get(), POLLIN, -1)) {
    sys::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    RawExchange exchange = serveOne(conn.get());
    (void)conn.close();
    {
      std::lock_guard lock(mutex_);
      exchanges_.push_back(std::move(exchange));
    }
    changed_.notify_all();
  }
}

RawExchange RawHttpPeer::serveOne(int conn) {
  RawExchange exchange;
  std::string received;
  char buffer[4096];
  auto readMore = [&] {
    if (!waitFor(conn, POLLIN, kRequestWaitMs)) return false;
    const ssize_t got = ::read(conn, buffer, sizeof buffer);
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
    return true;
  };

  std::size_t headEnd;
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return exchange;
  }
  for (std::size_t start = 0, end; start < headEnd; start = end + 2) {
    end = received.find("\r\n", start);
    exchange.head.push_back(received.substr(start, end - start));
  }
  const std::string& requestLine = exchange.head.front();
  const std::size_t targetStart = requestLine.find(' ') + 1;
  exchange.target = requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);

  const std::size_t bodyStart = headEnd + 4;
  if (headerValue(exchange.head, "Transfer-Encoding") == "chunked") {
    while (received.size() < bodyStart + 5 || !received.ends_with("0\r\n\r\n")) {
      if (!readMore()) return exchange;
    }
  } else if (const std::string length = headerValue(exchange.head, "Content-Length"); !length.empty()) {
    const std::size_t expected = std::stoul(length);
    while (received.size() - bodyStart < expected) {
      if (!readMore()) return exchange;
    }
  }
  exchange.body = received.substr(bodyStart);

  static const auto notFound = std::make_shared<const RawReply>(
      RawReply{.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", .then = RawReply::Then::Close});
  std::shared_ptr<const RawReply> reply = notFound;
  {
    std::lock_guard lock(mutex_);
    if (auto it = replies_.find(exchange.target); it != replies_.end()) reply = it->second;
    ++requestsSeen_;
  }
  changed_.notify_all();

  // Returns false when the client is gone (or the peer is stopping).
  auto send = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      if (!waitFor(conn, POLLOUT, kRequestWaitMs)) return false;
      const ssize_t put = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        exchange.clientHungUp = true;
        return false;
      }
      exchange.sent += static_cast<std::size_t>(put);
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  };
  if (!send(reply->bytes)) return exchange;

  switch (reply->then) {
    case RawReply::Then::Close:
      break;
    case RawReply::Then::Stall:
      // Whatever the client still sends is read and dropped; its end of the
      // connection closing ends the stall.
      while (waitFor(conn, POLLIN, -1)) {
        if (::read(conn, buffer, sizeof buffer) <= 0) {
          exchange.clientHungUp = true;
          break;
        }
      }
      break;
    case RawReply::Then::Endless: {
      const std::string filler(kFillerChunk, 'x');
      const std::size_t start = exchange.sent;
      while (exchange.sent - start < kEndlessCap) {
        if (!send(filler)) break;
        // About 16 MiB/s: endless for the client, gentle on the machine.
        pollfd stop{.fd = stop_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&stop, 1, 1) != 0) break;
      }
      break;
    }
  }
  return exchange;
}

}  // namespace support
