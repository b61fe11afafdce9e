#include "fft/prepared/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FFT_HAVE_X86 1
#else
#define FFT_HAVE_X86 0
#endif

#include "base/cpu.hpp"
#include "base/invariant.hpp"

namespace fft {
namespace {

inline std::uint32_t reverse_bits32(std::uint32_t x) noexcept {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}

std::uint32_t checked_bits(std::uint64_t n) {
  if (n < 2 || !std::has_single_bit(n)) base::invariant_failure("FFT size must be a power of two >= 2");
  const auto bits = static_cast<std::uint32_t>(std::countr_zero(n));
  if (bits > 32) base::invariant_failure("FFT size must fit the bit-reversal table");
  return bits;
}

std::uint64_t swap_pair_count(std::uint32_t bits) noexcept {
  return ((std::uint64_t{1} << bits) - (std::uint64_t{1} << ((bits + 1) / 2))) / 2;
}

[[noreturn]] void length_mismatch(const char* which, std::size_t length, std::uint64_t n) noexcept {
  char message[160];
  std::snprintf(message, sizeof message, "FFT %s array length must equal the plan size (left: %zu, right: %llu)",
                which, length, static_cast<unsigned long long>(n));
  base::invariant_failure_abort(message);
}

// Butterflies j in [first, last) of the stage of half-span g. Each is
// t = w̄·x[bottom]; x[bottom] = x[top] - t; x[top] = x[top] + t, with w the
// twiddle entry n - 2g + u.
void butterflies_portable(float* re, float* im, const float* cosine, const float* sine, std::uint64_t n,
                          std::uint64_t g, std::uint64_t first, std::uint64_t last) noexcept {
  const std::uint64_t base_entry = n - 2 * g;
  for (std::uint64_t j = first; j < last; ++j) {
    const std::uint64_t u = j & (g - 1);
    const std::uint64_t top = 2 * j - u;
    const std::uint64_t bottom = top + g;
    const float c = cosine[base_entry + u];
    const float s = sine[base_entry + u];
    const float t_re = c * re[bottom] + s * im[bottom];
    const float t_im = c * im[bottom] - s * re[bottom];
    re[bottom] = re[top] - t_re;
    im[bottom] = im[top] - t_im;
    re[top] = re[top] + t_re;
    im[top] = im[top] + t_im;
  }
}

#if FFT_HAVE_X86
// The same multiplies and adds, four butterflies at a time where their
// positions are consecutive (half-spans of 4 and more); no fused operations.
__attribute__((target("sse2"))) void butterflies_sse2(float* re, float* im, const float* cosine, const float* sine,
                                                      std::uint64_t n, std::uint64_t g, std::uint64_t first,
                                                      std::uint64_t last) noexcept {
  if (g < 4) {
    butterflies_portable(re, im, cosine, sine, n, g, first, last);
    return;
  }
  const std::uint64_t base_entry = n - 2 * g;
  std::uint64_t j = first;
  while (j < last) {
    const std::uint64_t u = j & (g - 1);
    const std::uint64_t run_end = std::min(last, j - u + g);  // end of this group of g butterflies
    std::uint64_t top = 2 * j - u;
    std::uint64_t entry = base_entry + u;
    for (; j + 4 <= run_end; j += 4, top += 4, entry += 4) {
      const __m128 c = _mm_loadu_ps(cosine + entry);
      const __m128 s = _mm_loadu_ps(sine + entry);
      const __m128 b_re = _mm_loadu_ps(re + top + g);
      const __m128 b_im = _mm_loadu_ps(im + top + g);
      const __m128 a_re = _mm_loadu_ps(re + top);
      const __m128 a_im = _mm_loadu_ps(im + top);
      const __m128 t_re = _mm_add_ps(_mm_mul_ps(c, b_re), _mm_mul_ps(s, b_im));
      const __m128 t_im = _mm_sub_ps(_mm_mul_ps(c, b_im), _mm_mul_ps(s, b_re));
      _mm_storeu_ps(re + top + g, _mm_sub_ps(a_re, t_re));
      _mm_storeu_ps(im + top + g, _mm_sub_ps(a_im, t_im));
      _mm_storeu_ps(re + top, _mm_add_ps(a_re, t_re));
      _mm_storeu_ps(im + top, _mm_add_ps(a_im, t_im));
    }
    if (j < run_end) {
      butterflies_portable(re, im, cosine, sine, n, g, j, run_end);
      j = run_end;
    }
  }
}

// The same multiplies and adds, eight butterflies at a time where their
// positions are consecutive (half-spans of 8 and more); no fused operations.
__attribute__((target("avx2"))) void butterflies_avx2(float* re, float* im, const float* cosine,
                                                      const float* sine, std::uint64_t n, std::uint64_t g,
                                                      std::uint64_t first, std::uint64_t last) noexcept {
  if (g < 8) {
    butterflies_portable(re, im, cosine, sine, n, g, first, last);
    return;
  }
  const std::uint64_t base_entry = n - 2 * g;
  std::uint64_t j = first;
  while (j < last) {
    const std::uint64_t u = j & (g - 1);
    const std::uint64_t run_end = std::min(last, j - u + g);  // end of this group of g butterflies
    std::uint64_t top = 2 * j - u;
    std::uint64_t entry = base_entry + u;
    for (; j + 8 <= run_end; j += 8, top += 8, entry += 8) {
      const __m256 c = _mm256_loadu_ps(cosine + entry);
      const __m256 s = _mm256_loadu_ps(sine + entry);
      const __m256 b_re = _mm256_loadu_ps(re + top + g);
      const __m256 b_im = _mm256_loadu_ps(im + top + g);
      const __m256 a_re = _mm256_loadu_ps(re + top);
      const __m256 a_im = _mm256_loadu_ps(im + top);
      const __m256 t_re = _mm256_add_ps(_mm256_mul_ps(c, b_re), _mm256_mul_ps(s, b_im));
      const __m256 t_im = _mm256_sub_ps(_mm256_mul_ps(c, b_im), _mm256_mul_ps(s, b_re));
      _mm256_storeu_ps(re + top + g, _mm256_sub_ps(a_re, t_re));
      _mm256_storeu_ps(im + top + g, _mm256_sub_ps(a_im, t_im));
      _mm256_storeu_ps(re + top, _mm256_add_ps(a_re, t_re));
      _mm256_storeu_ps(im + top, _mm256_add_ps(a_im, t_im));
    }
    if (j < run_end) {
      butterflies_portable(re, im, cosine, sine, n, g, j, run_end);
      j = run_end;
    }
  }
}

__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256* r) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// One butterfly on eight lanes with the twiddle (c, s): the portable
// arithmetic, operation for operation.
__attribute__((target("avx2"), always_inline)) inline void butterfly8(__m256& a_re, __m256& a_im, __m256& b_re, __m256& b_im,
                                                       __m256 c, __m256 s) noexcept {
  const __m256 t_re = _mm256_add_ps(_mm256_mul_ps(c, b_re), _mm256_mul_ps(s, b_im));
  const __m256 t_im = _mm256_sub_ps(_mm256_mul_ps(c, b_im), _mm256_mul_ps(s, b_re));
  b_re = _mm256_sub_ps(a_re, t_re);
  b_im = _mm256_sub_ps(a_im, t_im);
  a_re = _mm256_add_ps(a_re, t_re);
  a_im = _mm256_add_ps(a_im, t_im);
}

// The twiddles of the stages of half-spans 1, 2 and 4: entries n - 2g + u
// for g = 1 (index 0), g = 2 (1, 2), g = 4 (3 ... 6).
struct FirstStageTwiddles {
  float c[7];
  float s[7];

  FirstStageTwiddles(const float* cosine, const float* sine, std::uint64_t n) noexcept {
    const std::uint64_t entries[7] = {n - 2, n - 4, n - 3, n - 8, n - 7, n - 6, n - 5};
    for (int e = 0; e < 7; ++e) {
      c[e] = cosine[entries[e]];
      s[e] = sine[entries[e]];
    }
  }
};

// The butterflies of half-spans 1, 2 and 4 on eight groups of eight
// consecutive values, register k holding position k of every group.
__attribute__((target("avx2"), always_inline)) inline void three_stages8(__m256* xr, __m256* xi,
                                                          const FirstStageTwiddles& w) noexcept {
  const __m256 c0 = _mm256_broadcast_ss(&w.c[0]);
  const __m256 s0 = _mm256_broadcast_ss(&w.s[0]);
  #pragma GCC unroll 8
  for (int k = 0; k < 8; k += 2) butterfly8(xr[k], xi[k], xr[k + 1], xi[k + 1], c0, s0);
  #pragma GCC unroll 8
  for (int k = 0; k < 8; k += 4) {
    butterfly8(xr[k], xi[k], xr[k + 2], xi[k + 2], _mm256_broadcast_ss(&w.c[1]), _mm256_broadcast_ss(&w.s[1]));
    butterfly8(xr[k + 1], xi[k + 1], xr[k + 3], xi[k + 3], _mm256_broadcast_ss(&w.c[2]),
               _mm256_broadcast_ss(&w.s[2]));
  }
  #pragma GCC unroll 8
  for (int u = 0; u < 4; ++u) {
    butterfly8(xr[u], xi[u], xr[u + 4], xi[u + 4], _mm256_broadcast_ss(&w.c[3 + u]),
               _mm256_broadcast_ss(&w.s[3 + u]));
  }
}

// The three stages of half-spans 1, 2 and 4 at once (n a multiple of 64):
// eight blocks of eight are transposed so that each stage pairs whole
// registers, then transposed back. Every value goes through the same
// operations as in the stage-by-stage order.
__attribute__((target("avx2"))) void first_three_stages_avx2(float* re, float* im, const float* cosine,
                                                             const float* sine, std::uint64_t n) noexcept {
  const FirstStageTwiddles w(cosine, sine, n);
  for (std::uint64_t block = 0; block < n; block += 64) {
    __m256 xr[8];
    __m256 xi[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      xr[k] = _mm256_loadu_ps(re + block + 8 * k);
      xi[k] = _mm256_loadu_ps(im + block + 8 * k);
    }
    transpose8(xr);
    transpose8(xi);
    three_stages8(xr, xi, w);
    transpose8(xr);
    transpose8(xi);
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      _mm256_storeu_ps(re + block + 8 * k, xr[k]);
      _mm256_storeu_ps(im + block + 8 * k, xi[k]);
    }
  }
}

constexpr int kReverse3[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// One tile of the fused pass: the eight rows of eight values at `source`
// (row r at source + r * source_stride) as they stand after the bit reversal in
// the tile at `target`, through the stages of half-spans 1, 2 and 4.
// Row rev3(k) of the source is column k of the target (its lanes in
// bit-reversed row order), so the stages pair whole registers and one
// transpose puts the rows in place.
__attribute__((target("avx2"), always_inline)) inline void reversed_tile_avx2(const float* source_re, const float* source_im,
                                                               float* target_re, float* target_im,
                                                               std::uint64_t source_stride,
                                                               std::uint64_t target_stride,
                                                               const FirstStageTwiddles& w) noexcept {
  __m256 xr[8];
  __m256 xi[8];
  #pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    xr[k] = _mm256_loadu_ps(source_re + std::uint64_t(kReverse3[k]) * source_stride);
    xi[k] = _mm256_loadu_ps(source_im + std::uint64_t(kReverse3[k]) * source_stride);
  }
  three_stages8(xr, xi, w);
  transpose8(xr);
  transpose8(xi);
  #pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    _mm256_storeu_ps(target_re + std::uint64_t(kReverse3[k]) * target_stride, xr[k]);
    _mm256_storeu_ps(target_im + std::uint64_t(kReverse3[k]) * target_stride, xi[k]);
  }
}

// The whole swap list and the stages of half-spans 1, 2 and 4 in one pass
// (n >= 64). An index (a, m, b) of 3 high, c - 6 middle and 3 low bits
// trades places with (rev b, rev m, rev a), so the tile of middle bits m
// (eight rows of eight) becomes the transposed tile rev m with its rows and
// columns in bit-reversed order. The swaps only move values, and each value
// then takes the butterflies of the stage-by-stage order.
__attribute__((target("avx2"), always_inline)) inline void reverse_and_first_three_stages(float* re, float* im,
                                                                                          const float* cosine,
                                                                                          const float* sine,
                                                                                          std::uint64_t n) noexcept {
  const FirstStageTwiddles w(cosine, sine, n);
  const auto middle_bits = static_cast<std::uint32_t>(std::countr_zero(n)) - 6;
  const std::uint64_t tiles = std::uint64_t{1} << middle_bits;
  const std::uint64_t stride = n / 8;
  for (std::uint64_t m = 0; m < tiles; ++m) {
    const std::uint64_t mirror = middle_bits == 0 ? 0 : reverse_bits32(static_cast<std::uint32_t>(m)) >> (32 - middle_bits);
    if (mirror < m) continue;
    float* tile_re = re + 8 * m;
    float* tile_im = im + 8 * m;
    if (mirror == m) {
      reversed_tile_avx2(tile_re, tile_im, tile_re, tile_im, stride, stride, w);
      continue;
    }
    float* mirror_re = re + 8 * mirror;
    float* mirror_im = im + 8 * mirror;
    // Both tiles are read before either is written; their two independent
    // chains of butterflies overlap.
    __m256 xr[8], xi[8], yr[8], yi[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t row = std::uint64_t(kReverse3[k]) * stride;
      xr[k] = _mm256_loadu_ps(tile_re + row);
      xi[k] = _mm256_loadu_ps(tile_im + row);
      yr[k] = _mm256_loadu_ps(mirror_re + row);
      yi[k] = _mm256_loadu_ps(mirror_im + row);
    }
    three_stages8(xr, xi, w);
    three_stages8(yr, yi, w);
    transpose8(xr);
    transpose8(xi);
    transpose8(yr);
    transpose8(yi);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t row = std::uint64_t(kReverse3[k]) * stride;
      _mm256_storeu_ps(mirror_re + row, xr[k]);
      _mm256_storeu_ps(mirror_im + row, xi[k]);
      _mm256_storeu_ps(tile_re + row, yr[k]);
      _mm256_storeu_ps(tile_im + row, yi[k]);
    }
  }
}

__attribute__((target("avx2"))) void reverse_and_first_three_stages_avx2(float* re, float* im, const float* cosine,
                                                                         const float* sine,
                                                                         std::uint64_t n) noexcept {
  reverse_and_first_three_stages(re, im, cosine, sine, n);
}

// The same 256-bit operations where AVX-512VL gives 32 vector registers: a
// whole tile and the butterfly temporaries stay in registers.
__attribute__((target("avx2,avx512f,avx512vl"))) void reverse_and_first_three_stages_avx512vl(
    float* re, float* im, const float* cosine, const float* sine, std::uint64_t n) noexcept {
  reverse_and_first_three_stages(re, im, cosine, sine, n);
}

// The two stages of half-spans g and 2g at once (g >= 8, 4g <= n): each
// value takes the same two butterflies as in the stage-by-stage order.
__attribute__((target("avx2"))) void stage_pair_avx2(float* re, float* im, const float* cosine, const float* sine,
                                                     std::uint64_t n, std::uint64_t g) noexcept {
  const float* c1 = cosine + (n - 2 * g);
  const float* s1 = sine + (n - 2 * g);
  const float* c2 = cosine + (n - 4 * g);
  const float* s2 = sine + (n - 4 * g);
  for (std::uint64_t base = 0; base < n; base += 4 * g) {
    float* r = re + base;
    float* i = im + base;
    for (std::uint64_t u = 0; u < g; u += 8) {
      __m256 ar = _mm256_loadu_ps(r + u), ai = _mm256_loadu_ps(i + u);
      __m256 br = _mm256_loadu_ps(r + u + g), bi = _mm256_loadu_ps(i + u + g);
      __m256 cr = _mm256_loadu_ps(r + u + 2 * g), ci = _mm256_loadu_ps(i + u + 2 * g);
      __m256 dr = _mm256_loadu_ps(r + u + 3 * g), di = _mm256_loadu_ps(i + u + 3 * g);
      const __m256 w1c = _mm256_loadu_ps(c1 + u), w1s = _mm256_loadu_ps(s1 + u);
      butterfly8(ar, ai, br, bi, w1c, w1s);
      butterfly8(cr, ci, dr, di, w1c, w1s);
      butterfly8(ar, ai, cr, ci, _mm256_loadu_ps(c2 + u), _mm256_loadu_ps(s2 + u));
      butterfly8(br, bi, dr, di, _mm256_loadu_ps(c2 + g + u), _mm256_loadu_ps(s2 + g + u));
      _mm256_storeu_ps(r + u, ar);
      _mm256_storeu_ps(i + u, ai);
      _mm256_storeu_ps(r + u + g, br);
      _mm256_storeu_ps(i + u + g, bi);
      _mm256_storeu_ps(r + u + 2 * g, cr);
      _mm256_storeu_ps(i + u + 2 * g, ci);
      _mm256_storeu_ps(r + u + 3 * g, dr);
      _mm256_storeu_ps(i + u + 3 * g, di);
    }
  }
}

// The three stages of half-spans g, 2g and 4g at once (g >= 8, 8g <= n):
// eight rows u + k·g of each block of 8g, each value taking the same three
// butterflies as in the stage-by-stage order.
__attribute__((target("avx2"), always_inline)) inline void stage_triple(float* re, float* im, const float* cosine,
                                                                        const float* sine, std::uint64_t n,
                                                                        std::uint64_t g) noexcept {
  const float* c1 = cosine + (n - 2 * g);
  const float* s1 = sine + (n - 2 * g);
  const float* c2 = cosine + (n - 4 * g);
  const float* s2 = sine + (n - 4 * g);
  const float* c3 = cosine + (n - 8 * g);
  const float* s3 = sine + (n - 8 * g);
  for (std::uint64_t base = 0; base < n; base += 8 * g) {
    float* r = re + base;
    float* i = im + base;
    for (std::uint64_t u = 0; u < g; u += 8) {
      __m256 xr[8];
      __m256 xi[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        xr[k] = _mm256_loadu_ps(r + u + std::uint64_t(k) * g);
        xi[k] = _mm256_loadu_ps(i + u + std::uint64_t(k) * g);
      }
      const __m256 w1c = _mm256_loadu_ps(c1 + u), w1s = _mm256_loadu_ps(s1 + u);
#pragma GCC unroll 8
      for (int k = 0; k < 8; k += 2) butterfly8(xr[k], xi[k], xr[k + 1], xi[k + 1], w1c, w1s);
#pragma GCC unroll 8
      for (int h = 0; h < 2; ++h) {
        const __m256 w2c = _mm256_loadu_ps(c2 + std::uint64_t(h) * g + u);
        const __m256 w2s = _mm256_loadu_ps(s2 + std::uint64_t(h) * g + u);
        butterfly8(xr[h], xi[h], xr[h + 2], xi[h + 2], w2c, w2s);
        butterfly8(xr[h + 4], xi[h + 4], xr[h + 6], xi[h + 6], w2c, w2s);
      }
#pragma GCC unroll 8
      for (int q = 0; q < 4; ++q) {
        butterfly8(xr[q], xi[q], xr[q + 4], xi[q + 4], _mm256_loadu_ps(c3 + std::uint64_t(q) * g + u),
                   _mm256_loadu_ps(s3 + std::uint64_t(q) * g + u));
      }
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        _mm256_storeu_ps(r + u + std::uint64_t(k) * g, xr[k]);
        _mm256_storeu_ps(i + u + std::uint64_t(k) * g, xi[k]);
      }
    }
  }
}

__attribute__((target("avx2"))) void stage_triple_avx2(float* re, float* im, const float* cosine, const float* sine,
                                                       std::uint64_t n, std::uint64_t g) noexcept {
  stage_triple(re, im, cosine, sine, n, g);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void stage_triple_avx512vl(float* re, float* im,
                                                                            const float* cosine,
                                                                            const float* sine, std::uint64_t n,
                                                                            std::uint64_t g) noexcept {
  stage_triple(re, im, cosine, sine, n, g);
}
#endif

} // namespace

void fill_bit_reversal_table(std::uint32_t bits, std::vector<SwapPair>& pairs) {
  const std::uint64_t n = std::uint64_t{1} << bits;
  const std::uint32_t shift = 32 - bits;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    // A shift by 32 is undefined; only bits == 0 (n == 1) would need it.
    const std::uint32_t r = shift >= 32 ? 0 : reverse_bits32(index) >> shift;
    if (index < r) pairs.push_back({index, r});
  }
}

FftTableLengths PreparedFft::validate(std::uint64_t n) {
  const std::uint32_t bits = checked_bits(n);
  return {n - 1, n - 1, swap_pair_count(bits)};
}

PreparedFft PreparedFft::create(std::uint64_t n) {
  const FftTableLengths lengths = validate(n);
  const auto bits = static_cast<std::uint32_t>(std::countr_zero(n));
  PreparedFft plan;
  plan.n_ = n;
  plan.cosine_.reserve(lengths.cosine);
  plan.sine_.reserve(lengths.sine);
  const std::uint64_t half = n / 2;
  const auto size = static_cast<float>(n);
  for (std::uint64_t i = 0; i < half; ++i) {
    const float theta = static_cast<float>(i) * 6.2831855f / size;
    plan.cosine_.push_back(std::cos(theta));
    plan.sine_.push_back(std::sin(theta));
  }
  for (std::uint64_t stride = 2; stride < n; stride *= 2) {
    for (std::uint64_t i = 0; i < half; i += stride) {
      plan.cosine_.push_back(plan.cosine_[i]);
      plan.sine_.push_back(plan.sine_[i]);
    }
  }
  if (lengths.swap_pairs > 0) {
    plan.swaps_.reserve(lengths.swap_pairs);
    fill_bit_reversal_table(bits, plan.swaps_);
  }
  return plan;
}

std::uint64_t PreparedFft::total_steps() const noexcept {
  return swaps_.size() + (n_ / 2) * static_cast<std::uint64_t>(std::countr_zero(n_));
}

bool PreparedFft::process(std::span<float> re, std::span<float> im, FftCursor& cursor,
                          std::uint64_t budget) const noexcept {
  if (re.size() != n_) length_mismatch("real", re.size(), n_);
  if (im.size() != n_) length_mismatch("imaginary", im.size(), n_);

  const std::uint64_t pairs = swaps_.size();
  const std::uint64_t per_stage = n_ / 2;
#if FFT_HAVE_X86
  const bool use_avx2 = base::cpu_features().avx2;
#endif
  std::uint64_t g = 0;
  std::uint64_t j = 0;
  std::uint64_t remaining = 0;

#if FFT_HAVE_X86
  // A fresh transform whose budget covers the swaps and the first three
  // stages takes them in one fused pass; the cursor ends where the step by
  // step order would leave it.
  if (use_avx2 && n_ >= 64 && cursor.position == 0 && cursor.half_span <= 1 && cursor.butterfly == 0 &&
      budget >= pairs && budget - pairs >= 3 * per_stage) {
    if (base::cpu_features().avx512vl) {
      reverse_and_first_three_stages_avx512vl(re.data(), im.data(), cosine_.data(), sine_.data(), n_);
    } else {
      reverse_and_first_three_stages_avx2(re.data(), im.data(), cosine_.data(), sine_.data(), n_);
    }
    cursor.position = pairs;
    remaining = budget - pairs - 3 * per_stage;
    g = 8;
    j = 0;
    return run_butterflies(re.data(), im.data(), cursor, g, j, remaining);
  }
#endif

  // Swap phase.
  const std::uint64_t position = cursor.position;
  std::uint64_t reach = 0;
  if (__builtin_add_overflow(position, budget, &reach)) reach = UINT64_MAX;
  const std::uint64_t end = std::min(reach, pairs);
  for (std::uint64_t p = position; p < end; ++p) {
    const SwapPair pair = swaps_[p];
    std::swap(re[pair.i], re[pair.j]);
    std::swap(im[pair.i], im[pair.j]);
  }
  cursor.position = end;
  g = cursor.half_span == 0 ? 1 : cursor.half_span;
  if (reach <= pairs || g >= n_) return g == n_;
  remaining = reach - std::max(position, pairs);

  // Butterfly phase.
  j = cursor.butterfly;
  if ((g & (g - 1)) != 0 || j >= per_stage) {
    base::invariant_failure_abort("FFT cursor does not belong to this plan");
  }
  return run_butterflies(re.data(), im.data(), cursor, g, j, remaining);
}

bool PreparedFft::run_butterflies(float* re, float* im, FftCursor& cursor, std::uint64_t g, std::uint64_t j,
                                  std::uint64_t remaining) const noexcept {
  const std::uint64_t per_stage = n_ / 2;
  const float* cosine = cosine_.data();
  const float* sine = sine_.data();
#if FFT_HAVE_X86
  const base::CpuFeatures& features = base::cpu_features();
  const bool use_avx2 = features.avx2;
  const bool use_sse2 = features.sse2;
  const bool use_avx512vl = features.avx512vl;
#endif
  while (remaining > 0 && g < n_) {
#if FFT_HAVE_X86
    // Whole stages that fit the budget run fused; the steps they take and
    // the bits they give are those of the stage-by-stage order.
    if (use_avx2 && j == 0) {
      if (g == 1 && n_ >= 64 && remaining / 3 >= per_stage) {
        first_three_stages_avx2(re, im, cosine, sine, n_);
        remaining -= 3 * per_stage;
        g = 8;
        continue;
      }
      // An odd number of stages left: three of them at once, the rest in pairs.
      if (g >= 8 && 8 * g <= n_ && (std::countr_zero(n_ / g) & 1) != 0 && remaining / 3 >= per_stage) {
        if (use_avx512vl) {
          stage_triple_avx512vl(re, im, cosine, sine, n_, g);
        } else {
          stage_triple_avx2(re, im, cosine, sine, n_, g);
        }
        remaining -= 3 * per_stage;
        g *= 8;
        continue;
      }
      if (g >= 8 && 4 * g <= n_ && remaining / 2 >= per_stage) {
        stage_pair_avx2(re, im, cosine, sine, n_, g);
        remaining -= 2 * per_stage;
        g *= 4;
        continue;
      }
    }
#endif
    const std::uint64_t stop = j + std::min(remaining, per_stage - j);
#if FFT_HAVE_X86
    if (use_avx2) {
      butterflies_avx2(re, im, cosine, sine, n_, g, j, stop);
    } else if (use_sse2) {
      butterflies_sse2(re, im, cosine, sine, n_, g, j, stop);
    } else
#endif
    {
      butterflies_portable(re, im, cosine, sine, n_, g, j, stop);
    }
    remaining -= stop - j;
    j = stop;
    if (j == per_stage) {
      g *= 2;
      j = 0;
    }
  }
  cursor.half_span = g;
  cursor.butterfly = j;
  return g == n_;
}

} // namespace fft
