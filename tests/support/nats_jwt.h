#pragma once

#include <string>

namespace support {

/// A broker in operator mode with one account and one user, made for a test:
/// fresh operator, account and user keys, their JWTs signed in a chain.
struct OperatorMode {
  /// A nats-server configuration file's text: the operator JWT, and the
  /// account preloaded into a memory resolver.
  std::string serverConfig;
  /// The user's .creds file: its JWT and its NKey seed.
  std::string creds;
  /// The user's seed, to check that it is never shown.
  std::string userSeed;
};

/// Throws when OpenSSL fails.
OperatorMode makeOperatorMode();

}  // namespace support
