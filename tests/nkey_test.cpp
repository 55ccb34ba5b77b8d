/*
 * Checks the text form of user seeds and public keys both ways: a raw key encoded by the test
 * helper must decode to the same bytes, while damaged texts and a public key must come back empty.
 */
#include "internal/nkey/nkey.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_certs.h"

namespace {

TEST(NKey, UserSeedRoundTripsThroughItsTextForm) {
  nkey::RawKey raw{};
  // 37 is odd, so the bytes all differ and a swapped or dropped one shows; i = 7 gives 260, stored
  // as 4.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 1);
  const std::string seed = support::encodeUserSeed(raw);
  EXPECT_EQ(seed.size(), 58u);
  EXPECT_TRUE(seed.starts_with("SU")) << seed;
  EXPECT_EQ(nkey::decodeUserSeed(seed), raw);
  const std::string publicKey = nkey::encodeUserPublicKey(raw);
  EXPECT_EQ(publicKey.size(), 56u);
  EXPECT_TRUE(publicKey.starts_with("U")) << publicKey;
}

TEST(NKey, TextsThatAreNoUserSeedAreRefused) {
  const std::string seed = support::encodeUserSeed(nkey::RawKey{1, 2, 3});
  std::string flipped = seed;
  // Picks a letter that differs from the one there, so the seed is changed whatever its text.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a character changed: the checksum fails", flipped},
      {"cut short", seed.substr(0, 57)},
      {"lower case", "su" + seed.substr(2)},
      {"a public key", nkey::encodeUserPublicKey(nkey::RawKey{1, 2, 3})},
      {"empty", ""},
      {"padding", seed + "=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(nkey::decodeUserSeed(c.text).has_value());
  }
}

// The broker tests show the broker accepts the generator's keys; this shows
// the generator's seeds decode.
TEST(NKey, GeneratedSeedsDecode) {
  const support::TestNKey made = support::makeTestNKey();
  EXPECT_TRUE(nkey::decodeUserSeed(made.seed).has_value()) << made.seed;
}

}  // namespace
