#pragma once

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/signals.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/sys/error.h"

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

/// How the broker is reached and who the agent is there.
struct NatsSettings {
  /// Tried in this order on every attempt.
  std::vector<std::string> servers;
  /// The client name the broker's monitoring shows.
  std::string name;
  std::string user;  ///< sent with `password` (possibly empty) when set
  std::string password;
  std::string token;
  std::string credentialsFile;
  std::string nkeySeed;  ///< a user seed, checked; the nonce is signed with it
  bool secure = false;   ///< TLS to every server, the server certificate always verified
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  /// Texts never to be shown: replaced by "xxxxx" in every error text.
  std::vector<std::string> secrets;
};

/// The client name: "transcription-agent", then a space and the STT user name
/// when there is one.
std::string natsClientName(std::string_view sttUser);

/// The settings for `cfg`: its server list, else "nats://<Host>:<Port>".
NatsSettings natsSettings(const config::NatsConfig& cfg, std::string_view sttUser);

/// Where the agent connects, as the record "Connecting to NATS on ..." shows
/// it: "<Host>:<Port>", or the configured servers joined by ", " with the
/// passwords in them masked.
std::string natsServersForLog(const config::NatsConfig& cfg);

/// Opens the connection with `settings`: each server in turn, then the same
/// rounds as `connectNats` with a URL. Secrets in the error texts are masked.
/// `afterAttempt`, when given, runs after each failed attempt.
sys::Result<NatsConnection> connectNats(logging::Logger& logger, StopQueue& sig, const NatsSettings& settings,
                                        std::chrono::nanoseconds retryPeriod = kConnectRetryPeriod,
                                        const std::function<void()>& afterAttempt = {});

/// One connection attempt with `settings`, made as connectNats makes each of
/// its own.
sys::Result<NatsConnection> connectNatsOnce(const NatsSettings& settings);

/// Opens the connection to `url`: an attempt at once, then one on every tick
/// of a `retryPeriod` timer, one ERROR record per failed attempt. Fails with
/// `kInterrupted` when a stop signal is taken from `sig` first. The connection
/// reconnects on its own, without limit, once it is open.
sys::Result<NatsConnection> connectNats(logging::Logger& logger, StopQueue& sig, const std::string& url,
                                        std::chrono::nanoseconds retryPeriod = kConnectRetryPeriod);

/// The NATS client's text for a failed call: its last error detail when it
/// has one, otherwise the status text.
std::string natsErrorText(natsStatus status);

}  // namespace agent
