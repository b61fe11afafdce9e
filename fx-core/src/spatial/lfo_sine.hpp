#pragma once
// A fast sine for modulation reads whose result is used only through a
// delay position's whole sample count and its binary32 fraction. The value
// is within kLfoSineError of the libm sine for |x| <= kLfoSineReach, which
// lets a caller prove that the libm sine would give the same count and
// fraction and skip calling it (and call it where it cannot prove that).
//
// The argument is reduced by π/2 in three parts (the first two of 33 bits,
// so k × part is exact for the small k here), and sin or cos of the reduced
// argument r, |r| <= π/4, is its Taylor series to the r^15 and r^16 terms,
// whose remainders are below 5e-17. With the rounding of each step it stays
// within a few units of 1e-16 of sin(x), as does the libm sine (0.55 ulp at
// most); the largest difference between the two measured over the reach is
// 1.2e-16.
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fx::lfo_sine {

inline constexpr double kLfoSineReach = 64.0;
// A bound on |fast − libm| with more than tenfold room over the measured
// difference.
inline constexpr double kLfoSineError = 2e-15;

namespace detail {

inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
inline constexpr double kPiOver2Hi = 0x1.921fb54400000p+0;
inline constexpr double kPiOver2Mid = 0x1.0b4611a600000p-34;
inline constexpr double kPiOver2Lo = 0x1.3198a2e037073p-69;
// Adding and subtracting 1.5 × 2^52 rounds a value below 2^51 in magnitude
// to the nearest integer.
inline constexpr double kRoundShift = 0x1.8p52;

inline constexpr double kS3 = -1.0 / 6.0;
inline constexpr double kS5 = 1.0 / 120.0;
inline constexpr double kS7 = -1.0 / 5040.0;
inline constexpr double kS9 = 1.0 / 362880.0;
inline constexpr double kS11 = -1.0 / 39916800.0;
inline constexpr double kS13 = 1.0 / 6227020800.0;
inline constexpr double kS15 = -1.0 / 1307674368000.0;

inline constexpr double kC2 = -1.0 / 2.0;
inline constexpr double kC4 = 1.0 / 24.0;
inline constexpr double kC6 = -1.0 / 720.0;
inline constexpr double kC8 = 1.0 / 40320.0;
inline constexpr double kC10 = -1.0 / 3628800.0;
inline constexpr double kC12 = 1.0 / 479001600.0;
inline constexpr double kC14 = -1.0 / 87178291200.0;
inline constexpr double kC16 = 1.0 / 20922789888000.0;

} // namespace detail

// The fast sine of one argument, |x| <= kLfoSineReach.
inline double fast_sin(double x) noexcept {
  using namespace detail;
  const double shifted = x * kTwoOverPi + kRoundShift;
  const double k = shifted - kRoundShift;
  const auto quadrant = static_cast<std::uint32_t>(static_cast<std::int64_t>(k)) & 3u;
  const double r = ((x - k * kPiOver2Hi) - k * kPiOver2Mid) - k * kPiOver2Lo;
  const double z = r * r;
  const double s = r + r * z * (kS3 + z * (kS5 + z * (kS7 + z * (kS9 + z * (kS11 + z * (kS13 + z * kS15))))));
  const double c =
      1.0 + z * (kC2 + z * (kC4 + z * (kC6 + z * (kC8 + z * (kC10 + z * (kC12 + z * (kC14 + z * kC16)))))));
  const double v = (quadrant & 1u) != 0 ? c : s;
  return (quadrant & 2u) != 0 ? -v : v;
}

// fast_sin of each of `count` (even) arguments into `out`; two at a time
// where SSE2 is there, with the same operations in the same order, so both
// forms give the same bits.
inline void fast_sin_pairs(const double* x, double* out, std::size_t count) noexcept {
#if defined(__SSE2__)
  using namespace detail;
  const __m128d two_over_pi = _mm_set1_pd(kTwoOverPi);
  const __m128d round_shift = _mm_set1_pd(kRoundShift);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128i low_two_bits = _mm_set1_epi64x(3);
  for (std::size_t i = 0; i + 1 < count; i += 2) {
    const __m128d v = _mm_loadu_pd(x + i);
    const __m128d shifted = _mm_add_pd(_mm_mul_pd(v, two_over_pi), round_shift);
    const __m128d k = _mm_sub_pd(shifted, round_shift);
    // The low mantissa bits of the shifted value are the integer k (two's
    // complement in the low bits for a negative k).
    const __m128i quadrant = _mm_and_si128(_mm_castpd_si128(shifted), low_two_bits);
    __m128d r = _mm_sub_pd(v, _mm_mul_pd(k, _mm_set1_pd(kPiOver2Hi)));
    r = _mm_sub_pd(r, _mm_mul_pd(k, _mm_set1_pd(kPiOver2Mid)));
    r = _mm_sub_pd(r, _mm_mul_pd(k, _mm_set1_pd(kPiOver2Lo)));
    const __m128d z = _mm_mul_pd(r, r);
    __m128d ps = _mm_add_pd(_mm_set1_pd(kS13), _mm_mul_pd(z, _mm_set1_pd(kS15)));
    ps = _mm_add_pd(_mm_set1_pd(kS11), _mm_mul_pd(z, ps));
    ps = _mm_add_pd(_mm_set1_pd(kS9), _mm_mul_pd(z, ps));
    ps = _mm_add_pd(_mm_set1_pd(kS7), _mm_mul_pd(z, ps));
    ps = _mm_add_pd(_mm_set1_pd(kS5), _mm_mul_pd(z, ps));
    ps = _mm_add_pd(_mm_set1_pd(kS3), _mm_mul_pd(z, ps));
    const __m128d s = _mm_add_pd(r, _mm_mul_pd(_mm_mul_pd(r, z), ps));
    __m128d pc = _mm_add_pd(_mm_set1_pd(kC14), _mm_mul_pd(z, _mm_set1_pd(kC16)));
    pc = _mm_add_pd(_mm_set1_pd(kC12), _mm_mul_pd(z, pc));
    pc = _mm_add_pd(_mm_set1_pd(kC10), _mm_mul_pd(z, pc));
    pc = _mm_add_pd(_mm_set1_pd(kC8), _mm_mul_pd(z, pc));
    pc = _mm_add_pd(_mm_set1_pd(kC6), _mm_mul_pd(z, pc));
    pc = _mm_add_pd(_mm_set1_pd(kC4), _mm_mul_pd(z, pc));
    pc = _mm_add_pd(_mm_set1_pd(kC2), _mm_mul_pd(z, pc));
    const __m128d c = _mm_add_pd(one, _mm_mul_pd(z, pc));
    // 0 − (k & 1): all ones in an odd quadrant, where the cosine serves.
    const __m128d odd_lane =
        _mm_castsi128_pd(_mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(quadrant, _mm_set1_epi64x(1))));
    const __m128d value = _mm_or_pd(_mm_and_pd(odd_lane, c), _mm_andnot_pd(odd_lane, s));
    const __m128i negative = _mm_slli_epi64(_mm_srli_epi64(quadrant, 1), 63);
    _mm_storeu_pd(out + i, _mm_xor_pd(value, _mm_castsi128_pd(negative)));
  }
#else
  for (std::size_t i = 0; i + 1 < count; i += 2) {
    out[i] = fast_sin(x[i]);
    out[i + 1] = fast_sin(x[i + 1]);
  }
#endif
}

// Whether every delay within `margin` of `delay` has the whole sample count
// and binary32 fraction that a cubic history read takes from `delay` itself
// (History::read_cubic: floor for a positive delay, then the remainder
// rounded to binary32). Both are monotonic in the delay, so agreement at the
// two ends holds for all between; the ends are rounded, which the caller's
// margin must cover with some ulps of the delay.
inline bool read_position_certain(double delay, double margin) noexcept {
  const double lo = delay - margin;
  const double hi = delay + margin;
  if (!(lo > 0.0) || !(hi < 4.0e18)) return false;
  const double whole = std::floor(lo);
  if (std::floor(hi) != whole) return false;
  return static_cast<float>(lo - whole) == static_cast<float>(hi - whole);
}

} // namespace fx::lfo_sine
