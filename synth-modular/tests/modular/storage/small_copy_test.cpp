#include "synth/modular/storage/small_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Every length across each chunk boundary and into the library branch:
// the copied bytes equal the source and not one byte on either side of the
// destination changes.
TEST(SmallCopy, CopiesExactlyTheRequestedBytesAtEveryLength) {
  constexpr std::size_t kGuard = 64;
  for (std::size_t n = 0; n <= 300; ++n) {
    for (std::size_t shift : {0u, 1u, 3u, 7u}) {
      std::vector<unsigned char> from(n + shift);
      for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i * 7 + 1);
      std::vector<unsigned char> to(n + 2 * kGuard + shift, 0xA5);
      synth::small_copy::bytes(to.data() + kGuard + shift, from.data() + shift, n);
      for (std::size_t i = 0; i < to.size(); ++i) {
        const bool inside = i >= kGuard + shift && i < kGuard + shift + n;
        const unsigned char expected = inside ? from[i - kGuard] : 0xA5;
        ASSERT_EQ(to[i], expected) << "length " << n << ", offset " << shift << ", byte " << i;
      }
    }
  }
}

TEST(SmallCopy, CopiesWholeElements) {
  std::vector<std::uint64_t> from = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  std::vector<std::uint64_t> to(from.size() + 1, 0);
  synth::small_copy::elements(to.data(), from.data(), from.size());
  EXPECT_EQ(std::vector<std::uint64_t>(to.begin(), to.end() - 1), from);
  EXPECT_EQ(to.back(), 0u);
}

}  // namespace
