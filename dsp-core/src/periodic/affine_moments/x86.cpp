// Bernstein accumulation of one Gauss node, four indices at a time.
#include "dsp/periodic/affine_moments.hpp"

#if defined(__x86_64__)
#include "enclosure/packed/lanes.hpp"

namespace dsp::affine_moments {

using namespace dsp::lanes;

// Adds e * C(7, j) * t_powers[j] * u_powers[7 - j] to sums[j]. A half is stored only when its
// inputs and results all pass the masks; otherwise the portable routine redoes that half from sums
// that are still untouched, so no term is added twice.
DSP_AVX2 void accumulate_node_x86(Interval (&sums)[8], Interval e, const Interval (&t_powers)[8],
                                  const Interval (&u_powers)[8]) noexcept {
  static constexpr Interval kBinomials[8] = {{1, 1}, {7, 7}, {21, 21}, {35, 35},
                                             {35, 35}, {21, 21}, {7, 7}, {1, 1}};
  const Lanes es = splat(e);
  const bool e_sound = e.is_finite() && e.lower <= e.upper;
  for (std::size_t first = 0; first < 8; first += 4) {
    // Reversing the load pairs t_powers[j] with u_powers[7 - j]. For first = 4 the lanes hold
    // t_powers 4 to 7 beside u_powers 3, 2, 1, 0.
    const Interval u_rev[4] = {u_powers[7 - first], u_powers[6 - first], u_powers[5 - first],
                               u_powers[4 - first]};
    const Lanes t = load4(&t_powers[first]);
    const Lanes u = load4(u_rev);
    const Lanes c = load4(&kBinomials[first]);
    const Lanes s = load4(&sums[first]);
    if (e_sound && all_set(_mm256_and_pd(sound_mask(t), sound_mask(u))) &&
        all_set(_mm256_and_pd(sound_mask(c), finite_both(s)))) {
      // A lane with a zero factor is forced to exact zero after each product, whatever mul
      // returned there, so a zero term adds no width to its sum.
      const Lanes tu = blend(mul(t, u), zero_lanes(), _mm256_or_pd(zero_mask(t), zero_mask(u)));
      const __m256d tu_zero = zero_mask(tu);
      const Lanes b = blend(mul(c, tu), zero_lanes(), tu_zero);
      const Lanes term = e.is_exact_zero() ? zero_lanes() : blend(mul(es, b), zero_lanes(), tu_zero);
      const Lanes r = add_or_identity(s, term);
      if (all_set(sound_mask(r))) {
        store4(&sums[first], r);
        continue;
      }
    }
    accumulate_half_portable(sums, e, t_powers, u_powers, first);
  }
}

}  // namespace dsp::affine_moments

#endif
