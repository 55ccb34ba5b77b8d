#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/log/logger.h"

namespace config {

/// The NATS broker the core is reached through.
struct NatsConfig {
  std::string Host;       ///< inserted unchanged into "nats://%s:%d"
  std::int32_t Port = 0;
};

/// The STT service and the user the agent acts for there.
struct STTServiceConfig {
  std::string Host;      ///< base URL, scheme included; endpoint paths are appended as text
  std::string Username;  ///< sent in X-User on every request
};

struct Config {
  NatsConfig Nats;
  STTServiceConfig STTService;
};

/// Finds the configuration file (`cfgPath`, then config.local.yml, then
/// config.yml in the working directory) and decodes its first YAML document.
/// Fails with the open error for config.yml when none opens, with "EOF" when
/// the file holds no document, and with the YAML reader's error (naming the
/// line) for malformed YAML or a value of the wrong type.
common::Result<Config> ReadConfig(logging::Logger& logger, std::string_view cfgPath);

}  // namespace config
