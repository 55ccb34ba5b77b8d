/*
 * Carries TCP connections from one loopback port to another, with a port that can be opened and
 * closed and a one-shot fault that resets a chosen connection. open() starts an accept thread,
 * which starts a pump() thread for each client; pump() dials the target and copies bytes both
 * ways. Threads are stopped through eventfds they poll beside their sockets: a new one per open()
 * for the accept loop, one from the constructor for the pumps. stateMutex_ covers opening and
 * closing, mutex_ the thread list and the reset order, so close() may hold the first while it
 * joins a thread that takes the second.
 */
#include "tests/support/tcp_relay.h"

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
#include <string>
#include <utility>

#include "tests/support/nats_server.h"

namespace support {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void signalFd(int fd) {
  // An eventfd takes eight-byte writes. The count is not read back here, so the descriptor stays
  // readable and a single write wakes all the threads that poll it.
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

bool writeAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and end the test
    // process.
    ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort) : port_(freePort()), target_(targetPort) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
}

TcpRelay::~TcpRelay() {
  // Joining the accept thread first means no connection can be added once the list is swapped out
  // below.
  close();
  signalFd(stopFd_);
  // The threads are joined outside the lock because pump() takes mutex_ itself; joining with it
  // held could deadlock.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(stopFd_);
}

void TcpRelay::open() {
  std::lock_guard lock(stateMutex_);
  if (listenFd_ >= 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Lets a later open() bind the port again while connections accepted earlier still use it or
  // linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("relay could not listen on port " + std::to_string(port_));
  }
  listenFd_ = fd;
  acceptWake_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread gets both descriptors by value, so it needs no stateMutex_, which close() holds
  // while it waits for the thread.
  acceptor_ = std::thread([this, fd, wake = acceptWake_] { acceptLoop(fd, wake); });
}

void TcpRelay::close() {
  std::lock_guard lock(stateMutex_);
  if (listenFd_ < 0) return;
  // Wake, join, then close: the loop must have ended before its descriptors go, or it could poll a
  // number that has been reused.
  signalFd(acceptWake_);
  acceptor_.join();
  ::close(listenFd_);
  ::close(acceptWake_);
  listenFd_ = -1;
  acceptWake_ = -1;
}

void TcpRelay::resetNext(std::string requestStart, std::size_t afterBytes) {
  std::lock_guard lock(mutex_);
  // An order still pending is replaced, so at most one waits at a time.
  resetNext_.emplace(std::move(requestStart), afterBytes);
}

std::size_t TcpRelay::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

void TcpRelay::acceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked before the listener, so a client that arrives together with it is not
    // accepted.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { pump(client); });
  }
}

void TcpRelay::pump(int clientFd) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(target_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(clientFd);
    return;
  }
  // Each direction runs until its sender closes; the close is passed on as a
  // half-close so that a request-then-reply exchange ends as it would directly.
  int ends[2] = {clientFd, upstream};
  bool open[2] = {true, true};
  char buf[65536];
  // The request's first bytes, until it is known whether resetNext() means
  // this connection; then, if it does, how many bytes may still pass.
  std::string head;
  bool judged = false;
  std::optional<std::size_t> untilReset;
  while (open[0] || open[1]) {
    // poll() skips a negative descriptor. A direction that has ended must be left out this way, or
    // its end-of-file would keep the loop spinning.
    pollfd fds[3] = {{open[0] ? ends[0] : -1, POLLIN, 0}, {open[1] ? ends[1] : -1, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      ssize_t n = ::recv(ends[i], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        ::shutdown(ends[1 - i], SHUT_WR);
        // An orderly end leaves the other direction running; a receive error ends the whole
        // connection.
        failed = n < 0;
        continue;
      }
      if (i == 0 && !judged) {
        head.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        // With no order pending at this point the connection counts as ordinary for good, and a
        // later resetNext() waits for another one.
        if (!resetNext_) {
          judged = true;
        } else if (head.size() >= resetNext_->first.size()) {
          judged = true;
          // A match uses the order up; a mismatch leaves it for a later connection.
          if (head.starts_with(resetNext_->first)) {
            untilReset = resetNext_->second;
            resetNext_.reset();
          }
        }
      }
      if (i == 0 && untilReset) {
        // With 262144 bytes allowed and full reads of 65536, three reads go through whole and the
        // fourth brings the allowance to 0. A read is cut short just when the allowance runs out,
        // so the ordinary write below can send all n bytes.
        const ssize_t passed = std::min(n, static_cast<ssize_t>(*untilReset));
        *untilReset -= static_cast<std::size_t>(passed);
        if (*untilReset == 0) {
          writeAll(ends[1], buf, passed);
          // Closing with a zero linger time sends a reset instead of a FIN.
          linger abort{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(clientFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          // Counted before the socket is closed below, so a client that has seen its reset also
          // finds it in resets().
          std::lock_guard lock(mutex_);
          ++resets_;
          failed = true;
          continue;
        }
      }
      failed = !writeAll(ends[1 - i], buf, n);
    }
    if (failed) break;
  }
  ::close(clientFd);
  ::close(upstream);
}

}  // namespace support
