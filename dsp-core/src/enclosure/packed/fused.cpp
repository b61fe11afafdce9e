// Fused element-wise interval kernels: a sum of scaled runs accumulated in
// one pass, and widening by a fixed interval followed by midpoint and radius.
#include <algorithm>

#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"

#if defined(__x86_64__)
#include "enclosure/packed/lanes.hpp"
#endif

namespace dsp::packed {

void accumulate_runs(bool use_avx2, std::span<const ScaledRun> runs, std::span<Interval> output) {
  for (const ScaledRun& run : runs) {
    if (run.input.size() < output.size()) base::invariant_failure("a scaled run is shorter than the output");
  }
#if defined(__x86_64__)
  if (use_avx2) return accumulate_runs_avx2(runs, output);
#else
  (void)use_avx2;
#endif
  accumulate_runs_portable(runs, output);
}

void accumulate_runs_portable(std::span<const ScaledRun> runs, std::span<Interval> output) noexcept {
  for (const ScaledRun& run : runs) accumulate_scaled_portable(run.scale, run.input, output);
}

void widen_centre(bool use_avx2, Interval e, std::span<const Interval> input, std::span<Interval> output,
                  std::span<double> mid, std::span<double> rad) {
  const std::size_t n = output.size();
  if (input.size() != n || mid.size() != n || rad.size() != n) {
    base::invariant_failure("widen_centre needs slices of equal length");
  }
#if defined(__x86_64__)
  if (use_avx2) return widen_centre_avx2(e, input, output, mid, rad);
#else
  (void)use_avx2;
#endif
  widen_centre_portable(e, input, output, mid, rad);
}

void widen_centre_portable(Interval e, std::span<const Interval> input, std::span<Interval> output,
                           std::span<double> mid, std::span<double> rad) noexcept {
  const std::size_t n = std::min({input.size(), output.size(), mid.size(), rad.size()});
  for (std::size_t i = 0; i < n; ++i) {
    output[i] = Interval::add_or_identity(input[i], e);
    const auto mr = Interval::midpoint_radius(output[i]);
    mid[i] = mr.midpoint;
    rad[i] = mr.radius;
  }
}

#if defined(__x86_64__)
using namespace dsp::lanes;

DSP_AVX2 void accumulate_runs_avx2(std::span<const ScaledRun> runs, std::span<Interval> output) noexcept {
  std::size_t n = output.size();
  for (const ScaledRun& run : runs) n = std::min(n, run.input.size());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes acc = load4(&output[i]);
    bool acc_finite = all_set(finite_both(acc));
    for (const ScaledRun& run : runs) {
      const Interval x = run.scale;
      if (x.is_exact_zero()) continue;
      // The steps of accumulate_scaled_avx2 on one group, with the group's
      // sum held in registers instead of memory.
      if (acc_finite && x.is_finite()) {
        const Lanes in = load4(&run.input[i]);
        if (all_set(finite_both(in))) {
          const __m256d in_zero = zero_mask(in);
          if (all_set(in_zero)) continue;
          const Lanes p = blend(mul(splat(x), in), zero_lanes(), in_zero);
          Lanes r = add(acc, p);
          r = blend(r, p, zero_mask(acc));
          r = blend(r, acc, in_zero);
          if (all_set(sound_mask(r))) {
            acc = r;
            continue;
          }
        }
      }
      Interval group[4];
      store4(group, acc);
      accumulate_scaled_portable(x, run.input.subspan(i, 4), group);
      acc = load4(group);
      acc_finite = all_set(finite_both(acc));
    }
    store4(&output[i], acc);
  }
  for (const ScaledRun& run : runs) {
    accumulate_scaled_portable(run.scale, run.input.subspan(i), output.subspan(i));
  }
}

DSP_AVX2 void widen_centre_avx2(Interval e, std::span<const Interval> input, std::span<Interval> output,
                                std::span<double> mid, std::span<double> rad) noexcept {
  const std::size_t n = std::min({input.size(), output.size(), mid.size(), rad.size()});
  const Lanes es = splat(e);
  const bool e_sound = e.is_finite() && e.lower <= e.upper;
  const __m256d half = _mm256_set1_pd(0.5);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (e_sound) {
      const Lanes in = load4(&input[i]);
      if (all_set(sound_mask(in))) {
        const Lanes w = add_or_identity(in, es);
        if (all_set(sound_mask(w))) {
          // midpoint_radius: m = 0.5 hi + 0.5 lo, radius = the larger of
          // up(m - lo) and up(hi - m); only finite steps stay on this path.
          const __m256d m = _mm256_add_pd(_mm256_mul_pd(half, w.hi), _mm256_mul_pd(half, w.lo));
          const __m256d below = step_up(_mm256_sub_pd(m, w.lo));
          const __m256d above = step_up(_mm256_sub_pd(w.hi, m));
          if (all_set(_mm256_and_pd(finite_mask(m), _mm256_and_pd(finite_mask(below), finite_mask(above))))) {
            store4(&output[i], w);
            _mm256_storeu_pd(&mid[i], _mm256_permute4x64_pd(m, 0xD8));
            _mm256_storeu_pd(&rad[i], _mm256_permute4x64_pd(_mm256_max_pd(above, below), 0xD8));
            continue;
          }
        }
      }
    }
    widen_centre_portable(e, input.subspan(i, 4), output.subspan(i, 4), mid.subspan(i, 4), rad.subspan(i, 4));
  }
  widen_centre_portable(e, input.subspan(i), output.subspan(i), mid.subspan(i), rad.subspan(i));
}
#endif

}  // namespace dsp::packed
