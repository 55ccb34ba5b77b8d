#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/signals.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"
#include "internal/sys/error.h"

namespace agent {

/// What one connection's callbacks share with the agent: the log they write
/// to and whether the agent is closing the connection itself (nats_connection.cpp).
struct ConnectionEvents;

/// Closes and frees a broker connection. With `events`, the callbacks are
/// silenced first: the agent's own close is no loss of the broker.
struct NatsConnectionCloser {
  std::shared_ptr<ConnectionEvents> events;
  /// The NKey seed the client signs with at every reconnection: the
  /// connection's own, kept while it lives.
  std::shared_ptr<const std::string> nkeySeed;
  void operator()(natsConnection* nc) const;
};
using NatsConnection = std::unique_ptr<natsConnection, NatsConnectionCloser>;

/// The ERROR record of a start cut short by a stop signal.
inline constexpr std::string_view kInterrupted = "interrupt";

/// The pace of the first connection's attempts.
inline constexpr std::chrono::seconds kConnectRetryPeriod{2};

/// A connection attempt loop ended by a stop signal.
struct Stopped {};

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
/// when there is one. The client writes the name into its handshake as it is,
/// so every byte that is not printable ASCII, and `"` and `\`, becomes '?'.
std::string natsClientName(std::string_view sttUser);

/// The settings for `cfg`: its server list, else "nats://<Host>:<Port>".
NatsSettings natsSettings(const config::NatsConfig& cfg, std::string_view sttUser);

/// Where the agent connects, as the record "Connecting to NATS on ..." shows
/// it: "<Host>:<Port>" (a password in the host masked), or the configured servers joined by ", " with the
/// passwords in them masked.
std::string natsServersForLog(const config::NatsConfig& cfg);

/// `nats.host` fit to be shown: a password or token written into it
/// ("user:pass@host", "token@host") masked.
std::string natsHostForLog(std::string_view host);

/// One connection attempt with `settings`. Secrets in the error text are
/// masked. With `eventLog`, the connection's loss (WARN "Disconnected from
/// NATS") and return (INFO "Reconnected to NATS") are written there, each
/// with the `server`, its credentials masked, until the agent closes the
/// connection; `eventLog` must outlive that close.
sys::Result<NatsConnection> openNatsConnection(const NatsSettings& settings, logging::Logger* eventLog = nullptr);

/// Opens the connection with `settings`: an attempt at once, then one on every
/// tick of a `retryPeriod` timer, one ERROR record per failed attempt, until
/// one succeeds or a stop signal is taken from `sig`. `afterAttempt`, when
/// given, runs after each failed attempt; `reload`, when given, runs while it
/// waits whenever `sig` holds a request to read the credential files again,
/// and may change `settings` for the next attempt. The connection reconnects on its
/// own, without limit, once it is open; its losses and returns are logged
/// (see openNatsConnection).
std::expected<NatsConnection, Stopped> connectNats(logging::Logger& logger, StopQueue& sig,
                                                   const NatsSettings& settings,
                                                   std::chrono::nanoseconds retryPeriod = kConnectRetryPeriod,
                                                   const std::function<void()>& afterAttempt = {},
                                                   const std::function<void()>& reload = {});

/// The agent's one connection to the broker. It is opened with retries,
/// opened again when the client has given it up for good, announced and
/// closed once on the way out, and its state is kept in a gauge.
class BrokerConnection {
 public:
  /// Nothing is opened yet. `connected` is set to 1 while the connection is
  /// up and 0 otherwise; `afterAttempt` runs after each failed attempt.
  BrokerConnection(logging::Logger& logger, NatsSettings settings, metrics::Gauge& connected,
                   std::function<void()> afterAttempt = {});
  /// "Closing NATS connection" and the close, when a connection was opened.
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  /// Opens the first connection ("Connected to NATS"), or gives up at a stop.
  std::expected<void, Stopped> open(StopQueue& sig);

  /// What reopenIfClosed came to.
  enum class Renewal : std::uint8_t { Kept, Renewed, Stopped };
  /// The client reconnects on its own without limit, but it still gives a
  /// connection up for good on some errors (an authorization failure, say);
  /// then every request would fail for ever. Such a connection is replaced by
  /// a new one, opened as at start; a stop meanwhile gives `Stopped`.
  Renewal reopenIfClosed(StopQueue& sig);

  /// The settings of every connection opened from now on; the one open now
  /// keeps its own.
  void setSettings(NatsSettings settings) { settings_ = std::move(settings); }
  /// What runs while an attempt waits and a request to read the credential
  /// files again comes (see connectNats).
  void setReload(std::function<void()> reload) { reload_ = std::move(reload); }

  /// Sets the gauge from the connection's present state.
  void refreshGauge();

  natsConnection* get() const { return nc_.get(); }

 private:
  logging::Logger& logger_;
  NatsSettings settings_;
  metrics::Gauge& connected_;
  std::function<void()> afterAttempt_;
  std::function<void()> reload_;
  NatsConnection nc_;
};

/// The NATS client's text for a failed call: its last error detail when it
/// has one, otherwise the status text.
std::string natsErrorText(natsStatus status);

}  // namespace agent
