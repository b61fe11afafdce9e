#pragma once
// Addressing of a periodic table of N cells by a signed cell position.
#include <cstdint>

namespace synth::wavetable_cells {

// p reduced modulo n into 0..n-1 (negative positions wrap to the end); n > 0.
constexpr std::uint64_t address(std::int64_t p, std::uint64_t n) noexcept {
  if (p >= 0) return static_cast<std::uint64_t>(p) % n;
  const std::uint64_t back = (static_cast<std::uint64_t>(-(p + 1)) % n) + 1;  // 1..n
  return n - back;
}

}  // namespace synth::wavetable_cells
