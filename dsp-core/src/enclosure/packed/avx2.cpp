// Four-lane AVX2 paths of the packed interval kernels.
#include <algorithm>

#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"

#if defined(__x86_64__)
#include "enclosure/packed/lanes.hpp"

namespace dsp::packed {
using namespace dsp::lanes;

// Adds x * input[i] to output[i], four at a time. A group is stored only after its result passes
// the check, so the portable path restarts from untouched outputs.
DSP_AVX2 void accumulate_scaled_avx2(Interval x, std::span<const Interval> input,
                                     std::span<Interval> output) noexcept {
  if (x.is_exact_zero()) return;
  if (!x.is_finite()) return accumulate_scaled_portable(x, input, output);
  const std::size_t n = std::min(input.size(), output.size());
  const Lanes xs = splat(x);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes in = load4(&input[i]);
    const Lanes out = load4(&output[i]);
    if (all_set(_mm256_and_pd(finite_both(in), finite_both(out)))) {
      const __m256d in_zero = zero_mask(in);
      // Zero inputs must leave their outputs exactly as they are, without the widening an
      // outward-rounded add would bring.
      if (all_set(in_zero)) continue;
      // Outward rounding would turn an exact zero product into a small interval around zero, so
      // those lanes are reset.
      const Lanes p = blend(mul(xs, in), zero_lanes(), in_zero);
      Lanes r = add(out, p);
      // Where the output was exactly zero the sum is the product itself, which saves a second
      // rounding; where the input was zero the old output is kept.
      r = blend(r, p, zero_mask(out));
      r = blend(r, out, in_zero);
      if (all_set(sound_mask(r))) {
        store4(&output[i], r);
        continue;
      }
    }
    accumulate_scaled_portable(x, input.subspan(i, 4), output.subspan(i, 4));
  }
  accumulate_scaled_portable(x, input.subspan(i, n - i), output.subspan(i, n - i));
}

// Replaces acc[i] by acc[i] * x + coefficients[i]; with acc 2, x 3 and coefficient 1 the result
// encloses 7.
DSP_AVX2 void horner_step_x86(Interval x, std::span<const Interval> coefficients,
                              std::span<Interval> acc) noexcept {
  // The vector loop resets products only where acc is zero, so a zero x has to leave here.
  if (x.is_exact_zero() || !x.is_finite()) return horner_step_portable(x, coefficients, acc);
  const std::size_t n = std::min(coefficients.size(), acc.size());
  const Lanes xs = splat(x);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes a = load4(&acc[i]);
    const Lanes c = load4(&coefficients[i]);
    if (all_set(_mm256_and_pd(finite_both(a), finite_both(c)))) {
      const Lanes p = blend(mul(a, xs), zero_lanes(), zero_mask(a));
      const Lanes r = add_or_identity(p, c);
      if (all_set(sound_mask(r))) {
        store4(&acc[i], r);
        continue;
      }
    }
    horner_step_portable(x, coefficients.subspan(i, 4), acc.subspan(i, 4));
  }
  horner_step_portable(x, coefficients.subspan(i, n - i), acc.subspan(i, n - i));
}

// Like horner_step_x86, but with a separate x for each element. Only the first acc.size() entries
// of xs and coefficients are used.
DSP_AVX2 void horner_lanes_x86(std::span<const Interval> xs, std::span<const Interval> coefficients,
                               std::span<Interval> acc) {
  if (xs.size() < acc.size() || coefficients.size() < acc.size()) {
    base::invariant_failure("per-lane Horner step needs xs and coefficients as long as acc");
  }
  const std::size_t n = acc.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes a = load4(&acc[i]);
    const Lanes c = load4(&coefficients[i]);
    const Lanes x = load4(&xs[i]);
    if (all_set(_mm256_and_pd(_mm256_and_pd(finite_both(a), finite_both(c)), finite_both(x)))) {
      // Either factor may be zero in some lanes only, so both masks are combined instead of
      // returning early.
      const Lanes p =
          blend(mul(a, x), zero_lanes(), _mm256_or_pd(zero_mask(a), zero_mask(x)));
      const Lanes r = add_or_identity(p, c);
      if (all_set(sound_mask(r))) {
        store4(&acc[i], r);
        continue;
      }
    }
    horner_lanes_portable(xs.subspan(i, 4), coefficients.subspan(i, 4), acc.subspan(i, 4));
  }
  horner_lanes_portable(xs.subspan(i, n - i), coefficients.subspan(i, n - i),
                        acc.subspan(i, n - i));
}

// Adds w * (u[i] + v[i]) to output[i]. A weight that is infinite or NaN sends the whole call to
// the portable path.
DSP_AVX2 void symmetric_x86(double w, std::span<const Interval> u, std::span<const Interval> v,
                            std::span<Interval> output) {
  if (!(w - w == 0.0)) return symmetric_portable(w, u, v, output);
  const std::size_t n = output.size();
  const __m256d ws = _mm256_set1_pd(w);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Checked per group, before the loads that would read past the end of u or v.
    if (u.size() < i + 4 || v.size() < i + 4) {
      base::invariant_failure("symmetric taps shorter than the output");
    }
    const Lanes a = load4(&u[i]);
    const Lanes b = load4(&v[i]);
    const Lanes out = load4(&output[i]);
    if (all_set(_mm256_and_pd(_mm256_and_pd(sound_mask(a), sound_mask(b)), sound_mask(out)))) {
      const Lanes s = add_or_identity(a, b);
      // An overflowing pair sum is left to the portable path.
      if (all_set(finite_both(s))) {
        const __m256d p = _mm256_mul_pd(s.lo, ws);
        const __m256d q = _mm256_mul_pd(s.hi, ws);
        // The weight is a single number, so two products give both ends, and min and max put them
        // in order when it is negative: -2 times [1, 3] gives -2 and -6, hence [-6, -2] before
        // rounding.
        const Lanes t = blend({step_down(_mm256_min_pd(p, q)), step_up(_mm256_max_pd(p, q))},
                              zero_lanes(), zero_mask(s));
        const Lanes r = add_or_identity(out, t);
        if (all_set(sound_mask(r))) {
          store4(&output[i], r);
          continue;
        }
      }
    }
    symmetric_portable(w, u.subspan(i, 4), v.subspan(i, 4), output.subspan(i, 4));
  }
  // At most three outputs remain. The offsets are clamped because a subspan starting past the end
  // of its span is undefined.
  if (i < n) {
    symmetric_portable(w, u.subspan(std::min(i, u.size())), v.subspan(std::min(i, v.size())),
                       output.subspan(i));
  }
}

}  // namespace dsp::packed

#endif
