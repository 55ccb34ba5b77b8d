#pragma once

#include <filesystem>
#include <string>

#include "internal/nkey/nkey.h"

namespace support {

/// A certificate authority of the test's own, a server certificate it signed
/// for 127.0.0.1 and a client certificate for mutual TLS, written by the
/// openssl command into `dir`.
struct TestCerts {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  std::filesystem::path clientCert;
  std::filesystem::path clientKey;
};

/// A fresh NKey user: its seed ("SU...") and public key ("U..."), made from a
/// new ed25519 key pair by OpenSSL. Throws when OpenSSL fails.
struct TestNKey {
  std::string seed;
  std::string publicKey;
};
TestNKey makeTestNKey();

/// The text form of a user seed ("SU...", 58 characters).
std::string encodeUserSeed(const nkey::RawKey& seed);

/// Makes a fresh CA with its server and client certificates in `dir`. Throws when openssl
/// fails, so a test that needs them fails loudly.
TestCerts makeTestCerts(const std::filesystem::path& dir);

}  // namespace support
