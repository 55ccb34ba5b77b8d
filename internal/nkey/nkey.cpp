/*
 * Turns ed25519 keys into checksummed base32 text and back. Encoding goes from prefix and key
 * through encodeWithChecksum, which appends the crc16 and hands the bytes to base32;
 * decodeUserSeed walks that path in reverse and gives up at the first mismatch.
 * userPublicKeyOfSeed joins the two directions, with OpenSSL deriving the public key in between.
 */
#include "internal/nkey/nkey.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace nkey {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
/// The first byte's top five bits: 'S' for a seed, 'U' for a user key.
constexpr std::uint8_t kUserPrefix = 20 << 3;

// Bitwise CRC with polynomial 0x1021, start value 0 and the highest bit first.
std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string base32(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // At most 4 bits wait here from earlier bytes, so whatever the shift pushes out of the buffer
    // has already been written.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      text += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The 36 bytes of a seed are 288 bits: 57 characters and 3 bits left, which move up by 2 to fill
  // a 58th. A 35-byte public key ends evenly at 56.
  if (bits > 0) text += kAlphabet[(buffer << (5 - bits)) & 31];
  return text;
}

std::optional<std::vector<std::uint8_t>> unbase32(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(at);
    bits += 5;
    if (bits >= 8) {
      bytes.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return bytes;
}

}  // namespace

std::string encodeWithChecksum(std::vector<std::uint8_t> bytes) {
  const std::uint16_t crc = crc16(bytes);
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xff));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return base32(bytes);
}

std::optional<RawKey> decodeUserSeed(std::string_view seed) {
  auto bytes = unbase32(seed);
  if (!bytes || bytes->size() != 2 + 32 + 2) return std::nullopt;
  const std::uint16_t crc = static_cast<std::uint16_t>((*bytes)[34] | ((*bytes)[35] << 8));
  // Leaves prefix and key only: the checksum covers just these, and the copy below relies on the
  // end being 32 bytes past the prefix.
  bytes->resize(34);
  if (crc16(*bytes) != crc) return std::nullopt;
  const std::uint8_t b0 = (*bytes)[0];
  const std::uint8_t b1 = (*bytes)[1];
  if ((b0 & 0xf8) != kSeedPrefix) return std::nullopt;
  // The key kind straddles both bytes: for a user, 160, b0 is 144 | 5 = 149 and b1 is 0, and (5 <<
  // 5) | 0 gives 160 again.
  if ((((b0 & 7) << 5) | ((b1 & 0xf8) >> 3)) != kUserPrefix) return std::nullopt;
  RawKey key{};
  std::copy(bytes->begin() + 2, bytes->end(), key.begin());
  return key;
}

std::string encodeUserPublicKey(const RawKey& publicKey) { return encodePublicKey(KeyKind::User, publicKey); }

std::string encodePublicKey(KeyKind kind, const RawKey& publicKey) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(kind)};
  bytes.insert(bytes.end(), publicKey.begin(), publicKey.end());
  return encodeWithChecksum(std::move(bytes));
}

std::optional<std::string> userPublicKeyOfSeed(const std::string& seed) {
  const auto raw = decodeUserSeed(seed);
  if (!raw) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()), &EVP_PKEY_free);
  RawKey publicKey{};
  std::size_t length = publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    return std::nullopt;
  }
  return encodeUserPublicKey(publicKey);
}

}  // namespace nkey
