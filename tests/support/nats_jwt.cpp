/*
 * Builds the credentials of a NATS operator-mode setup from keys generated on the spot.
 * makeIdentity() creates the operator, account and user keys, makeJwt() encodes and signs the
 * claims, and makeOperatorMode() chains them: the operator signs itself and the account, the
 * account signs the user. The results are plain text, one part for the server's configuration and
 * one for the client's credentials.
 */
#include "tests/support/nats_jwt.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "internal/nkey/nkey.h"
#include "tests/support/test_certs.h"

namespace support {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

/// An ed25519 key pair with its NKey text forms.
struct Identity {
  // The deleter is a function pointer, so the unique_ptr has no default constructor and needs it
  // named here.
  KeyPtr key{nullptr, &EVP_PKEY_free};
  nkey::RawKey seed{};
  std::string publicKey;
};

Identity makeIdentity(nkey::KeyKind kind) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    throw std::runtime_error("ed25519 key generation failed");
  }
  Identity id;
  // Ownership passes to id at once, so the key is freed if the export below throws.
  id.key.reset(made);
  nkey::RawKey pub{};
  std::size_t seedLength = id.seed.size();
  std::size_t pubLength = pub.size();
  // Both lengths go in as the buffers' capacity and come back as the bytes written. For ed25519
  // the raw private key is the seed itself, which is what an NKey seed encodes.
  if (EVP_PKEY_get_raw_private_key(made, id.seed.data(), &seedLength) != 1 ||
      EVP_PKEY_get_raw_public_key(made, pub.data(), &pubLength) != 1) {
    throw std::runtime_error("ed25519 key export failed");
  }
  id.publicKey = nkey::encodePublicKey(kind, pub);
  return id;
}

// Base64 with the URL alphabet and no '=' padding, as JWTs require. The single byte "M" (01001101)
// gives 010011 = 'T', then the remaining 01 is filled up to 010000 = 'Q', so "TQ".
std::string base64Url(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits shifted out at the top have been written already; only the low `bits` bits still
    // matter, at most 12 of them.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      text += kAlphabet[(buffer >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) text += kAlphabet[(buffer << (6 - bits)) & 63];
  return text;
}

std::string sign(const Identity& signer, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 hashes internally, so no digest is named and the message is signed in a single call;
  // OpenSSL offers no update steps for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, signer.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("ed25519 signing failed");
  }
  return std::string(reinterpret_cast<const char*>(signature), length);
}

/// A JWT of `subject` issued by `issuer`, `nats` being its "nats" claims.
std::string makeJwt(const Identity& issuer, const std::string& subject, std::string_view name, std::string_view nats) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string header = base64Url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
  // Doubled braces are fmt's escape for literal ones. `name` and `nats` go in unescaped, so `name`
  // must need no JSON escaping and `nats` must be a complete JSON object.
  const std::string claims =
      base64Url(fmt::format(R"({{"jti":"{}","iat":{},"iss":"{}","name":"{}","sub":"{}","nats":{}}})",
                            subject.substr(0, 20), now, issuer.publicKey, name, subject, nats));
  // The signature covers the encoded text, dot included, not the JSON behind it.
  const std::string signedPart = header + "." + claims;
  return signedPart + "." + base64Url(sign(issuer, signedPart));
}

}  // namespace

OperatorMode makeOperatorMode() {
  const Identity op = makeIdentity(nkey::KeyKind::Operator);
  const Identity account = makeIdentity(nkey::KeyKind::Account);
  const Identity user = makeIdentity(nkey::KeyKind::User);
  // Issuer and subject are the same key here: the operator is the root of the chain.
  const std::string operatorJwt = makeJwt(op, op.publicKey, "test-operator", R"({"type":"operator","version":2})");
  const std::string accountJwt =
      makeJwt(op, account.publicKey, "test-account",
              R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,"wildcards":true,"conn":-1,)"
              R"("leaf":-1},"default_permissions":{"pub":{},"sub":{}},"type":"account","version":2})");
  const std::string userJwt =
      makeJwt(account, user.publicKey, "agent-01",
              R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})");
  OperatorMode mode;
  mode.userSeed = support::encodeUserSeed(user.seed);
  // The preload entry is keyed by the account's public key, the same string that is the account
  // JWT's subject and the user JWT's issuer.
  mode.serverConfig = fmt::format("operator: {}\nresolver: MEMORY\nresolver_preload: {{\n  {}: {}\n}}\n", operatorJwt,
                                  account.publicKey, accountJwt);
  mode.creds = fmt::format(
      "-----BEGIN NATS USER JWT-----\n{}\n------END NATS USER JWT------\n\n"
      "************************* IMPORTANT *************************\n"
      "NKEY Seed printed below can be used to sign and prove identity.\n\n"
      "-----BEGIN USER NKEY SEED-----\n{}\n------END USER NKEY SEED------\n",
      userJwt, mode.userSeed);
  return mode;
}

}  // namespace support
