/*
 * Checks the digest against known vectors, then checks that feeding the same data in pieces or as
 * unsigned bytes gives the one-call result.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  // The inputs are 0, 3 and 56 bytes long. At 56 bytes the padding and length no longer fit in the
  // first 64-byte block, so a second one is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::sha256_hex(c.input), c.hex) << c.input;
}

TEST(Sha256, PiecesAndBytesAgreeWithOneCall) {
  std::string text(200000, '\0');
  // Since 131 is odd, the low byte runs through all 256 values before repeating, including those
  // that are negative where char is signed.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + 7);
  const std::string whole = base::sha256_hex(text);

  base::Sha256 pieces;
  const std::span<const char> all(text);
  pieces.update(all.first(1));
  // The single byte before leaves a partial block. This piece completes it and ends at byte 65536,
  // a multiple of 64; the empty update must then change nothing.
  pieces.update(all.subspan(1, 65535));
  pieces.update(std::span<const char>());
  pieces.update(all.subspan(65536));
  EXPECT_EQ(pieces.finish_hex(), whole);

  base::Sha256 bytes;
  bytes.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const base::Sha256::Digest digest = bytes.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : digest) {
    // The high nibble goes first, so 0xba is written as "ba".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  EXPECT_EQ(hex, whole);
}

}  // namespace
