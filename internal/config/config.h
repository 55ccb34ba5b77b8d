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
  /// secret itself, read from PasswordFile or TokenFile when given so.
  std::string User;
  std::string Password;
  std::string Token;
  std::string CredentialsFile;
  std::string NKeySeedFile;
  std::string NKeySeed;  ///< the seed read from NKeySeedFile, checked to be a user seed
  NatsTlsConfig TLS;
  std::string PasswordFile;
  std::string TokenFile;
};

inline constexpr int kMinJobs = 1;
inline constexpr int kMaxJobs = 64;
/// The most times a task whose job failed at the service is uploaded again.
inline constexpr int kMaxFailedJobRetries = 10;

/// The STT service and the user the agent acts for there.
struct STTServiceConfig {
  std::string Host;      ///< base URL, scheme included; endpoint paths are appended as text
  std::string Username;  ///< sent in X-User on every request
  std::string CAFile;    ///< trusted CAs (PEM); the system's when empty
  std::string CertFile;  ///< client certificate for mutual TLS, with KeyFile
  std::string KeyFile;
  /// Sent as "Authorization: Bearer <token>" when not empty; read from TokenFile.
  std::string Token;
  std::string TokenFile;
  /// Jobs of the agent's user the service may hold unfinished at once
  /// (kMinJobs to kMaxJobs).
  int MaxJobs = 1;
  /// How long a job may stay unfinished before it no longer counts as such;
  /// zero: for ever.
  std::chrono::seconds StuckAfter{0};
  /// How many times a task whose job failed at the service is uploaded
  /// again before it is given up (0 to kMaxFailedJobRetries); 0: a failed
  /// job ends the task's custody.
  int FailedJobRetries = 0;
};

/// What the log writes.
struct LogConfig {
  logging::Level Level = logging::Level::Debug;  ///< records below it are dropped
};

/// Where metrics and health are served; empty: nowhere.
struct MetricsConfig {
  std::string Listen;  ///< `host:port`, as metrics::bindListener reads it
};

/// What the agent keeps across restarts.
struct StateConfig {
  std::string File;  ///< the held tasks' file; empty: nothing is kept
};

struct Config {
  NatsConfig Nats;
  STTServiceConfig STTService;
  LogConfig Log;
  MetricsConfig Metrics;
  StateConfig State;
};

/// A key of the configuration that no setting reads, by its dotted name.
struct UnknownKey {
  std::string name;  ///< e.g. "nats.prot"
  int line = 0;
};

/// Finds the configuration file (`cfgPath`, then config.local.yml, then
/// config.yml in the working directory, the first that exists; DEBUG names the
/// one used) and decodes
/// its first YAML document by the table of keys (config_keys.h); later
/// documents are never read. A missing or null value leaves its field at its
/// default. Merge keys (`<<`, YAML 1.1) are applied: a mapping's own keys win
/// over merged ones, and an earlier merged mapping over a later one.
/// Keys that no setting reads are ignored; when `unknownKeys` is given they are
/// listed there in document order, whether or not the reading succeeds.
/// Fails with "open <path>: <system's text>" for the first that exists but
/// cannot be opened (e.g. "Permission denied"), with the open error for
/// config.yml when none exists, with "EOF" when
/// the file holds no document, and otherwise with a text that names the line:
/// malformed YAML, a key given twice in one mapping, a merge key whose value
/// is not a mapping or a sequence of mappings, or a value of the wrong type (a
/// mapping or sequence for a text or a section, a port that is quoted, not a
/// number or beyond 32 bits, a log.level other than debug, info, warn or
/// error, a max_jobs outside 1-64, a stuck_after that is not whole seconds
/// from 0 up).
/// Also fails, naming the keys or the file but never a secret, when the
/// settings contradict each other (config_rules.h) or a file they name is
/// unfit (config_files.h).
sys::Result<Config> ReadConfig(logging::Logger& logger, std::string_view cfgPath,
                               std::vector<UnknownKey>* unknownKeys = nullptr);

}  // namespace config
