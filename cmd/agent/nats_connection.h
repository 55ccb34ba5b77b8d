#pragma once

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/agent/signals.h"
#include "internal/sys/error.h"
#include "internal/log/logger.h"

namespace agent {

/// Closes and frees a broker connection.
struct NatsConnectionCloser {
  void operator()(natsConnection* nc) const;
};
using NatsConnection = std::unique_ptr<natsConnection, NatsConnectionCloser>;

/// The error text of a connection attempt cut short by a stop signal.
inline constexpr std::string_view kInterrupted = "interrupt";

/// The pace of the first connection's attempts.
inline constexpr std::chrono::seconds kConnectRetryPeriod{2};

/// Opens the connection to `url`: an attempt at once, then one on every tick
/// of a `retryPeriod` timer, one ERROR record per failed attempt. Fails with
/// `kInterrupted` when a stop signal is taken from `sig` first. The connection
/// reconnects on its own, without limit, once it is open. `afterAttempt`,
/// when set, is called after each failed attempt (the watchdog's ping).
sys::Result<NatsConnection> connectNats(logging::Logger& logger, StopQueue& sig, const std::string& url,
                                           std::chrono::nanoseconds retryPeriod = kConnectRetryPeriod,
                                           const std::function<void()>& afterAttempt = {});

/// One connection attempt to `url`, made as connectNats makes each of its own.
sys::Result<NatsConnection> connectNatsOnce(const std::string& url);

/// The NATS client's text for a failed call: its last error detail when it
/// has one, otherwise the status text.
std::string natsErrorText(natsStatus status);

}  // namespace agent
