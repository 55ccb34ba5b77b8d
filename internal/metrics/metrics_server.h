#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/metrics/metrics.h"
#include "internal/sys/error.h"
#include "internal/sys/unique_fd.h"

namespace metrics {

/// Bounds that keep a slow or hostile scraper from holding the server.
struct ServerLimits {
  /// Request line and headers together; a longer request is answered 431.
  std::size_t maxRequestBytes = std::size_t{8} * 1024;
  /// From accept to close, whatever the peer does; a connection still open
  /// then is reset.
  std::chrono::milliseconds connectionTimeout{5000};
  /// Connections held at once. Every waiting connection is still accepted:
  /// at the bound, the oldest one that is owed no bytes (its request not yet
  /// whole, or its answer sent) is reset to make room, so idle clients can
  /// never keep a new one waiting.
  std::size_t maxConnections = 128;
};

/// What the server answers with. Both are called on the server's thread, so
/// they may only read what another thread writes atomically.
struct ServerHandlers {
  /// The body of GET /metrics.
  std::function<std::string()> metrics;
  /// The verdict of GET /readyz and its older name /healthz: 200 when ok,
  /// else 503, with its text.
  std::function<Health()> health;
  /// The verdict of GET /livez, answered likewise; without it, /livez is not found.
  std::function<Health()> live;
};

/// Opens a listening TCP socket on `address`, written `host:port`, or
/// `[host]:port` for an IPv6 address; an empty host listens on every
/// interface, port 0 on a free port. The host may be a name. Errors read
/// "listen on ADDRESS: REASON", e.g. "listen on 127.0.0.1:80: permission denied".
sys::Result<sys::UniqueFd> bindListener(std::string_view address);

/// Whether `address` has the form bindListener takes, judged without
/// resolving a name or binding anything. Fails as bindListener fails on it:
/// "listen on ADDRESS: expected host:port, ..." or "...: port P is out of range
/// (0 to 65535)".
sys::Result<void> checkListenAddress(std::string_view address);

/// The port a listening socket is bound to, or 0 when it cannot be read.
int boundPort(int listener);

/// A small HTTP/1.1 server on a thread of its own: GET (or HEAD) /metrics,
/// /livez, /readyz and /healthz, 404 for any other path, 405 for any other method, one request
/// per connection (Connection: close). It never blocks on a peer: sockets are
/// non-blocking, served together by one poll() loop, each connection with its
/// own state and deadline (`ServerLimits::connectionTimeout`); a request is
/// answered as soon as it is whole, whatever the others do.
class MetricsServer {
 public:
  /// Serves `listener` (from bindListener) until the server goes. Fails only
  /// when the thread or its wake-up descriptor cannot be made.
  static sys::Result<std::unique_ptr<MetricsServer>> start(sys::UniqueFd listener, ServerHandlers handlers,
                                                           ServerLimits limits = {});
  /// Stops the thread and closes the listener and every open connection.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return boundPort(listener_.get()); }

 private:
  MetricsServer(sys::UniqueFd listener, sys::UniqueFd wake, ServerHandlers handlers, ServerLimits limits);
  void serve();

  sys::UniqueFd listener_;
  sys::UniqueFd wake_;
  ServerHandlers handlers_;
  ServerLimits limits_;
  std::thread thread_;
};

}  // namespace metrics
