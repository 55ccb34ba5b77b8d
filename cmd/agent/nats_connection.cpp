#include "cmd/agent/nats_connection.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "cmd/agent/ticker.h"
#include "internal/nkey/nkey.h"
#include "internal/url/url.h"

namespace agent {
namespace {

constexpr std::string_view kClientName = "transcription-agent";

/// Signs the broker's nonce with the user seed `closure` points to.
natsStatus signNonce(char** /*customErrTxt*/, unsigned char** signature, int* signatureLength, const char* nonce,
                     void* closure) {
  return nats_Sign(static_cast<const std::string*>(closure)->c_str(), nonce, signature, signatureLength);
}

/// The public key of a user seed, as the broker knows the user.
std::optional<std::string> nkeyPublicKey(const std::string& seedText) {
  const auto seed = nkey::decodeUserSeed(seedText);
  if (!seed) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), &EVP_PKEY_free);
  nkey::RawKey publicKey{};
  std::size_t length = publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    return std::nullopt;
  }
  return nkey::encodeUserPublicKey(publicKey);
}

/// Sets every option of `settings`; the first failure ends it.
natsStatus applySettings(natsOptions* opts, const NatsSettings& settings) {
  std::vector<const char*> servers;
  servers.reserve(settings.servers.size());
  for (const std::string& server : settings.servers) servers.push_back(server.c_str());
  natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // The listed order is the operator's preference; the client would shuffle it.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK && !settings.name.empty()) s = natsOptions_SetName(opts, settings.name.c_str());
  if (s == NATS_OK && !settings.user.empty()) {
    s = natsOptions_SetUserInfo(opts, settings.user.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK && !settings.token.empty()) s = natsOptions_SetToken(opts, settings.token.c_str());
  if (s == NATS_OK && !settings.credentialsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings.credentialsFile.c_str(), nullptr);
  }
  if (s == NATS_OK && !settings.nkeySeed.empty()) {
    const auto publicKey = nkeyPublicKey(settings.nkeySeed);
    if (!publicKey) return NATS_INVALID_ARG;
    // The options keep the pointer: `settings` outlives the connection.
    s = natsOptions_SetNKey(opts, publicKey->c_str(), &signNonce, const_cast<std::string*>(&settings.nkeySeed));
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

sys::Result<NatsConnection> attemptConnect(const NatsSettings& settings) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = applySettings(opts, settings);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return sys::fail(maskSecrets(natsErrorText(s), settings));
  return NatsConnection(nc);
}

}  // namespace

std::string natsClientName(std::string_view sttUser) {
  if (sttUser.empty()) return std::string(kClientName);
  return fmt::format("{} {}", kClientName, sttUser);
}

NatsSettings natsSettings(const config::NatsConfig& cfg, std::string_view sttUser) {
  NatsSettings settings;
  if (cfg.Servers.empty()) {
    settings.servers.push_back(fmt::format("nats://{}:{}", cfg.Host, cfg.Port));
  } else {
    settings.servers = cfg.Servers;
  }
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
    settings.secrets.push_back(url::secret(server));
  }
  settings.secrets.push_back(cfg.Password);
  settings.secrets.push_back(cfg.Token);
  settings.secrets.push_back(cfg.NKeySeed);
  return settings;
}

std::string natsServersForLog(const config::NatsConfig& cfg) {
  if (cfg.Servers.empty()) return fmt::format("{}:{}", cfg.Host, cfg.Port);
  std::string text;
  for (const std::string& server : cfg.Servers) {
    if (!text.empty()) text += ", ";
    text += url::maskCredentials(server);
  }
  return text;
}

void NatsConnectionCloser::operator()(natsConnection* nc) const {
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

sys::Result<NatsConnection> connectNats(logging::Logger& logger, StopQueue& sig, const std::string& url,
                                        std::chrono::nanoseconds retryPeriod) {
  NatsSettings settings;
  settings.servers.push_back(url);
  return connectNats(logger, sig, settings, retryPeriod);
}

sys::Result<NatsConnection> connectNatsOnce(const NatsSettings& settings) { return attemptConnect(settings); }

sys::Result<NatsConnection> connectNats(logging::Logger& logger, StopQueue& sig, const NatsSettings& settings,
                                        std::chrono::nanoseconds retryPeriod,
                                        const std::function<void()>& afterAttempt) {
  Ticker retry(retryPeriod);
  for (;;) {
    auto nc = attemptConnect(settings);
    if (nc) return nc;
    logger.error(nc.error().text);
    if (afterAttempt) afterAttempt();
    if (waitForTickOrStop(retry, sig) == Wake::Stop) return sys::fail(std::string(kInterrupted));
  }
}

}  // namespace agent
