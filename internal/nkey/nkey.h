#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nkey {

/// An ed25519 key's 32 raw bytes: the private seed or the public key.
using RawKey = std::array<std::uint8_t, 32>;

/// The raw seed of an NKey user seed ("SU..."): base32 without padding of a
/// two-byte prefix, the 32 bytes and a CRC-16 (XMODEM, little-endian). Nothing
/// when the text is not one: a wrong alphabet, length, prefix or checksum.
std::optional<RawKey> decodeUserSeed(std::string_view seed);

/// What a public key belongs to; its text starts with O, A or U.
enum class KeyKind : std::uint8_t { Operator = 14 << 3, Account = 0, User = 20 << 3 };

/// The text form of a public key (56 characters).
std::string encodePublicKey(KeyKind kind, const RawKey& publicKey);

/// The text form of a user public key ("U...").
std::string encodeUserPublicKey(const RawKey& publicKey);

/// The public key of a user seed as the broker knows the user ("U..."), or
/// nothing when `seed` is not a user seed.
std::optional<std::string> userPublicKeyOfSeed(const std::string& seed);

/// `bytes` (a prefix and a key) followed by their CRC-16, in base32 without
/// padding: the text form shared by seeds and public keys.
std::string encodeWithChecksum(std::vector<std::uint8_t> bytes);

/// The first byte of every seed's prefix.
inline constexpr std::uint8_t kSeedPrefix = 18 << 3;

}  // namespace nkey
