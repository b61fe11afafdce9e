// Fused element-wise interval kernels: sums of scaled runs and of symmetric
// tap pairs accumulated in one pass, widening by a fixed interval followed
// by midpoint and radius, and the two together on weighted rows of eight.
#include <algorithm>
#include <array>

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

void symmetric_runs(bool use_avx2, std::span<const SymmetricRun> runs, std::span<Interval> output) {
  for (const SymmetricRun& run : runs) {
    if (run.u.size() < output.size() || run.v.size() < output.size()) {
      base::invariant_failure("a symmetric run is shorter than the output");
    }
  }
#if defined(__x86_64__)
  if (use_avx2) return symmetric_runs_avx2(runs, output);
#else
  (void)use_avx2;
#endif
  symmetric_runs_portable(runs, output);
}

void symmetric_runs_portable(std::span<const SymmetricRun> runs, std::span<Interval> output) noexcept {
  for (const SymmetricRun& run : runs) {
    if (run.weight != 0.0) symmetric_portable(run.weight, run.u, run.v, output);
  }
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

bool weighted_rows_widen(bool use_avx2, std::span<const WeightedRow> rows, Interval e, std::span<Interval, 8> out,
                         std::span<double, 8> mid, std::span<double, 8> rad) {
#if defined(__x86_64__)
  if (use_avx2) return weighted_rows_widen_avx2(rows, e, out, mid, rad);
#else
  (void)use_avx2;
#endif
  return weighted_rows_widen_portable(rows, e, out, mid, rad);
}

bool weighted_rows_widen_portable(std::span<const WeightedRow> rows, Interval e, std::span<Interval, 8> out,
                                  std::span<double, 8> mid, std::span<double, 8> rad) noexcept {
  std::array<Interval, 8> sum;
  sum.fill(Interval::zero());
  for (const WeightedRow& r : rows) accumulate_scaled_portable(r.weight, std::span<const Interval>(r.row, 8), sum);
  bool finite = true;
  for (const Interval& v : sum) finite = finite && v.is_finite();
  widen_centre_portable(e, sum, out, mid, rad);
  return finite;
}

#if defined(__x86_64__)
using namespace dsp::lanes;

// The compiler does not always clear the upper vector halves before the
// portable (non-AVX) code runs, which slows every later SSE instruction, so
// the paths below clear them before they call it.
namespace {

// One run's step of accumulate_scaled_avx2 on a group of four outputs whose
// sum is held in `acc`; a group it cannot take goes to the portable path, as
// in accumulate_scaled_avx2.
DSP_AVX2 __attribute__((always_inline)) inline void accumulate_group(Lanes& acc, bool& acc_finite, Interval x,
                                                                    Lanes xs, bool x_finite,
                                                                    const Interval* input) noexcept {
  if (acc_finite && x_finite) {
    const Lanes in = load4(input);
    if (all_set(finite_both(in))) {
      const __m256d in_zero = zero_mask(in);
      if (all_set(in_zero)) return;
      const Lanes p = blend(mul(xs, in), zero_lanes(), in_zero);
      Lanes r = add(acc, p);
      r = blend(r, p, zero_mask(acc));
      r = blend(r, acc, in_zero);
      if (all_set(sound_mask(r))) {
        acc = r;
        return;
      }
    }
  }
  Interval group[4];
  store4(group, acc);
  _mm256_zeroupper();
  accumulate_scaled_portable(x, std::span<const Interval>(input, 4), group);
  acc = load4(group);
  acc_finite = all_set(finite_both(acc));
}

// Loads G groups of accumulators for a deferred-check sum and clears their
// odd-input masks; true when every accumulator is finite and ordered (else
// the block is left to the loops that check every step).
template <int G>
DSP_AVX2 __attribute__((always_inline)) inline bool load_sound(Lanes (&acc)[G], __m256d (&odd)[G],
                                                               const Interval* in) noexcept {
  bool sound = true;
  for (int g = 0; g < G; ++g) {
    acc[g] = load4(in + 4 * g);
    sound = sound && all_set(sound_mask(acc[g]));
    odd[g] = _mm256_setzero_pd();
  }
  return sound;
}

// Stores the groups of a deferred-check sum that stay on the vector path
// and has `redo` (the portable path, given a group's first output) sum again
// each group that saw an odd input (its mask) or ends unsound.
template <int G, class Redo>
DSP_AVX2 __attribute__((always_inline)) inline void store_sound(const Lanes (&acc)[G], const __m256d (&odd)[G],
                                                                std::span<Interval> output, std::size_t first,
                                                                Redo&& redo) noexcept {
  unsigned again = 0;
  for (int g = 0; g < G; ++g) {
    if (_mm256_movemask_pd(odd[g]) != 0 || !all_set(sound_mask(acc[g]))) {
      again |= 1u << g;
    } else {
      store4(&output[first + 4 * g], acc[g]);
    }
  }
  if (again == 0) return;
  _mm256_zeroupper();
  for (int g = 0; g < G; ++g) {
    if (again & (1u << g)) redo(first + 4 * static_cast<std::size_t>(g));
  }
}

// accumulate_runs on G groups of four outputs from `first`, for runs whose
// scales are all finite and ordered with a positive lower end. Such a scale
// [a, b] times an ordered finite [l, h] has the lower end (l >= 0 ? a : b) * l
// and the upper end (h >= 0 ? b : a) * h before rounding, the ends the
// four-product form picks (ties differ at most in the sign of a zero, which
// rounding outward removes). The sums are kept without a check per run: an input
// that is reversed or NaN is noted, and one that is infinite, like an
// overflow, leaves a NaN end that every later step keeps (an add of NaN is
// NaN, a one-step move of a quiet NaN is NaN, and the blends only pick the
// sum or the accumulator). A group that ends unsound, or saw such an input,
// is summed again from its start by the portable path.
template <int G>
DSP_AVX2 __attribute__((always_inline)) inline bool positive_groups(std::span<const ScaledRun> runs,
                                                                    std::span<Interval> output,
                                                                    std::size_t first) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  Lanes acc[G];
  __m256d odd[G];
  if (!load_sound(acc, odd, &output[first])) return false;
  for (const ScaledRun& run : runs) {
    const __m256d a = _mm256_set1_pd(run.scale.lower);
    const __m256d b = _mm256_set1_pd(run.scale.upper);
    const Interval* input = run.input.data() + first;
    for (int g = 0; g < G; ++g) {
      const Lanes in = load4(input + 4 * g);
      odd[g] = _mm256_or_pd(odd[g], _mm256_cmp_pd(in.lo, in.hi, _CMP_NLE_UQ));
      const __m256d in_zero = zero_mask(in);
      const __m256d lo_scale = _mm256_blendv_pd(b, a, _mm256_cmp_pd(in.lo, zero, _CMP_GE_OQ));
      const __m256d hi_scale = _mm256_blendv_pd(a, b, _mm256_cmp_pd(in.hi, zero, _CMP_GE_OQ));
      const Lanes p = blend({step_down(_mm256_mul_pd(lo_scale, in.lo)), step_up(_mm256_mul_pd(hi_scale, in.hi))},
                            zero_lanes(), in_zero);
      Lanes r{step_down(_mm256_add_pd(acc[g].lo, p.lo)), step_up(_mm256_add_pd(acc[g].hi, p.hi))};
      r = blend(r, p, zero_mask(acc[g]));
      acc[g] = blend(r, acc[g], in_zero);
    }
  }
  store_sound(acc, odd, output, first, [&](std::size_t at) {
    for (const ScaledRun& run : runs) {
      accumulate_scaled_portable(run.scale, run.input.subspan(at, 4), output.subspan(at, 4));
    }
  });
  return true;
}

}  // namespace

// Four groups (sixteen outputs) at a time: their sums are independent, so
// the processor overlaps them while each adds its runs in order.
DSP_AVX2 void accumulate_runs_avx2(std::span<const ScaledRun> runs, std::span<Interval> output) noexcept {
  std::size_t n = output.size();
  for (const ScaledRun& run : runs) n = std::min(n, run.input.size());
  std::size_t i = 0;
  bool positive = true;
  for (const ScaledRun& run : runs) {
    positive = positive && run.scale.is_finite() && run.scale.lower > 0.0 && run.scale.lower <= run.scale.upper;
  }
  // A block whose accumulators are not all sound, and all after it, take the
  // checked loops below.
  if (positive) {
    while (i + 16 <= n && positive_groups<4>(runs, output, i)) i += 16;
    while (i + 16 > n && i + 4 <= n && positive_groups<1>(runs, output, i)) i += 4;
  }
  for (; i + 16 <= n; i += 16) {
    Lanes acc[4];
    bool acc_finite[4];
    for (int g = 0; g < 4; ++g) {
      acc[g] = load4(&output[i + 4 * g]);
      acc_finite[g] = all_set(finite_both(acc[g]));
    }
    for (const ScaledRun& run : runs) {
      const Interval x = run.scale;
      if (x.is_exact_zero()) continue;
      const Lanes xs = splat(x);
      const bool x_finite = x.is_finite();
      const Interval* input = run.input.data() + i;
      for (int g = 0; g < 4; ++g) accumulate_group(acc[g], acc_finite[g], x, xs, x_finite, input + 4 * g);
    }
    for (int g = 0; g < 4; ++g) store4(&output[i + 4 * g], acc[g]);
  }
  for (; i + 4 <= n; i += 4) {
    Lanes acc = load4(&output[i]);
    bool acc_finite = all_set(finite_both(acc));
    for (const ScaledRun& run : runs) {
      const Interval x = run.scale;
      if (x.is_exact_zero()) continue;
      accumulate_group(acc, acc_finite, x, splat(x), x.is_finite(), run.input.data() + i);
    }
    store4(&output[i], acc);
  }
  _mm256_zeroupper();
  for (const ScaledRun& run : runs) {
    accumulate_scaled_portable(run.scale, run.input.subspan(i), output.subspan(i));
  }
}

namespace {

// One run's step of symmetric_x86 on a group of four outputs whose sum is
// held in `acc`; a group it cannot take goes to the portable path.
DSP_AVX2 __attribute__((always_inline)) inline void symmetric_group(Lanes& acc, bool& acc_sound, double w,
                                                                   __m256d ws, bool w_finite, const Interval* u,
                                                                   const Interval* v) noexcept {
  if (acc_sound && w_finite) {
    const Lanes a = load4(u);
    const Lanes b = load4(v);
    if (all_set(_mm256_and_pd(sound_mask(a), sound_mask(b)))) {
      const Lanes s = add_or_identity(a, b);
      if (all_set(finite_both(s))) {
        const __m256d p = _mm256_mul_pd(s.lo, ws);
        const __m256d q = _mm256_mul_pd(s.hi, ws);
        const Lanes t = blend({step_down(_mm256_min_pd(p, q)), step_up(_mm256_max_pd(p, q))}, zero_lanes(),
                              zero_mask(s));
        const Lanes r = add_or_identity(acc, t);
        if (all_set(sound_mask(r))) {
          acc = r;
          return;
        }
      }
    }
  }
  Interval group[4];
  store4(group, acc);
  _mm256_zeroupper();
  symmetric_portable(w, std::span<const Interval>(u, 4), std::span<const Interval>(v, 4), group);
  acc = load4(group);
  acc_sound = all_set(sound_mask(acc));
}

// symmetric_runs on G groups of four outputs from `first`, for runs whose
// weights are all finite. A weight's sign fixes which product is the lower
// end for an ordered pair sum, so the hull takes no comparison. As in
// positive_groups the sums are checked once at the end: a pair sum that is
// reversed or NaN before its rounding is noted (with an exact-zero input it
// is the other input, in its order), an infinite end leaves a NaN end in
// every later sum, and a group that saw either or ends unsound is summed
// again from its start by the portable path.
template <int G>
DSP_AVX2 __attribute__((always_inline)) inline bool weighted_groups(std::span<const SymmetricRun> runs,
                                                                    std::span<Interval> output,
                                                                    std::size_t first) noexcept {
  Lanes acc[G];
  __m256d odd[G];
  if (!load_sound(acc, odd, &output[first])) return false;
  for (const SymmetricRun& run : runs) {
    const double w = run.weight;
    if (w == 0.0) continue;
    const __m256d ws = _mm256_set1_pd(w);
    const bool positive = w > 0.0;
    for (int g = 0; g < G; ++g) {
      const Lanes a = load4(run.u.data() + first + 4 * g);
      const Lanes b = load4(run.v.data() + first + 4 * g);
      const __m256d lo = _mm256_add_pd(a.lo, b.lo);
      const __m256d hi = _mm256_add_pd(a.hi, b.hi);
      Lanes s{step_down(lo), step_up(hi)};
      s = blend(s, a, zero_mask(b));
      s = blend(s, b, zero_mask(a));
      odd[g] = _mm256_or_pd(odd[g], _mm256_cmp_pd(hi, lo, _CMP_NGE_UQ));
      const __m256d p = _mm256_mul_pd(s.lo, ws);
      const __m256d q = _mm256_mul_pd(s.hi, ws);
      Lanes t = positive ? Lanes{step_down(p), step_up(q)} : Lanes{step_down(q), step_up(p)};
      t = blend(t, zero_lanes(), zero_mask(s));
      Lanes r{step_down(_mm256_add_pd(acc[g].lo, t.lo)), step_up(_mm256_add_pd(acc[g].hi, t.hi))};
      r = blend(r, acc[g], zero_mask(t));
      acc[g] = blend(r, t, zero_mask(acc[g]));
    }
  }
  store_sound(acc, odd, output, first, [&](std::size_t at) {
    for (const SymmetricRun& run : runs) {
      if (run.weight == 0.0) continue;
      symmetric_portable(run.weight, run.u.subspan(at, 4), run.v.subspan(at, 4), output.subspan(at, 4));
    }
  });
  return true;
}

}  // namespace

DSP_AVX2 void symmetric_runs_avx2(std::span<const SymmetricRun> runs, std::span<Interval> output) noexcept {
  std::size_t n = output.size();
  for (const SymmetricRun& run : runs) n = std::min({n, run.u.size(), run.v.size()});
  std::size_t i = 0;
  bool finite_weights = true;
  for (const SymmetricRun& run : runs) finite_weights = finite_weights && run.weight - run.weight == 0.0;
  if (finite_weights) {
    while (i + 16 <= n && weighted_groups<4>(runs, output, i)) i += 16;
    while (i + 16 > n && i + 4 <= n && weighted_groups<1>(runs, output, i)) i += 4;
  }
  for (; i + 16 <= n; i += 16) {
    Lanes acc[4];
    bool acc_sound[4];
    for (int g = 0; g < 4; ++g) {
      acc[g] = load4(&output[i + 4 * g]);
      acc_sound[g] = all_set(sound_mask(acc[g]));
    }
    for (const SymmetricRun& run : runs) {
      const double w = run.weight;
      if (w == 0.0) continue;
      const __m256d ws = _mm256_set1_pd(w);
      const bool w_finite = w - w == 0.0;
      for (int g = 0; g < 4; ++g) {
        symmetric_group(acc[g], acc_sound[g], w, ws, w_finite, run.u.data() + i + 4 * g,
                        run.v.data() + i + 4 * g);
      }
    }
    for (int g = 0; g < 4; ++g) store4(&output[i + 4 * g], acc[g]);
  }
  for (; i + 4 <= n; i += 4) {
    Lanes acc = load4(&output[i]);
    bool acc_sound = all_set(sound_mask(acc));
    for (const SymmetricRun& run : runs) {
      const double w = run.weight;
      if (w == 0.0) continue;
      symmetric_group(acc, acc_sound, w, _mm256_set1_pd(w), w - w == 0.0, run.u.data() + i, run.v.data() + i);
    }
    store4(&output[i], acc);
  }
  _mm256_zeroupper();
  for (const SymmetricRun& run : runs) {
    if (run.weight != 0.0) symmetric_portable(run.weight, run.u.subspan(i), run.v.subspan(i), output.subspan(i));
  }
}

// Both groups of four sums in registers across the rows, then widened and
// centred there. Nothing is checked per row: a row that is not finite and
// ordered is noted, an overflow leaves a NaN end that every later step
// keeps (as in positive_groups), and when either happened, a sum ends
// unsound or a widened end or radius is not finite, the portable path
// computes the whole result again.
DSP_AVX2 bool weighted_rows_widen_avx2(std::span<const WeightedRow> rows, Interval e, std::span<Interval, 8> out,
                                       std::span<double, 8> mid, std::span<double, 8> rad) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  bool plain = e.is_finite() && e.lower <= e.upper;
  for (const WeightedRow& r : rows) plain = plain && r.weight.is_finite() && r.weight.lower <= r.weight.upper;
  if (plain) {
    Lanes sum[2] = {zero_lanes(), zero_lanes()};
    __m256d odd = zero;
    for (const WeightedRow& r : rows) {
      if (r.weight.is_exact_zero()) continue;
      const Lanes x = splat(r.weight);
      for (int g = 0; g < 2; ++g) {
        const Lanes in = load4(r.row + 4 * g);
        odd = _mm256_or_pd(odd, _mm256_xor_pd(sound_mask(in), _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
        const __m256d in_zero = zero_mask(in);
        const __m256d p1 = _mm256_mul_pd(x.lo, in.lo);
        const __m256d p2 = _mm256_mul_pd(x.lo, in.hi);
        const __m256d p3 = _mm256_mul_pd(in.lo, x.hi);
        const __m256d p4 = _mm256_mul_pd(in.hi, x.hi);
        const Lanes p = blend({step_down(_mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4))),
                               step_up(_mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4)))},
                              zero_lanes(), in_zero);
        Lanes s{step_down(_mm256_add_pd(sum[g].lo, p.lo)), step_up(_mm256_add_pd(sum[g].hi, p.hi))};
        s = blend(s, p, zero_mask(sum[g]));
        sum[g] = blend(s, sum[g], in_zero);
      }
    }
    const Lanes es = splat(e);
    const __m256d half = _mm256_set1_pd(0.5);
    bool ok = _mm256_movemask_pd(odd) == 0;
    Lanes w[2];
    __m256d m[2], r[2];
    for (int g = 0; g < 2; ++g) {
      ok = ok && all_set(sound_mask(sum[g]));
      w[g] = add_or_identity(sum[g], es);
      m[g] = _mm256_add_pd(_mm256_mul_pd(half, w[g].hi), _mm256_mul_pd(half, w[g].lo));
      const __m256d below = step_up(_mm256_sub_pd(m[g], w[g].lo));
      const __m256d above = step_up(_mm256_sub_pd(w[g].hi, m[g]));
      r[g] = _mm256_max_pd(above, below);
      const __m256d ends = _mm256_and_pd(finite_mask(m[g]), _mm256_and_pd(finite_mask(below), finite_mask(above)));
      ok = ok && all_set(_mm256_and_pd(sound_mask(w[g]), ends));
    }
    if (ok) {
      for (int g = 0; g < 2; ++g) {
        store4(&out[4 * g], w[g]);
        _mm256_storeu_pd(&mid[4 * g], _mm256_permute4x64_pd(m[g], 0xD8));
        _mm256_storeu_pd(&rad[4 * g], _mm256_permute4x64_pd(r[g], 0xD8));
      }
      return true;
    }
  }
  _mm256_zeroupper();
  return weighted_rows_widen_portable(rows, e, out, mid, rad);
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
    _mm256_zeroupper();
    widen_centre_portable(e, input.subspan(i, 4), output.subspan(i, 4), mid.subspan(i, 4), rad.subspan(i, 4));
  }
  _mm256_zeroupper();
  widen_centre_portable(e, input.subspan(i), output.subspan(i), mid.subspan(i), rad.subspan(i));
}
#endif

}  // namespace dsp::packed
