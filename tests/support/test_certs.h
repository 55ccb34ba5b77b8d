#pragma once

#include <filesystem>

namespace support {

/// A certificate authority of the test's own and a server certificate it
/// signed for 127.0.0.1, written by the openssl command into `dir`.
struct TestCerts {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};

/// Makes a fresh CA and server certificate in `dir`. Throws when openssl
/// fails, so a test that needs them fails loudly.
TestCerts makeTestCerts(const std::filesystem::path& dir);

}  // namespace support
