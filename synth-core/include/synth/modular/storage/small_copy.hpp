#pragma once
// A copy of a short run of bytes between two blocks that do not overlap,
// done in place with fixed-size moves: the voice checkpoint moves a few
// dozen bytes at a time (a node's controls, its smoother records), where a
// call into the C library's general copy costs more than the bytes.
// Runs longer than 128 bytes go to memmove.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace synth::small_copy {

namespace detail {
// Sixteen bytes held in a vector register.
using Lane = long long __attribute__((vector_size(16)));

template <std::size_t size>
struct Word;
template <>
struct Word<4> {
  using type = std::uint32_t;
};
template <>
struct Word<8> {
  using type = std::uint64_t;
};

// Copies `n` bytes, chunk <= n <= 2 x chunk, as two chunks that may overlap
// in the middle. Every load happens before the stores, in registers.
template <std::size_t chunk>
[[gnu::always_inline]] inline void copy_two_chunks(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
  if constexpr (chunk < 16) {
    typename Word<chunk>::type head;
    typename Word<chunk>::type tail;
    std::memcpy(&head, from, chunk);
    std::memcpy(&tail, from + n - chunk, chunk);
    std::memcpy(to, &head, chunk);
    std::memcpy(to + n - chunk, &tail, chunk);
  } else {
    // Up to 64 bytes: four lanes from each end, named so that they stay in
    // registers.
    constexpr std::size_t lanes = chunk / 16;
    static_assert(lanes == 1 || lanes == 2 || lanes == 4);
    const unsigned char* back = from + n - chunk;
    unsigned char* to_back = to + n - chunk;
    Lane h0, h1, h2, h3, t0, t1, t2, t3;
    std::memcpy(&h0, from, 16);
    std::memcpy(&t0, back, 16);
    if constexpr (lanes >= 2) {
      std::memcpy(&h1, from + 16, 16);
      std::memcpy(&t1, back + 16, 16);
    }
    if constexpr (lanes == 4) {
      std::memcpy(&h2, from + 32, 16);
      std::memcpy(&h3, from + 48, 16);
      std::memcpy(&t2, back + 32, 16);
      std::memcpy(&t3, back + 48, 16);
    }
    std::memcpy(to, &h0, 16);
    std::memcpy(to_back, &t0, 16);
    if constexpr (lanes >= 2) {
      std::memcpy(to + 16, &h1, 16);
      std::memcpy(to_back + 16, &t1, 16);
    }
    if constexpr (lanes == 4) {
      std::memcpy(to + 32, &h2, 16);
      std::memcpy(to + 48, &h3, 16);
      std::memcpy(to_back + 32, &t2, 16);
      std::memcpy(to_back + 48, &t3, 16);
    }
  }
}
}  // namespace detail

// Copies `n` bytes from `from` into `to`; the two are the same block or do
// not overlap.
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
