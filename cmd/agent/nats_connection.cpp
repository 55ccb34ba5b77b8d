#include "cmd/agent/nats_connection.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cmd/agent/ticker.h"
#include "internal/json/json_writer.h"
#include "internal/nkey/nkey.h"
#include "internal/sys/descriptor_shortage.h"
#include "internal/url/url.h"

namespace agent {
namespace {

constexpr std::string_view kClientName = "transcription-agent";

/// Signs the broker's nonce with the user seed `closure` points to.
natsStatus signNonce(char** /*customErrTxt*/, unsigned char** signature, int* signatureLength, const char* nonce,
                     void* closure) {
  return nats_Sign(static_cast<const std::string*>(closure)->c_str(), nonce, signature, signatureLength);
}

/// `text` as the inside of a JSON string. The client writes the user, the
/// password and the token into its handshake (a JSON object) as they are; the
/// broker decodes the escapes, so it sees the value as written and nothing in
/// it can end the string early.
std::string handshakeText(std::string_view text) {
  std::string quoted;
  json::appendJsonString(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

/// `text`, percent-decoded, as the user, the password or the token the
/// handshake reads from a server URL. The client copies the user information
/// of a URL into its handshake as it is: it splits it at the first ':' and
/// ends it at the last '@' of the host part, and decodes nothing. So every
/// ASCII character but a letter, a digit and "-._~" is written as a JSON
/// escape ("\u0022" for a quote): the broker decodes it to the value as
/// written, and nothing in it can split the user information, end the
/// string early or add a field.
std::string urlHandshakeText(std::string_view text) {
  std::string escaped;
  for (const char c : url::percentDecoded(text)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= 'A' && byte <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      escaped += c;
    } else {
      escaped += fmt::format("\\u{:04x}", byte);
    }
  }
  return escaped;
}

/// `server` as the client is given it: its user information, if any, written
/// as urlHandshakeText has it.
std::string handshakeServer(std::string_view server) {
  const auto span = url::userInfoSpan(server);
  if (!span) return std::string(server);
  const std::string_view info = server.substr(span->first, span->second - span->first);
  std::string rewritten(server.substr(0, span->first));
  if (const std::size_t colon = info.find(':'); colon != std::string_view::npos) {
    rewritten += urlHandshakeText(info.substr(0, colon));
    rewritten += ':';
    rewritten += urlHandshakeText(info.substr(colon + 1));
  } else {
    rewritten += urlHandshakeText(info);
  }
  rewritten += server.substr(span->second);
  return rewritten;
}

/// `text`, and why, when the process has no descriptor left: the client then
/// reports only that no server was available.
std::string withDescriptorShortage(std::string text) {
  if (const std::string shortage = sys::descriptorShortage(); !shortage.empty()) text += "; " + shortage;
  return text;
}

/// Sets every option of `settings`, the client signing with `nkeySeed`, which
/// must outlive the connection; the first failure ends it.
natsStatus applySettings(natsOptions* opts, const NatsSettings& settings, const std::string& nkeySeed) {
  std::vector<const char*> servers;
  servers.reserve(settings.servers.size());
  for (const std::string& server : settings.servers) servers.push_back(server.c_str());
  natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // The listed order is the operator's preference; the client would shuffle it.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK && !settings.name.empty()) s = natsOptions_SetName(opts, settings.name.c_str());
  if (s == NATS_OK && !settings.user.empty()) {
    s = natsOptions_SetUserInfo(opts, handshakeText(settings.user).c_str(), handshakeText(settings.password).c_str());
  }
  if (s == NATS_OK && !settings.token.empty()) s = natsOptions_SetToken(opts, handshakeText(settings.token).c_str());
  if (s == NATS_OK && !settings.credentialsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings.credentialsFile.c_str(), nullptr);
  }
  if (s == NATS_OK && !settings.nkeySeed.empty()) {
    const auto publicKey = nkey::userPublicKeyOfSeed(settings.nkeySeed);
    if (!publicKey) return NATS_INVALID_ARG;
    // The options keep the pointer, and the connection signs with it at
    // every reconnection.
    s = natsOptions_SetNKey(opts, publicKey->c_str(), &signNonce, const_cast<std::string*>(&nkeySeed));
  }
  if (s == NATS_OK && settings.secure) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !settings.caFile.empty())
    s = natsOptions_LoadCATrustedCertificates(opts, settings.caFile.c_str());
  if (s == NATS_OK && !settings.certFile.empty()) {
    s = natsOptions_LoadCertificatesChain(opts, settings.certFile.c_str(), settings.keyFile.c_str());
  }
  return s;
}

/// `text` with every secret, and every password written into a URL, masked.
std::string maskSecrets(std::string text, const NatsSettings& settings) {
  for (const std::string& secret : settings.secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      text.replace(at, secret.size(), url::kMaskedSecret);
    }
  }
  return text;
}

}  // namespace

/// The client runs a connection's callbacks on a thread of its own, and they
/// may run after natsConnection_Destroy has returned, the agent's own close
/// reported among them. So the client holds a reference of its own, on the
/// heap, dropped by the closed callback, the last one it runs for a
/// connection; and from the moment the agent starts closing the connection
/// (`silence`) no callback touches the logger, which may be gone by then.
struct ConnectionEvents {
  ConnectionEvents(logging::Logger& logger, const NatsSettings& settings) : logger(logger), settings(settings) {}

  /// Notes the server `nc` is connected to, when it is.
  void noteServer(natsConnection* nc) {
    char url[512] = "";
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK || url[0] == '\0') return;
    const std::string shown = maskSecrets(url::maskCredentials(url), settings);
    const std::lock_guard lock(mutex);
    server = shown;
  }

  /// Writes `msg` with the server, unless the agent closes the connection.
  void report(logging::Level level, std::string_view msg) {
    const std::lock_guard lock(mutex);
    if (silenced) return;
    logger.log(level, msg, {{"server", server}});
  }

  void silence() {
    const std::lock_guard lock(mutex);
    silenced = true;
  }

  logging::Logger& logger;
  const NatsSettings settings;  ///< for the secrets to mask
  std::mutex mutex;
  bool silenced = false;
  std::string server;  ///< the one connected to last, masked
};

namespace {

/// The client's own reference to a connection's events: the closure of its
/// callbacks.
using EventsRef = std::shared_ptr<ConnectionEvents>;

void onDisconnected(natsConnection* /*nc*/, void* closure) {
  // The client no longer names the server once the connection is down: the
  // last one noted is the one lost.
  (*static_cast<EventsRef*>(closure))->report(logging::Level::Warn, "Disconnected from NATS");
}

void onReconnected(natsConnection* nc, void* closure) {
  auto& events = **static_cast<EventsRef*>(closure);
  events.noteServer(nc);
  events.report(logging::Level::Info, "Reconnected to NATS");
}

void onClosed(natsConnection* /*nc*/, void* closure) { delete static_cast<EventsRef*>(closure); }

/// Sets the three callbacks with `closure`.
natsStatus setEventCallbacks(natsOptions* opts, EventsRef* closure) {
  natsStatus s = natsOptions_SetDisconnectedCB(opts, &onDisconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &onReconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &onClosed, closure);
  return s;
}

}  // namespace

sys::Result<NatsConnection> openNatsConnection(const NatsSettings& settings, logging::Logger* eventLog) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // The agent may change its settings while the connection lives.
  auto nkeySeed = std::make_shared<const std::string>(settings.nkeySeed);
  if (s == NATS_OK) s = applySettings(opts, settings, *nkeySeed);
  std::shared_ptr<ConnectionEvents> events;
  // The client's reference; its own once a connection exists, which its
  // closed callback then drops. A connect that fails runs no callback.
  std::unique_ptr<EventsRef> clientRef;
  if (s == NATS_OK && eventLog != nullptr) {
    events = std::make_shared<ConnectionEvents>(*eventLog, settings);
    if (!settings.servers.empty())
      events->server = maskSecrets(url::maskCredentials(settings.servers.front()), settings);
    clientRef = std::make_unique<EventsRef>(events);
    s = setEventCallbacks(opts, clientRef.get());
  }
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return sys::fail(maskSecrets(natsErrorText(s), settings));
  if (events) {
    (void)clientRef.release();
    events->noteServer(nc);
  }
  return NatsConnection(nc, NatsConnectionCloser{.events = std::move(events), .nkeySeed = std::move(nkeySeed)});
}

std::string natsClientName(std::string_view sttUser) {
  if (sttUser.empty()) return std::string(kClientName);
  std::string name = fmt::format("{} {}", kClientName, sttUser);
  for (char& c : name) {
    if (c < ' ' || c > '~' || c == '"' || c == '\\') c = '?';
  }
  return name;
}

NatsSettings natsSettings(const config::NatsConfig& cfg, std::string_view sttUser) {
  NatsSettings settings;
  auto addServer = [&settings](const std::string& server) {
    settings.servers.push_back(handshakeServer(server));
    // The secret as written, as the broker reads it, and as the client is
    // given it: any of them may come back in an error of the client.
    const std::string secret = url::secret(server);
    settings.secrets.push_back(secret);
    settings.secrets.push_back(url::percentDecoded(secret));
    settings.secrets.push_back(url::secret(settings.servers.back()));
  };
  if (cfg.Servers.empty()) addServer(fmt::format("nats://{}:{}", cfg.Host, cfg.Port));
  for (const std::string& server : cfg.Servers) addServer(server);
  settings.name = natsClientName(sttUser);
  settings.user = cfg.User;
  settings.password = cfg.Password;
  settings.token = cfg.Token;
  settings.credentialsFile = cfg.CredentialsFile;
  settings.nkeySeed = cfg.NKeySeed;
  settings.caFile = cfg.TLS.CAFile;
  settings.certFile = cfg.TLS.CertFile;
  settings.keyFile = cfg.TLS.KeyFile;
  settings.secure = !cfg.TLS.CAFile.empty() || !cfg.TLS.CertFile.empty() || !cfg.TLS.KeyFile.empty();
  for (const std::string& server : cfg.Servers) {
    if (server.starts_with("tls://")) settings.secure = true;
  }
  settings.secrets.push_back(cfg.Password);
  settings.secrets.push_back(cfg.Token);
  settings.secrets.push_back(cfg.NKeySeed);
  return settings;
}

std::string natsServersForLog(const config::NatsConfig& cfg) {
  if (cfg.Servers.empty()) return fmt::format("{}:{}", natsHostForLog(cfg.Host), cfg.Port);
  std::string text;
  for (const std::string& server : cfg.Servers) {
    if (!text.empty()) text += ", ";
    text += url::maskCredentials(server);
  }
  return text;
}

std::string natsHostForLog(std::string_view host) {
  // The host is read as the authority of the URL the agent connects to.
  constexpr std::string_view scheme = "nats://";
  return url::maskCredentials(fmt::format("{}{}", scheme, host)).substr(scheme.size());
}

void NatsConnectionCloser::operator()(natsConnection* nc) const {
  if (events) events->silence();
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
}

std::string natsErrorText(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail == nullptr || *detail == '\0' || last != status) return natsStatus_GetText(status);
  // The client puts its source location in front, as in "(conn.c:2088): No
  // server available for connection"; an operator needs only the text.
  std::string_view text(detail);
  if (text.starts_with('(')) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return std::string(text);
}

std::expected<NatsConnection, Stopped> connectNats(logging::Logger& logger, StopQueue& sig,
                                                   const NatsSettings& settings, std::chrono::nanoseconds retryPeriod,
                                                   const std::function<void()>& afterAttempt,
                                                   const std::function<void()>& reload) {
  Ticker retry(retryPeriod);
  if (!retry.error().empty()) logger.error(retry.error());
  for (;;) {
    auto nc = openNatsConnection(settings, &logger);
    if (nc) return std::move(*nc);
    logger.error(withDescriptorShortage(nc.error().text));
    if (afterAttempt) afterAttempt();
    for (Wake wake = waitForTickOrStop(retry, sig); wake != Wake::Tick; wake = waitForTickOrStop(retry, sig)) {
      if (wake == Wake::Stop) return std::unexpected(Stopped{});
      if (wake == Wake::Reload && reload) reload();
    }
  }
}

BrokerConnection::BrokerConnection(logging::Logger& logger, NatsSettings settings, metrics::Gauge& connected,
                                   std::function<void()> afterAttempt)
    : logger_(logger), settings_(std::move(settings)), connected_(connected), afterAttempt_(std::move(afterAttempt)) {}

BrokerConnection::~BrokerConnection() {
  if (!nc_) return;
  logger_.info("Closing NATS connection");
  nc_.reset();
}

std::expected<void, Stopped> BrokerConnection::open(StopQueue& sig) {
  auto nc = connectNats(logger_, sig, settings_, kConnectRetryPeriod, afterAttempt_, reload_);
  if (!nc) return std::unexpected(nc.error());
  logger_.info("Connected to NATS");
  nc_ = std::move(*nc);
  connected_.set(1);
  return {};
}

BrokerConnection::Renewal BrokerConnection::reopenIfClosed(StopQueue& sig) {
  if (natsConnection_Status(nc_.get()) != NATS_CONN_STATUS_CLOSED) return Renewal::Kept;
  logger_.error("NATS connection closed, connecting again");
  connected_.set(0);
  auto fresh = connectNats(logger_, sig, settings_, kConnectRetryPeriod, afterAttempt_, reload_);
  if (!fresh) return Renewal::Stopped;
  logger_.info("Connected to NATS");
  nc_ = std::move(*fresh);
  return Renewal::Renewed;
}

void BrokerConnection::refreshGauge() {
  connected_.set(natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED ? 1 : 0);
}

}  // namespace agent
