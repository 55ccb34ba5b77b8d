#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/logger.h"
#include "internal/sys/error.h"

namespace config {

/// TLS towards the broker; any field set turns TLS on.
struct NatsTlsConfig {
  std::string CAFile;    ///< trusted CAs (PEM); the system's when empty
  std::string CertFile;  ///< client certificate for mutual TLS, with KeyFile
  std::string KeyFile;
};

/// The NATS broker the core is reached through.
struct NatsConfig {
  std::string Host;  ///< inserted unchanged into "nats://%s:%d"
  std::int32_t Port = 0;
  /// nats:// or tls:// URLs, tried in this order; used instead of Host and
  /// Port when not empty.
  std::vector<std::string> Servers;
  /// At most one way of authenticating is set: User (Password may be empty),
  /// Token, CredentialsFile or NKeySeedFile. Password and Token hold the
  /// secret itself, read from password_file or token_file when given so.
  std::string User;
  std::string Password;
  std::string Token;
  std::string CredentialsFile;
  std::string NKeySeedFile;
  std::string NKeySeed;  ///< the seed read from NKeySeedFile, checked to be a user seed
  NatsTlsConfig TLS;
};

/// The STT service and the user the agent acts for there.
struct STTServiceConfig {
  std::string Host;      ///< base URL, scheme included; endpoint paths are appended as text
  std::string Username;  ///< sent in X-User on every request
  std::string CAFile;    ///< trusted CAs (PEM); the system's when empty
  std::string CertFile;  ///< client certificate for mutual TLS, with KeyFile
  std::string KeyFile;
  /// Sent as "Authorization: Bearer <token>" when not empty; read from token_file.
  std::string Token;
  /// Jobs the agent keeps unfinished at the service at once (1-64).
  int MaxJobs = 1;
  /// How long a job may stay unfinished before the agent stops waiting for
  /// it; zero: for ever.
  std::chrono::seconds StuckAfter{0};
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
/// error, an stt_service.max_jobs that is not an integer from 1 to 64, an
/// stt_service.stuck_after that is not a whole number of seconds from 0 up).
/// Also fails, naming the keys or the file but never a secret, when the
/// connection settings contradict each other: two ways of authenticating, a
/// password without a user, a certificate without its key (or a key without
/// its certificate), a servers entry that is not a nats:// or tls:// URL, or
/// a file named by a key that cannot be read. Secret files (password_file,
/// token_file) are read here; one trailing line feed is not part of the
/// secret, and an empty one is an error.
sys::Result<Config> ReadConfig(logging::Logger& logger, std::string_view cfgPath);

}  // namespace config
