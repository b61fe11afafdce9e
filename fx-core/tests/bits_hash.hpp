#pragma once
// FNV-1a over the bytes of binary32 samples, low byte first: the recorded
// output-bits tests compare a render's hash with the one the unchanged code
// gave.
#include <bit>
#include <cstdint>

#include "fx/node/frame.hpp"

namespace fx::testing {

struct BitsHash {
  std::uint64_t value = 14695981039346656037ull;

  void add(float x) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; ++i) {
      value = (value ^ (bits & 0xffu)) * 1099511628211ull;
      bits >>= 8;
    }
  }
  void add(StereoFrame y) {
    add(y.left);
    add(y.right);
  }
};

} // namespace fx::testing
