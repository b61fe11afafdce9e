#pragma once
// A copy of a short run of bytes between two blocks that do not overlap,
// done in place with fixed-size moves: the voice checkpoint moves a few
// dozen bytes at a time (a node's controls, its smoother records), where a
// call into the C library's general copy costs more than the bytes.
// Runs longer than 128 bytes go to memmove.
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace synth::small_copy {

namespace detail {
// Copies `n` bytes, chunk <= n <= 2 x chunk, as two fixed-size moves that
// may overlap in the middle of the destination.
template <std::size_t chunk>
[[gnu::always_inline]] inline void copy_two_chunks(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
  std::memcpy(to, from, chunk);
  std::memcpy(to + n - chunk, from + n - chunk, chunk);
}
}  // namespace detail

// Copies `n` bytes from `from` into `to`; the two must not overlap.
[[gnu::always_inline]] inline void bytes(void* to, const void* from, std::size_t n) noexcept {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (n <= 16) {
    if (n >= 8) {
      detail::copy_two_chunks<8>(d, s, n);
    } else if (n >= 4) {
      detail::copy_two_chunks<4>(d, s, n);
    } else if (n != 0) {
      d[0] = s[0];
      d[n / 2] = s[n / 2];
      d[n - 1] = s[n - 1];
    }
  } else if (n <= 32) {
    detail::copy_two_chunks<16>(d, s, n);
  } else if (n <= 64) {
    detail::copy_two_chunks<32>(d, s, n);
  } else if (n <= 128) {
    detail::copy_two_chunks<64>(d, s, n);
  } else {
    std::memmove(d, s, n);
  }
}

// Copies `count` elements of `from` into `to` (the caller checks the
// lengths).
template <typename T>
[[gnu::always_inline]] inline void elements(T* to, const T* from, std::size_t count) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  bytes(to, from, count * sizeof(T));
}

}  // namespace synth::small_copy
