/*
 * Produces throwaway credentials: certificates through the openssl command, and an ed25519 user
 * key through OpenSSL's library. makeTestCerts() depends on its order, since the CA files written
 * by its first command sign both later certificates. makeTestNKey() generates a key pair, exports
 * the raw halves and has encodeUserSeed() turn the private one into text.
 */
#include "tests/support/test_certs.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/nkey/nkey.h"

namespace support {
namespace {

void openssl(const std::string& args) {
  // The paths are the test's own temporary folder: nothing to quote.
  const std::string command = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

// `dir` must exist already. Besides the returned paths it is left holding the CA's key, the
// signing requests and the extension files.
TestCerts makeTestCerts(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  TestCerts certs{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem", dir / "client.key"};
  // The -nodes option leaves the key unencrypted, so no passphrase prompt can stall the run.
  openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=agent-test-ca -keyout " + d + "/ca.key -out " +
          certs.caCert.string());
  openssl("req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + certs.serverKey.string() + " -out " + d +
          "/server.csr");
  // The temporary stream closes at the end of the statement, so the text is on disk before openssl
  // reads it. Clients that connect by IP address look for it in subjectAltName.
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
  openssl("x509 -req -days 2 -in " + d + "/server.csr -CA " + certs.caCert.string() + " -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + certs.serverCert.string());
  openssl("req -newkey rsa:2048 -nodes -subj /CN=transcription-agent -keyout " + certs.clientKey.string() + " -out " +
          d + "/client.csr");
  std::ofstream(dir / "client.ext") << "extendedKeyUsage=clientAuth\n";
  openssl("x509 -req -days 2 -in " + d + "/client.csr -CA " + certs.caCert.string() + " -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/client.ext -out " + certs.clientCert.string());
  return certs;
}

TestNKey makeTestNKey() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  // Key generation hands over a raw pointer, which the unique_ptr below then owns.
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    throw std::runtime_error("ed25519 key generation failed");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, &EVP_PKEY_free);
  nkey::RawKey seed{};
  nkey::RawKey publicKey{};
  // The lengths go in as buffer sizes and come back as the number of bytes written.
  std::size_t seedLength = seed.size();
  std::size_t publicLength = publicKey.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seedLength) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &publicLength) != 1) {
    throw std::runtime_error("ed25519 key export failed");
  }
  return {encodeUserSeed(seed), nkey::encodeUserPublicKey(publicKey)};
}

std::string encodeUserSeed(const nkey::RawKey& seed) {
  // A seed's two prefix bytes hold the seed mark and then the key kind.
  constexpr auto kind = static_cast<std::uint8_t>(nkey::KeyKind::User);
  // The kind straddles the two bytes: its top three bits end the first, its low five begin the
  // second. A kind of binary 10100000 would give 101 and then zeros.
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(nkey::kSeedPrefix | (kind >> 5)),
                                     static_cast<std::uint8_t>((kind & 31) << 3)};
  bytes.insert(bytes.end(), seed.begin(), seed.end());
  return nkey::encodeWithChecksum(std::move(bytes));
}

}  // namespace support
