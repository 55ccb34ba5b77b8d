#include "internal/metrics/metrics_server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/sys/errno_text.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// After the answer, what the peer still sends is read and dropped, up to
/// this much, so that closing does not reset the connection under an answer
/// the peer has not read yet.
constexpr std::size_t kMaxDrainBytes = std::size_t{64} * 1024;
/// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = 100ms;
/// Connections wait here only until the next turn of the loop, which accepts
/// every one of them.
constexpr int kListenBacklog = 128;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct HostPort {
  std::string host;  // empty: every interface
  std::string port;
};

constexpr std::string_view kAddressShape = "expected host:port, or [host]:port for an IPv6 address";

/// The host and port of `address`, or why it has none.
std::expected<HostPort, std::string> splitHostPort(std::string_view address) {
  const auto malformed = std::unexpected(std::string(kAddressShape));
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return malformed;
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (host.empty()) return malformed;
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return malformed;
    host = address.substr(0, colon);
    rest = address.substr(colon);
    // An IPv6 address without brackets cannot be told from its port.
    if (host.find(':') != std::string_view::npos) return malformed;
  }
  if (!rest.starts_with(':')) return malformed;
  const std::string_view port = rest.substr(1);
  if (port.empty()) return malformed;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return malformed;
    if (value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::unexpected(fmt::format("port {} is out of range (0 to 65535)", port));
  return HostPort{std::string(host), std::string(port)};
}

std::string statusLine(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 431:
      return "431 Request Header Fields Too Large";
    case 503:
      return "503 Service Unavailable";
    default:
      return "500 Internal Server Error";
  }
}

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

std::string response(int status, std::string_view contentType, std::string_view body, bool withBody,
                     std::string_view extraHeaders = "") {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}Connection: "
      "close\r\n\r\n",
      statusLine(status), contentType, body.size(), extraHeaders);
  if (withBody) out += body;
  return out;
}

/// Where the header block of `request` ends (just past its empty line), or
/// npos while it has not ended. Bare line feeds count as line ends too.
std::size_t headerEnd(std::string_view request, std::size_t from) {
  for (std::size_t i = request.find('\n', from); i != std::string_view::npos; i = request.find('\n', i + 1)) {
    if (i + 1 < request.size() && request[i + 1] == '\n') return i + 2;
    if (i + 2 < request.size() && request[i + 1] == '\r' && request[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

/// The answer to one complete request head.
std::string answer(std::string_view head, const ServerHandlers& handlers) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return response(400, kPlainText, "bad request\n", true);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.") || version.size() != 8) {
    return response(400, kPlainText, "bad request\n", true);
  }
  const std::string_view path = target.substr(0, target.find('?'));
  const bool isHead = method == "HEAD";
  const bool get = method == "GET" || isHead;
  try {
    if (path == "/metrics") {
      if (!get) return response(405, kPlainText, "method not allowed\n", true, "Allow: GET, HEAD\r\n");
      return response(200, kExposition, handlers.metrics(), !isHead);
    }
    const std::function<Health()>* verdict = nullptr;
    if (path == "/healthz" || path == "/readyz") verdict = &handlers.health;
    if (path == "/livez" && handlers.live) verdict = &handlers.live;
    if (verdict != nullptr) {
      if (!get) return response(405, kPlainText, "method not allowed\n", true, "Allow: GET, HEAD\r\n");
      const Health health = (*verdict)();
      return response(health.ok ? 200 : 503, kPlainText, health.text + "\n", !isHead);
    }
  } catch (const std::exception&) {
    return response(500, kPlainText, "internal error\n", true);
  }
  return response(404, kPlainText, "not found\n", !isHead);
}

enum class Phase { Reading, Writing, Draining };

struct Connection {
  sys::UniqueFd fd;
  Clock::time_point deadline;
  Phase phase = Phase::Reading;
  std::string request;
  std::string reply;
  std::size_t sent = 0;
  std::size_t drained = 0;
  bool done = false;
};

/// Ends a connection that ran out of time with a reset: the kernel drops
/// whatever it still holds for a peer that stopped reading.
void reset(Connection& c) {
  linger abort{1, 0};
  (void)::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  c.done = true;
}

void drain(Connection& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.done = true;
      return;
    }
    c.drained += static_cast<std::size_t>(n);
    if (c.drained > kMaxDrainBytes) {
      c.done = true;
      return;
    }
  }
}

void write(Connection& c) {
  while (c.sent < c.reply.size()) {
    const ssize_t n = ::send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      c.done = true;
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  std::string().swap(c.reply);
  (void)::shutdown(c.fd.get(), SHUT_WR);
  c.phase = Phase::Draining;
  drain(c);
}

void read(Connection& c, const ServerHandlers& handlers, const ServerLimits& limits) {
  char buf[4096];
  for (;;) {
    // Never hold more than one byte past the limit.
    const std::size_t room = std::min(sizeof buf, limits.maxRequestBytes + 1 - c.request.size());
    const ssize_t n = ::recv(c.fd.get(), buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.done = true;  // the peer left, or broke the connection, before its request was whole
      return;
    }
    const std::size_t from = c.request.size() >= 2 ? c.request.size() - 2 : 0;
    c.request.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = headerEnd(c.request, from);
    if (end != std::string::npos && end <= limits.maxRequestBytes) {
      c.reply = answer(std::string_view(c.request).substr(0, end), handlers);
    } else if (c.request.size() > limits.maxRequestBytes) {
      c.reply = response(431, kPlainText, "request header fields too large\n", true);
    } else {
      continue;
    }
    std::string().swap(c.request);
    c.phase = Phase::Writing;
    write(c);
    return;
  }
}

/// Makes room for one more connection in `connections` (in the order they
/// were accepted): the oldest one owed no bytes, its request not yet whole or
/// its answer sent, is reset; only when every one is being answered, the
/// oldest of those.
void dropOldestIdle(std::vector<Connection>& connections) {
  if (connections.empty()) return;
  auto victim = std::find_if(connections.begin(), connections.end(),
                             [](const Connection& c) { return c.phase != Phase::Writing; });
  if (victim == connections.end()) victim = connections.begin();
  reset(*victim);
  connections.erase(victim);
}

}  // namespace

sys::Result<sys::UniqueFd> bindListener(std::string_view address) {
  const auto failure = [&](std::string_view reason) {
    return sys::fail(fmt::format("listen on {}: {}", address, reason));
  };
  const auto split = splitHostPort(address);
  if (!split) return failure(split.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai =
      ::getaddrinfo(split->host.empty() ? nullptr : split->host.c_str(), split->port.c_str(), &hints, &found);
  if (gai != 0) return failure(gai == EAI_SYSTEM ? sys::lowerErrnoText(errno) : lowerFirst(::gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  int lastError = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sys::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    // A restarted agent can bind again while its old connections linger in TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
      lastError = errno;
      continue;
    }
    return fd;
  }
  return failure(sys::lowerErrnoText(lastError));
}

sys::Result<void> checkListenAddress(std::string_view address) {
  if (const auto split = splitHostPort(address); !split) {
    return sys::fail(fmt::format("listen on {}: {}", address, split.error()));
  }
  return {};
}

int boundPort(int listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

MetricsServer::MetricsServer(sys::UniqueFd listener, sys::UniqueFd wake, ServerHandlers handlers, ServerLimits limits)
    : listener_(std::move(listener)), wake_(std::move(wake)), handlers_(std::move(handlers)), limits_(limits) {}

sys::Result<std::unique_ptr<MetricsServer>> MetricsServer::start(sys::UniqueFd listener, ServerHandlers handlers,
                                                                 ServerLimits limits) {
  sys::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return sys::fail(fmt::format("metrics server: eventfd: {}", sys::lowerErrnoText(errno)));
  std::unique_ptr<MetricsServer> server(
      new MetricsServer(std::move(listener), std::move(wake), std::move(handlers), limits));
  // The thread takes no signals at all: it starts with every signal blocked,
  // whatever the caller's mask is at this moment.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::optional<std::string> error;
  try {
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
  } catch (const std::system_error& e) {
    error = fmt::format("metrics server: start thread: {}", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error) return sys::fail(*error);
  return server;
}

MetricsServer::~MetricsServer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot block or fall short unless the counter is
    // near overflow, which one write per server never brings it to.
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void MetricsServer::serve() {
  pthread_setname_np(pthread_self(), "metrics");
  // Each connection carries its own state (what it has read, what it still
  // has to send) and its own deadline; one poll() waits on all of them and on
  // the listener, so a request is answered the moment it is whole, whatever
  // any other client does or does not send.
  std::vector<Connection> connections;  // in the order accepted
  std::vector<pollfd> fds;
  Clock::time_point acceptPausedUntil{};
  const std::size_t bound = std::max<std::size_t>(limits_.maxConnections, 1);
  for (;;) {
    const auto now = Clock::now();
    const bool accepting = now >= acceptPausedUntil;
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    std::optional<Clock::time_point> wakeAt;
    if (!accepting) wakeAt = acceptPausedUntil;
    for (const auto& c : connections) {
      fds.push_back({c.fd.get(), static_cast<short>(c.phase == Phase::Writing ? POLLOUT : POLLIN), 0});
      if (!wakeAt || c.deadline < *wakeAt) wakeAt = c.deadline;
    }
    int timeoutMs = -1;
    if (wakeAt) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return;  // EFAULT, EINVAL or ENOMEM: nothing sensible to go on with
    }
    if (fds[0].revents != 0) return;

    const auto after = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      if (fds[i + 2].revents != 0) {
        switch (c.phase) {
          case Phase::Reading:
            read(c, handlers_, limits_);
            break;
          case Phase::Writing:
            write(c);
            break;
          case Phase::Draining:
            drain(c);
            break;
        }
      }
      if (!c.done && after >= c.deadline) reset(c);
    }
    std::erase_if(connections, [](const Connection& c) { return c.done; });

    if (fds[1].revents == 0) continue;
    // Every waiting connection is taken, at most a bound's worth a turn so
    // that a flood of them cannot keep the loop from the others; at the bound
    // the oldest idle one goes.
    for (std::size_t taken = 0; taken < bound; ++taken) {
      sys::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd) {
        if (connections.size() >= bound) dropOldestIdle(connections);
        connections.push_back({.fd = std::move(fd), .deadline = after + limits_.connectionTimeout});
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: the pending connection stays queued and
      // would wake every poll at once; pause instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntil = after + kAcceptPause;
      }
      break;
    }
  }
}

}  // namespace metrics
