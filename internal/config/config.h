#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sys/error.h"
#include "internal/log/logger.h"

namespace config {

/// The NATS broker the core is reached through.
struct NatsConfig {
  std::string Host;  ///< inserted unchanged into "nats://%s:%d"
  std::int32_t Port = 0;
};

/// The STT service and the user the agent acts for there.
struct STTServiceConfig {
  std::string Host;      ///< base URL, scheme included; endpoint paths are appended as text
  std::string Username;  ///< sent in X-User on every request
};

/// What the log writes.
struct LogConfig {
  logging::Level Level = logging::Level::Debug;  ///< records below it are dropped
};

/// Where metrics and health are served; empty: nowhere.
struct MetricsConfig {
  std::string Listen;  ///< `host:port`, as metrics::bindListener reads it
};

struct Config {
  NatsConfig Nats;
  STTServiceConfig STTService;
  LogConfig Log;
  MetricsConfig Metrics;
};

/// Finds the configuration file (`cfgPath`, then config.local.yml, then
/// config.yml in the working directory; DEBUG names the one used) and decodes
/// its first YAML document; later documents are never read. Unknown keys are
/// ignored; a missing or null value leaves its field at zero. Merge keys
/// (`<<`, YAML 1.1) are applied: a mapping's own keys win over merged ones,
/// and an earlier merged mapping over a later one.
/// Fails with the open error for config.yml when none opens, with "EOF" when
/// the file holds no document, and otherwise with a text that names the line:
/// malformed YAML, a key given twice in one mapping, a merge key whose value
/// is not a mapping or a sequence of mappings, or a value of the wrong type (a
/// mapping or sequence for a text or a section, a port that is quoted, not a
/// number or beyond 32 bits, a log.level other than debug, info, warn or
/// error).
sys::Result<Config> ReadConfig(logging::Logger& logger, std::string_view cfgPath);

}  // namespace config
