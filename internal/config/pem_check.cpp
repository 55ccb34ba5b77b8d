#include "internal/config/pem_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace config {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&::BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&::X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)>;

Bio memoryBio(std::string_view text) {
  return Bio(::BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &::BIO_free);
}

Certificate firstCertificate(std::string_view pem) {
  Bio bio = memoryBio(pem);
  if (!bio) return Certificate(nullptr, &::X509_free);
  return Certificate(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &::X509_free);
}

/// Refuses to give a passphrase, and notes that one was asked for.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

PemVerdict checkCertificates(std::string_view pem) {
  const Certificate cert = firstCertificate(pem);
  // What OpenSSL queued while looking belongs to nobody else.
  ::ERR_clear_error();
  return cert ? PemVerdict::Ok : PemVerdict::NoCertificate;
}

PemVerdict checkKeyPair(std::string_view certPem, std::string_view keyPem) {
  const Certificate cert = firstCertificate(certPem);
  if (!cert) {
    ::ERR_clear_error();
    return PemVerdict::NoCertificate;
  }
  bool asked = false;
  Bio bio = memoryBio(keyPem);
  const Key key(bio ? ::PEM_read_bio_PrivateKey(bio.get(), nullptr, &refusePassphrase, &asked) : nullptr,
                &::EVP_PKEY_free);
  PemVerdict verdict = PemVerdict::Ok;
  if (!key) {
    verdict = asked ? PemVerdict::EncryptedKey : PemVerdict::NoKey;
  } else if (::X509_check_private_key(cert.get(), key.get()) != 1) {
    verdict = PemVerdict::KeyDoesNotMatch;
  }
  ::ERR_clear_error();
  return verdict;
}

}  // namespace config
