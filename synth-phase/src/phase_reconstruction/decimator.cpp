/*
 * Reduces 32 input samples to one output through four half-band stages, which leave 16, 8, 4 and 2
 * values, and a symmetric 129-tap filter evaluated once per two values. A stage first pushes its
 * input into ring buffers and then computes its outputs from the newest window, so the order of
 * push, compute and next stage is fixed. The value form has scalar, AVX and AVX-512 kernels over
 * one ring layout, and the interval form runs the same cascade on enclosures. The rings and their
 * indices carry the filter history between calls, and a saved step can be undone.
 */
#include "synth/phase_reconstruction/decimator.hpp"

// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <new>

#include "dsp/enclosure/packed.hpp"
#include "enclosure.hpp"

namespace synth {

namespace {

using dsp::Interval;

// Stores M input pairs; the value forms turn non-finite values into 0.
template <int M, class T>
void push_pairs(HalfbandStageOf<T>& s, const T* x) noexcept {
  // The index names the slot of the newest pair, so writing starts one past it and wraps at 64.
  // Even values are stored twice, 64 slots apart, which lets a reader take a contiguous window
  // across the wrap. Each output needs a single odd value, so 32 slots without a second copy do
  // for those. With start 62 and M 2 the even values go to slots 63 and 0, the odd ones to 31 and
  // 0.
  const std::uint64_t start = s.index;
  for (int m = 0; m < M; ++m) {
    const std::uint64_t p = (start + 1 + std::uint64_t(m)) & 63;
    T e = x[2 * m];
    T o = x[2 * m + 1];
    // A NaN kept in the ring would spoil every output whose window still contains it. Intervals
    // are stored as given, because DecimatorBounds tests them before pushing.
    if constexpr (std::is_same_v<T, double>) {
      e = finite(e) ? e : 0.0;
      o = finite(o) ? o : 0.0;
    }
    s.even[p] = e;
    s.even[p + 64] = e;
    s.odd[p & 31] = o;
  }
  s.index = (start + M) & 63;
}

// push_pairs on the value form, four pairs to a vector step: the inputs are
// split into even and odd values and non-finite ones become 0, as there.
// The cascade's indices only ever advance by M from zero, so the M new
// positions of a ring are consecutive except that the last may wrap to 0;
// a state whose index is not a multiple of M takes the scalar form.
template <int M>
__attribute__((target("avx"))) void push_pairs_avx(HalfbandStage& s, const double* x) noexcept {
  static_assert(M % 4 == 0);
  const std::uint64_t start = s.index;
  if (start % M != 0) return push_pairs<M>(s, x);
  const __m256d zero = _mm256_setzero_pd();
  double* even = s.even.data() + start + 1;  // start + M <= 64: always inside the doubled ring
  // The odd ring has no second copy, so a vector reaching past slot 31 would leave the array. The
  // values wait here until the wrap is handled below.
  alignas(32) double odd[M];
  for (int m = 0; m < M; m += 4) {
    __m256d a = _mm256_loadu_pd(x + 2 * m);
    __m256d b = _mm256_loadu_pd(x + 2 * m + 4);
    // v - v is 0 for a finite v and NaN for an infinity or NaN. The ordered compare turns that
    // into a mask of all ones or all zeros, so the AND keeps v or yields +0.
    a = _mm256_and_pd(a, _mm256_cmp_pd(_mm256_sub_pd(a, a), zero, _CMP_EQ_OQ));
    b = _mm256_and_pd(b, _mm256_cmp_pd(_mm256_sub_pd(b, b), zero, _CMP_EQ_OQ));
    const __m256d low = _mm256_permute2f128_pd(a, b, 0x20);   // e0 o0 e2 o2
    const __m256d high = _mm256_permute2f128_pd(a, b, 0x31);  // e1 o1 e3 o3
    // Unpacking low against high restores time order: e0 e1 e2 e3 here and o0 o1 o2 o3 in the next
    // store.
    _mm256_storeu_pd(even + m, _mm256_unpacklo_pd(low, high));
    _mm256_store_pd(odd + m, _mm256_unpackhi_pd(low, high));
  }
  // When the last new position wraps to 0, the vectors stop one short of it.
  const int whole = start + M < 64 ? M : M - 4;
  for (int m = 0; m < whole; m += 4) _mm256_storeu_pd(even + 64 + m, _mm256_loadu_pd(even + m));
  // With start 48 and M 16 the first copies fill slots 49 to 64, and 64 is already the second copy
  // of slot 0. The other copies go by vector to 113 to 124 and singly to 125 to 127; the last
  // value goes to slot 0, since 128 lies outside the array.
  if (whole < M) {
    for (int m = whole; m + 1 < M; ++m) even[64 + m] = even[m];
    s.even[0] = even[M - 1];
  }
  const std::uint64_t odd_start = start & 31;
  double* odd_ring = s.odd.data() + odd_start + 1;
  // The odd ring wraps twice as often as the even one: start 16 with M 16 reaches its end while
  // the even ring still has room.
  const int odd_whole = odd_start + M < 32 ? M : M - 4;
  for (int m = 0; m < odd_whole; m += 4) _mm256_storeu_pd(odd_ring + m, _mm256_load_pd(odd + m));
  if (odd_whole < M) {
    for (int m = odd_whole; m + 1 < M; ++m) odd_ring[m] = odd[m];
    s.odd[0] = odd[M - 1];
  }
  s.index = (start + M) & 63;
}

// The same for Halfband4's two pairs in 128-bit vectors.
void push_two_pairs(HalfbandStage& s, const double* x) noexcept {
  const std::uint64_t start = s.index;
  if (start % 2 != 0) return push_pairs<2>(s, x);
  const __m128d zero = _mm_setzero_pd();
  __m128d a = _mm_loadu_pd(x);
  __m128d b = _mm_loadu_pd(x + 2);
  a = _mm_and_pd(a, _mm_cmpeq_pd(_mm_sub_pd(a, a), zero));
  b = _mm_and_pd(b, _mm_cmpeq_pd(_mm_sub_pd(b, b), zero));
  const __m128d even = _mm_unpacklo_pd(a, b);
  const __m128d odd = _mm_unpackhi_pd(a, b);
  _mm_storeu_pd(s.even.data() + start + 1, even);
  // At start 62 the store above fills slots 63 and 64, so the remaining copies belong at 127 and 0
  // and are written as separate halves.
  if (start + 2 < 64) {
    _mm_storeu_pd(s.even.data() + start + 65, even);
  } else {
    _mm_storel_pd(s.even.data() + 127, even);
    _mm_storeh_pd(s.even.data(), even);
  }
  const std::uint64_t odd_start = start & 31;
  if (odd_start + 2 < 32) {
    _mm_storeu_pd(s.odd.data() + odd_start + 1, odd);
  } else {
    _mm_storel_pd(s.odd.data() + 31, odd);
    _mm_storeh_pd(s.odd.data(), odd);
  }
  s.index = (start + 2) & 63;
}

// Points at the oldest even value the M outputs need. Output j reads 32 values from e + j, so the
// last output ends at index + 64, the second copy of the newest slot. For M 16 and index 0 the
// window runs from 18 to 64, which is 47 values and fits the 64-slot history.
template <int M, class T>
const T* window_of(const HalfbandStageOf<T>& s) noexcept {
  return s.even.data() + (s.index + 64 - (M + 30));
}

// The centre value of an output is the odd one 16 pairs before the newest even value it reads; in
// time it falls between the window's elements 15 and 16. For M 16 the oldest one needed is 31
// pairs back, so 32 slots are just enough.
template <int M, class T>
const T& odd_of(const HalfbandStageOf<T>& s, int j) noexcept {
  return s.odd[(s.index + 64 - 16 - std::uint64_t(M - 1 - j)) & 31];
}

template <int M>
void outputs_scalar(const HalfbandStage& s, const std::array<double, 16>& c, double* y, int from = 0) noexcept {
  const double* e = window_of<M>(s);
  for (int j = from; j < M; ++j) y[j] = halfband::output(c, e + j, odd_of<M>(s, j));
}

// One load works only while all four slots end at or before slot 31. With M 16, index 16 and j0 12
// the slots are 29, 30, 31 and 0, so the lanes are fetched one by one through odd_of, which wraps.
template <int M>
__attribute__((target("avx"), always_inline)) inline __m256d odd_vector(const HalfbandStage& s, int j0) noexcept {
  const double* first_odd = &odd_of<M>(s, j0);
  return first_odd + 3 <= s.odd.data() + 31
             ? _mm256_loadu_pd(first_odd)
             : _mm256_set_pd(odd_of<M>(s, j0 + 3), odd_of<M>(s, j0 + 2), odd_of<M>(s, j0 + 1), *first_odd);
}

// Four outputs to a vector; with eight or more outputs two vectors at a time
// share each coefficient.
template <int M>
__attribute__((target("avx"))) void outputs_avx(const HalfbandStage& s, const std::array<double, 16>& c,
                                                double* y) noexcept {
  // Lane l computes output j0 + l from the window shifted by l. The four partial sums by k modulo
  // 4, and the order in which they are added, follow halfband::output. Floating-point addition is
  // not associative, so another grouping, or a fused multiply-add with its single rounding, could
  // change the low bits between vector levels.
  const double* e = window_of<M>(s);
  const __m256d half = _mm256_set1_pd(0.5);
  if constexpr (M >= 8) {
    for (int j0 = 0; j0 < M; j0 += 8) {
      const double* w = e + j0;
      __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
      __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
// The a sums belong to outputs j0 to j0 + 3 and the b sums to the next four. Their window starts
// four values later, so the mirrored value sits at w + 4 + 31 - k, which is w + 35 - k.
#define SYNTH_PRODUCTS(k, ga, gb)                                                                            \
  {                                                                                                          \
    const __m256d ck = _mm256_set1_pd(c[std::size_t(k)]);                                                    \
    ga = _mm256_add_pd(ga, _mm256_mul_pd(ck, _mm256_add_pd(_mm256_loadu_pd(w + (k)), _mm256_loadu_pd(w + 31 - (k))))); \
    gb = _mm256_add_pd(gb, _mm256_mul_pd(ck, _mm256_add_pd(_mm256_loadu_pd(w + 4 + (k)), _mm256_loadu_pd(w + 35 - (k))))); \
  }
      for (int k = 0; k < 16; k += 4) {
        SYNTH_PRODUCTS(k, a0, b0)
        SYNTH_PRODUCTS(k + 1, a1, b1)
        SYNTH_PRODUCTS(k + 2, a2, b2)
        SYNTH_PRODUCTS(k + 3, a3, b3)
      }
#undef SYNTH_PRODUCTS
      const __m256d sum_a = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), a2), a3);
      const __m256d sum_b = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(b0, b1), b2), b3);
      _mm256_storeu_pd(y + j0, _mm256_add_pd(_mm256_mul_pd(half, odd_vector<M>(s, j0)), sum_a));
      _mm256_storeu_pd(y + j0 + 4, _mm256_add_pd(_mm256_mul_pd(half, odd_vector<M>(s, j0 + 4)), sum_b));
    }
  } else {
    for (int j0 = 0; j0 < M; j0 += 4) {
      const double* w = e + j0;
#define SYNTH_PRODUCT(k) \
  _mm256_mul_pd(_mm256_set1_pd(c[std::size_t(k)]), _mm256_add_pd(_mm256_loadu_pd(w + (k)), _mm256_loadu_pd(w + 31 - (k))))
      __m256d g0 = _mm256_setzero_pd(), g1 = g0, g2 = g0, g3 = g0;
      for (int k = 0; k < 16; k += 4) {
        g0 = _mm256_add_pd(g0, SYNTH_PRODUCT(k));
        g1 = _mm256_add_pd(g1, SYNTH_PRODUCT(k + 1));
        g2 = _mm256_add_pd(g2, SYNTH_PRODUCT(k + 2));
        g3 = _mm256_add_pd(g3, SYNTH_PRODUCT(k + 3));
      }
#undef SYNTH_PRODUCT
      const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(g0, g1), g2), g3);
      _mm256_storeu_pd(y + j0, _mm256_add_pd(_mm256_mul_pd(half, odd_vector<M>(s, j0)), sum));
    }
  }
}

template <int M>
__attribute__((target("avx512f"))) void outputs_avx512(const HalfbandStage& s, const std::array<double, 16>& c,
                                                       double* y) noexcept {
  const double* e = window_of<M>(s);
  // Each pass writes eight outputs, so M must be a multiple of eight; stage_outputs uses this
  // kernel only from M 8 up.
  for (int j0 = 0; j0 < M; j0 += 8) {
    const double* w = e + j0;
#define SYNTH_PRODUCT(k) \
  _mm512_mul_pd(_mm512_set1_pd(c[std::size_t(k)]), _mm512_add_pd(_mm512_loadu_pd(w + (k)), _mm512_loadu_pd(w + 31 - (k))))
    __m512d g0 = _mm512_setzero_pd(), g1 = g0, g2 = g0, g3 = g0;
    for (int k = 0; k < 16; k += 4) {
      g0 = _mm512_add_pd(g0, SYNTH_PRODUCT(k));
      g1 = _mm512_add_pd(g1, SYNTH_PRODUCT(k + 1));
      g2 = _mm512_add_pd(g2, SYNTH_PRODUCT(k + 2));
      g3 = _mm512_add_pd(g3, SYNTH_PRODUCT(k + 3));
    }
#undef SYNTH_PRODUCT
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(g0, g1), g2), g3);
    const double* first_odd = &odd_of<M>(s, j0);
    __m512d odd;
    // With M 8 and index 16 the slots are 25 to 31 and then 0, so a single load would run past the
    // ring and the lanes are gathered instead.
    if (first_odd + 7 <= s.odd.data() + 31) {
      odd = _mm512_loadu_pd(first_odd);
    } else {
      alignas(64) double lanes[8];
      for (int l = 0; l < 8; ++l) lanes[l] = odd_of<M>(s, j0 + l);
      odd = _mm512_load_pd(lanes);
    }
    _mm512_storeu_pd(y + j0, _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(0.5), odd), sum));
  }
}

// Halfband4's two outputs side by side in one 128-bit vector.
void outputs_pair(const HalfbandStage& s, const std::array<double, 16>& c, double* y) noexcept {
  const double* w = window_of<2>(s);
  __m128d g0 = _mm_setzero_pd(), g1 = g0, g2 = g0, g3 = g0;
#define SYNTH_PRODUCT(k) \
  _mm_mul_pd(_mm_set1_pd(c[std::size_t(k)]), _mm_add_pd(_mm_loadu_pd(w + (k)), _mm_loadu_pd(w + 31 - (k))))
  for (int k = 0; k < 16; k += 4) {
    g0 = _mm_add_pd(g0, SYNTH_PRODUCT(k));
    g1 = _mm_add_pd(g1, SYNTH_PRODUCT(k + 1));
    g2 = _mm_add_pd(g2, SYNTH_PRODUCT(k + 2));
    g3 = _mm_add_pd(g3, SYNTH_PRODUCT(k + 3));
  }
#undef SYNTH_PRODUCT
  const __m128d sum = _mm_add_pd(_mm_add_pd(_mm_add_pd(g0, g1), g2), g3);
  // _mm_set_pd takes the high lane first, so output 1 is named before output 0. Their slots need
  // not be adjacent: at index 16 they are 31 and 0.
  const __m128d odd = _mm_set_pd(odd_of<2>(s, 1), odd_of<2>(s, 0));
  _mm_storeu_pd(y, _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0.5), odd), sum));
}

template <int M>
void stage_outputs(VectorLevel level, const HalfbandStage& s, const std::array<double, 16>& c, double* y) noexcept {
  // A kernel must not be wider than the stage's output count. At Lanes8 the 16- and 8-output
  // stages use AVX-512, the 4-output stage stays with AVX and the 2-output stage with 128-bit
  // vectors. The if constexpr also keeps the wide kernels from being instantiated for stages too
  // small for them.
  if constexpr (M >= 8) {
    if (level == VectorLevel::Lanes8) return outputs_avx512<M>(s, c, y);
  }
  if constexpr (M >= 4) {
    if (level != VectorLevel::Scalar) return outputs_avx<M>(s, c, y);
  } else {
    if (level != VectorLevel::Scalar) return outputs_pair(s, c, y);
  }
  outputs_scalar<M>(s, c, y);
}

// Folds the partial sums strictly from left to right. All three final kernels end here, so the
// reduction has the same order in each.
double final_sum(const double (&a)[8]) noexcept {
  return ((((((a[0] + a[1]) + a[2]) + a[3]) + a[4]) + a[5]) + a[6]) + a[7];
}

// Applies 129 taps given as 65 numbers: b[k] weighs x[k] and its mirror x[128 - k], and b[64]
// weighs the centre x[64] alone. The eight partial sums collect k modulo 8, matching the lanes of
// the vector kernels.
double final_scalar(const double* x, const std::array<double, 65>& b) noexcept {
  double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 64; k += 8) {
    for (int g = 0; g < 8; ++g) a[g] = a[g] + b[std::size_t(k + g)] * (x[k + g] + x[128 - k - g]);
  }
  return final_sum(a) + b[64] * x[64];
}

// Swapping the halves turns 0 1 2 3 into 2 3 0 1, and swapping within each half then gives 3 2 1
// 0.
__attribute__((target("avx"))) __m256d reverse4(__m256d v) noexcept {
  return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 1), 0x5);
}

__attribute__((target("avx"))) double final_avx(const double* x, const std::array<double, 65>& b) noexcept {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  for (int q = 0; q < 8; ++q) {
    const int k = 8 * q;
    // For k 0 the mirrored load covers x[125] to x[128]; reversed, x[128] meets x[0] and x[125]
    // meets x[3]. The load from x + 121 does the same for x[4] to x[7].
    const __m256d pl = _mm256_add_pd(_mm256_loadu_pd(x + k), reverse4(_mm256_loadu_pd(x + 125 - k)));
    const __m256d ph = _mm256_add_pd(_mm256_loadu_pd(x + k + 4), reverse4(_mm256_loadu_pd(x + 121 - k)));
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_loadu_pd(b.data() + k), pl));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_loadu_pd(b.data() + k + 4), ph));
  }
  alignas(32) double a[8];
  _mm256_store_pd(a, lo);
  _mm256_store_pd(a + 4, hi);
  return final_sum(a) + b[64] * x[64];
}

__attribute__((target("avx512f"))) double final_avx512(const double* x, const std::array<double, 65>& b) noexcept {
  // _mm512_set_epi64 lists the highest lane first, so lane 0 takes element 7. For k 0 the load
  // from x + 121 thus puts x[128] opposite x[0].
  const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  __m512d acc = _mm512_setzero_pd();
  for (int q = 0; q < 8; ++q) {
    const int k = 8 * q;
    const __m512d pair =
        _mm512_add_pd(_mm512_loadu_pd(x + k), _mm512_permutexvar_pd(reverse, _mm512_loadu_pd(x + 121 - k)));
    acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_loadu_pd(b.data() + k), pair));
  }
  alignas(64) double a[8];
  _mm512_store_pd(a, acc);
  return final_sum(a) + b[64] * x[64];
}

template <class T>
void push_final(std::array<T, 512>& ring, std::uint64_t& index, T v) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    if (!finite(v)) v = 0.0;
  }
  // The index advances before the store, so it names the newest value. The second copy 256 slots
  // on gives final_output a contiguous window.
  index = (index + 1) & 255;
  ring[index] = v;
  ring[index + 256] = v;
}

double final_output(VectorLevel level, const HalfbandDecimator& d, const std::array<double, 65>& b) noexcept {
  // This makes x[128] the second copy of the newest value and x[0] the value 128 pushes older.
  // Even at index 255 the window ends at 511, the last element of the ring.
  const double* x = d.final_ring.data() + d.final_index + 128;
  switch (level) {
    case VectorLevel::Lanes8: return final_avx512(x, b);
    case VectorLevel::Lanes4: return final_avx(x, b);
    case VectorLevel::Scalar: break;
  }
  return final_scalar(x, b);
}

// Returns M when all values are finite, which is why callers test for a lane below M.
template <int M>
std::uint64_t first_nonfinite(const double* y) noexcept {
  for (int j = 0; j < M; ++j) {
    if (!finite(y[j])) return std::uint64_t(j);
  }
  return M;
}

// Interval half-band outputs from a stage's current window.
template <int M>
void interval_outputs(const HalfbandStageOf<Interval>& s, const DecimatorCoefficients& c, Interval* y) noexcept {
  const Interval* e = window_of<M>(s);
  std::array<Interval, M> acc{};
  std::array<dsp::packed::SymmetricRun, 16> runs;
  std::size_t count = 0;
  // One run carries one coefficient across all M outputs: its element j pairs e[k + j] with e[31 -
  // k + j], as halfband::output does. Zero coefficients are left out, so only the first count runs
  // are handed on.
  for (int k = 0; k < 16; ++k) {
    const double ck = c.halfband[std::size_t(k)];
    if (ck == 0.0) continue;
    runs[count++] = {ck, std::span<const Interval>(e + k, M), std::span<const Interval>(e + 31 - k, M)};
  }
  dsp::packed::symmetric_runs(M != 2 && c.avx2 != 0, std::span(runs.data(), count), acc);
  for (int j = 0; j < M; ++j) y[j] = Interval::add_or_identity(acc[std::size_t(j)], Interval::scale(odd_of<M>(s, j), 0.5));
}

template <int M>
std::uint64_t first_unbounded(const Interval* y) noexcept {
  for (int j = 0; j < M; ++j) {
    if (!y[j].is_finite()) return std::uint64_t(j);
  }
  return M;
}

// The value cascade on the vector levels in one function: the same stores
// and the same kernels as the stage-by-stage form, without its per-stage
// dispatch, with the rings filled four pairs at a time.
__attribute__((target("avx"))) double decimate_vector(HalfbandDecimator& d, const DecimatorCoefficients& c,
                                                      const double* input) noexcept {
  auto& stages = d.stages;
  // Each array holds one stage's outputs and serves at once as the next stage's input pairs: the
  // 16 values of y1 are the eight pairs pushed into stages[1].
  alignas(32) double y1[16], y2[8], y3[4], y4[2];
  push_pairs_avx<16>(stages[0], input);
  if (c.level == VectorLevel::Lanes8) {
    outputs_avx512<16>(stages[0], c.halfband, y1);
  } else {
    outputs_avx<16>(stages[0], c.halfband, y1);
  }
  push_pairs_avx<8>(stages[1], y1);
  if (c.level == VectorLevel::Lanes8) {
    outputs_avx512<8>(stages[1], c.halfband, y2);
  } else {
    outputs_avx<8>(stages[1], c.halfband, y2);
  }
  push_pairs_avx<4>(stages[2], y2);
  outputs_avx<4>(stages[2], c.halfband, y3);
  push_two_pairs(stages[3], y3);
  outputs_pair(stages[3], c.halfband, y4);
  push_final(d.final_ring, d.final_index, y4[0]);
  push_final(d.final_ring, d.final_index, y4[1]);
  return final_output(c.level, d, c.final_taps);
}

// The slots a step's pushes land in follow from the indices alone: M pairs
// after each stage's index (16, 8, 4, 2) and two values after the final one.
template <class T, class D>
void save_cascade(const D& d, CascadeUndoOf<T>& u) noexcept {
  // Must run before the step, while the indices still point just ahead of the slots it will
  // overwrite. The four stages take 30 pairs, which makes 60 even entries with both copies and 30
  // odd ones, plus four entries for the final ring.
  std::size_t e = 0;
  std::size_t o = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const HalfbandStageOf<T>& s = d.stages[k];
    u.stage_index[k] = s.index;
    for (std::uint64_t m = 0; m < (16u >> k); ++m) {
      const std::uint64_t p = (s.index + 1 + m) & 63;
      u.even[e++] = s.even[p];
      u.even[e++] = s.even[p + 64];
      u.odd[o++] = s.odd[p & 31];
    }
  }
  u.final_index = d.final_index;
  for (std::uint64_t m = 0; m < 2; ++m) {
    const std::uint64_t p = (d.final_index + 1 + m) & 255;
    u.final_slots[2 * m] = d.final_ring[p];
    u.final_slots[2 * m + 1] = d.final_ring[p + 256];
  }
}

template <class T, class D>
void restore_cascade(D& d, const CascadeUndoOf<T>& u) noexcept {
  std::size_t e = 0;
  std::size_t o = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    HalfbandStageOf<T>& s = d.stages[k];
    // The saved index comes back first because the slot positions below are computed from it. One
    // snapshot covers one step, so the undo has to come before another step is taken. A checked
    // step that stopped half way is covered too: slots it did not reach get back the value they
    // still hold.
    s.index = u.stage_index[k];
    for (std::uint64_t m = 0; m < (16u >> k); ++m) {
      const std::uint64_t p = (s.index + 1 + m) & 63;
      s.even[p] = u.even[e++];
      s.even[p + 64] = u.even[e++];
      s.odd[p & 31] = u.odd[o++];
    }
  }
  d.final_index = u.final_index;
  for (std::uint64_t m = 0; m < 2; ++m) {
    const std::uint64_t p = (d.final_index + 1 + m) & 255;
    d.final_ring[p] = u.final_slots[2 * m];
    d.final_ring[p + 256] = u.final_slots[2 * m + 1];
  }
}

}  // namespace

namespace halfband {
// Computes one half-band output. The 16 coefficients weigh mirrored pairs of the 32 even values,
// e[k] with e[31 - k]. In a half-band filter the other taps are zero except the centre one, so a
// single odd value enters, with weight 0.5.
double output(const std::array<double, 16>& c, const double* e, double odd) noexcept {
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
  for (int k = 0; k < 16; k += 4) {
    g0 = g0 + c[std::size_t(k)] * (e[k] + e[31 - k]);
    g1 = g1 + c[std::size_t(k + 1)] * (e[k + 1] + e[30 - k]);
    g2 = g2 + c[std::size_t(k + 2)] * (e[k + 2] + e[29 - k]);
    g3 = g3 + c[std::size_t(k + 3)] * (e[k + 3] + e[28 - k]);
  }
  return 0.5 * odd + (((g0 + g1) + g2) + g3);
}
}  // namespace halfband

// Non-finite inputs and stage outputs become 0 when they are pushed, so they do not linger in the
// rings; the returned value itself is not tested.
double HalfbandDecimator::decimate(const DecimatorCoefficients& c, std::span<const double, 32> input) noexcept {
  if (c.level != VectorLevel::Scalar) return decimate_vector(*this, c, input.data());
  double y1[16], y2[8], y3[4], y4[2];
  push_pairs<16>(stages[0], input.data());
  stage_outputs<16>(c.level, stages[0], c.halfband, y1);
  push_pairs<8>(stages[1], y1);
  stage_outputs<8>(c.level, stages[1], c.halfband, y2);
  push_pairs<4>(stages[2], y2);
  stage_outputs<4>(c.level, stages[2], c.halfband, y3);
  push_pairs<2>(stages[3], y3);
  stage_outputs<2>(c.level, stages[3], c.halfband, y4);
  push_final(final_ring, final_index, y4[0]);
  push_final(final_ring, final_index, y4[1]);
  return final_output(c.level, *this, c.final_taps);
}

// Tests each stage's outputs before pushing them on, because push_pairs would replace a bad value
// with 0 and hide it. A bad input is reported before any ring changes. A later failure returns
// with the stages up to the failing one already advanced, so a caller that wants the old state
// back needs a save_step taken beforehand and undo.
std::expected<double, PhaseReturnFailure> HalfbandDecimator::decimate_checked(
    const DecimatorCoefficients& c, std::span<const double, 32> input) noexcept {
  if (const auto lane = first_nonfinite<32>(input.data()); lane < 32) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Input, lane});
  }
  double y1[16], y2[8], y3[4], y4[2];
  push_pairs<16>(stages[0], input.data());
  stage_outputs<16>(c.level, stages[0], c.halfband, y1);
  if (const auto lane = first_nonfinite<16>(y1); lane < 16) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband1, lane});
  }
  push_pairs<8>(stages[1], y1);
  stage_outputs<8>(c.level, stages[1], c.halfband, y2);
  if (const auto lane = first_nonfinite<8>(y2); lane < 8) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband2, lane});
  }
  push_pairs<4>(stages[2], y2);
  stage_outputs<4>(c.level, stages[2], c.halfband, y3);
  if (const auto lane = first_nonfinite<4>(y3); lane < 4) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband3, lane});
  }
  push_pairs<2>(stages[3], y3);
  stage_outputs<2>(c.level, stages[3], c.halfband, y4);
  if (const auto lane = first_nonfinite<2>(y4); lane < 2) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband4, lane});
  }
  push_final(final_ring, final_index, y4[0]);
  push_final(final_ring, final_index, y4[1]);
  const double y = final_output(c.level, *this, c.final_taps);
  if (!finite(y)) return std::unexpected(PhaseReturnFailure{PhaseReturnStage::FinalReturn, 0});
  return y;
}

// The history becomes all zeros, as for a new stream. Indices at 0 also satisfy the multiple-of-M
// condition of the vector pushes.
void HalfbandDecimator::reset() noexcept {
  for (HalfbandStage& s : stages) {
    s.even.fill(0.0);
    s.odd.fill(0.0);
    s.index = 0;
  }
  final_ring.fill(0.0);
  final_index = 0;
}

void HalfbandDecimator::save_step(CascadeUndo& out) const noexcept { save_cascade(*this, out); }

void HalfbandDecimator::undo(const CascadeUndo& saved) noexcept { restore_cascade(*this, saved); }

DecimatorHandle HalfbandDecimator::allocate(ReconstructionTablesRef tables) noexcept {
  // A failed allocation throws out of this noexcept function, which ends the
  // process with the allocator's report.
  return DecimatorHandle(std::make_unique<HalfbandDecimator>(), std::move(tables));
}

// Follows the stage order of decimate_checked and reports the same stages and lanes, but for
// intervals that are not finite. The interval pushes do not replace such values, so testing before
// each push keeps them out of the next ring.
std::expected<Interval, PhaseReturnFailure> DecimatorBounds::decimate(const DecimatorCoefficients& c,
                                                                      std::span<const Interval, 32> input) noexcept {
  for (std::uint64_t i = 0; i < 32; ++i) {
    if (!input[i].is_finite()) return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Input, i});
  }
  Interval y1[16], y2[8], y3[4], y4[2];
  push_pairs<16>(stages[0], input.data());
  interval_outputs<16>(stages[0], c, y1);
  if (const auto lane = first_unbounded<16>(y1); lane < 16) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband1, lane});
  }
  push_pairs<8>(stages[1], y1);
  interval_outputs<8>(stages[1], c, y2);
  if (const auto lane = first_unbounded<8>(y2); lane < 8) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband2, lane});
  }
  push_pairs<4>(stages[2], y2);
  interval_outputs<4>(stages[2], c, y3);
  if (const auto lane = first_unbounded<4>(y3); lane < 4) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband3, lane});
  }
  push_pairs<2>(stages[3], y3);
  interval_outputs<2>(stages[3], c, y4);
  if (const auto lane = first_unbounded<2>(y4); lane < 2) {
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Halfband4, lane});
  }
  push_final(final_ring, final_index, y4[0]);
  push_final(final_ring, final_index, y4[1]);
  const Interval* x = final_ring.data() + final_index + 128;
  Interval acc = Interval::zero();
  for (int k = 0; k < 64; ++k) {
    const double bk = c.final_taps[std::size_t(k)];
    if (bk == 0.0) continue;
    // Mirrored values are added before scaling, as in final_scalar, but there is one running sum
    // instead of eight.
    acc = Interval::add_or_identity(acc, Interval::scale(Interval::add_or_identity(x[k], x[128 - k]), bk));
  }
  if (c.final_taps[64] != 0.0) acc = Interval::add_or_identity(acc, Interval::scale(x[64], c.final_taps[64]));
  if (!acc.is_finite()) return std::unexpected(PhaseReturnFailure{PhaseReturnStage::FinalReturn, 0});
  return acc;
}

void DecimatorBounds::reset() noexcept {
  for (auto& s : stages) {
    s.even.fill(Interval::zero());
    s.odd.fill(Interval::zero());
    s.index = 0;
  }
  final_ring.fill(Interval::zero());
  final_index = 0;
}

void DecimatorBounds::save_step(CascadeBoundsUndo& out) const noexcept { save_cascade(*this, out); }

void DecimatorBounds::undo(const CascadeBoundsUndo& saved) noexcept { restore_cascade(*this, saved); }

}  // namespace synth
