#pragma once

#include <string_view>

namespace config {

/// What a PEM text holds, as far as a TLS peer needs it. The only place that
/// asks OpenSSL.
enum class PemVerdict {
  Ok,
  NoCertificate,   ///< not one certificate can be read
  NoKey,           ///< no private key can be read
  EncryptedKey,    ///< the key needs a passphrase, which nobody can give
  KeyDoesNotMatch  ///< the key is not the one of the (first) certificate
};

/// Whether `pem` holds at least one certificate.
PemVerdict checkCertificates(std::string_view pem);

/// Whether `keyPem` holds an unencrypted private key that belongs to the first
/// certificate in `certPem`.
PemVerdict checkKeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace config
