#include "internal/config/config_rules.h"

#include <fmt/format.h>

#include <string_view>

#include "internal/url/url.h"

namespace config {
namespace {

bool hasBrokerScheme(std::string_view url) {
  for (std::string_view scheme : {"nats://", "tls://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

void checkClientCertificate(std::vector<std::string>& errors, std::string_view section, const std::string& cert,
                            const std::string& key) {
  if (!cert.empty() && key.empty()) {
    errors.push_back(fmt::format("{0}.cert_file is given without {0}.key_file", section));
  } else if (cert.empty() && !key.empty()) {
    errors.push_back(fmt::format("{0}.key_file is given without {0}.cert_file", section));
  }
}

}  // namespace

std::vector<std::string> checkKeyRules(const Config& cfg) {
  std::vector<std::string> errors;
  const NatsConfig& nats = cfg.Nats;
  bool urlCredentials = false;
  for (const std::string& server : nats.Servers) {
    if (!hasBrokerScheme(server)) {
      errors.push_back(
          fmt::format("nats.servers entry \"{}\" is not a nats:// or tls:// URL", url::maskCredentials(server)));
    } else if (url::hasCredentials(server)) {
      urlCredentials = true;
    }
  }

  std::vector<std::string_view> methods;
  if (!nats.User.empty()) methods.push_back("nats.user");
  if (urlCredentials) methods.push_back("credentials in nats.servers");
  const bool tokenInline = !nats.Token.empty();
  if (tokenInline && !nats.TokenFile.empty()) errors.push_back("nats.token and nats.token_file are both given");
  if (tokenInline || !nats.TokenFile.empty()) methods.push_back(tokenInline ? "nats.token" : "nats.token_file");
  if (!nats.CredentialsFile.empty()) methods.push_back("nats.credentials_file");
  if (!nats.NKeySeedFile.empty()) methods.push_back("nats.nkey_seed_file");
  if (methods.size() > 1) {
    std::string names;
    for (std::string_view name : methods) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    errors.push_back(fmt::format("only one way of authenticating to NATS may be given: {}", names));
  }

  const bool passwordInline = !nats.Password.empty();
  if (passwordInline && !nats.PasswordFile.empty()) {
    errors.push_back("nats.password and nats.password_file are both given");
  } else if ((passwordInline || !nats.PasswordFile.empty()) && nats.User.empty()) {
    errors.push_back(
        fmt::format("{} is given without nats.user", passwordInline ? "nats.password" : "nats.password_file"));
  }
  checkClientCertificate(errors, "nats.tls", nats.TLS.CertFile, nats.TLS.KeyFile);
  checkClientCertificate(errors, "stt_service", cfg.STTService.CertFile, cfg.STTService.KeyFile);
  return errors;
}

}  // namespace config
