#pragma once
// A copy of a short run of bytes between two blocks that do not overlap,
// done in place with fixed-size moves: the voice checkpoint moves a few
// dozen bytes at a time (a node's controls, its smoother records, a node
// state), where a call into the C library's general copy costs more than
// the bytes. The moves are 16-byte vector loads and stores written out:
// the compiler may turn a fixed-size memcpy into a string move where it
// judges the code cold (a branch of a switch over node kinds), and a string
// move starts slowly. Runs longer than 256 bytes go to memmove.
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace synth::small_copy {

namespace detail {

// Sixteen bytes at any alignment.
typedef unsigned char Bytes16 __attribute__((vector_size(16), aligned(1), may_alias));

// `count` x 16 bytes: every load, then every store.
template <std::size_t... I>
[[gnu::always_inline]] inline void move_16s(unsigned char* to, const unsigned char* from,
                                           std::index_sequence<I...>) noexcept {
  const Bytes16 v[] = {*reinterpret_cast<const Bytes16*>(from + 16 * I)...};
  ((*reinterpret_cast<Bytes16*>(to + 16 * I) = v[I]), ...);
}

template <std::size_t chunk>
[[gnu::always_inline]] inline void move_chunk(unsigned char* to, const unsigned char* from) noexcept {
  if constexpr (chunk >= 16) {
    static_assert(chunk % 16 == 0);
    move_16s(to, from, std::make_index_sequence<chunk / 16>{});
  } else {
    std::memcpy(to, from, chunk);
  }
}

// Copies `n` bytes, chunk <= n <= 2 x chunk, as two fixed-size moves that
// may overlap in the middle of the destination.
template <std::size_t chunk>
[[gnu::always_inline]] inline void copy_two_chunks(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
  move_chunk<chunk>(to, from);
  move_chunk<chunk>(to + n - chunk, from + n - chunk);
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
  } else if (n <= 256) {
    detail::copy_two_chunks<128>(d, s, n);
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
