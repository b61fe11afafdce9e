/*
 * Adds w * (u + v) to output element by element, through the x86 kernel when requested and
 * otherwise a portable loop that stops at the shortest span. A zero w of either sign leaves output
 * unchanged.
 */
#include <algorithm>

#include "dsp/enclosure/packed.hpp"

namespace dsp::packed {

void symmetric_dispatch(bool use_avx2, double w, std::span<const Interval> u,
                        std::span<const Interval> v, std::span<Interval> output) {
  if (w == 0.0) return;
#if defined(__x86_64__)
  if (use_avx2) return symmetric_x86(w, u, v, output);
#else
  (void)use_avx2;
#endif
  symmetric_portable(w, u, v, output);
}

void symmetric_portable(double w, std::span<const Interval> u, std::span<const Interval> v,
                        std::span<Interval> output) noexcept {
  // For an infinite or NaN w the difference is NaN, so a zero sum is not taken for an exact zero
  // product.
  const bool w_finite = w - w == 0.0;
  const std::size_t n = std::min({u.size(), v.size(), output.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const Interval s = Interval::add_or_identity(u[i], v[i]);
    Interval t;
    if (w_finite && s.is_exact_zero()) {
      t = Interval::zero();
    } else {
      t = Interval::outward(s.lower * w, s.upper * w);
    }
    output[i] = Interval::add_or_identity(output[i], t);
  }
}

}  // namespace dsp::packed
