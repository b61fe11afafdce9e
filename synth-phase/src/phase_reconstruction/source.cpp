/*
 * Turns one control record per output sample into one sample of a phase-modulated sine. A push
 * sanitises the control, advances the running phase and appends to a 20-record history; the render
 * step then interpolates phase, modulation and amplitude at 32 points between the two middle
 * records, evaluates the sine there, scales it and decimates the 32 values to one. The push has to
 * come first, because the render step compares the increment it returns with those stored in the
 * history. Phase, history and decimator state carry over between samples, so they are reset or
 * copied together.
 */
#include "synth/phase_reconstruction/source.hpp"

#include <cmath>
#include <cstddef>

// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "base/invariant.hpp"
#include "synth/phase_reconstruction/interpolation.hpp"
#include "synth/phase_reconstruction/sine.hpp"

namespace synth {

namespace unit_phase {

double advance(double& phase, double increment) noexcept {
  const double prev = phase;
  const double x = prev + increment;
  if (x >= 0.0 && x < 1.0) {
    phase = x;
  } else if (x >= 1.0 && x < 2.0) {
    phase = x - 1.0;
  } else if (x > -1.0 && x < 0.0) {
    phase = x + 1.0;
  } else {
    const double r = std::fmod(x, 1.0);
    phase = r < 0.0 ? r + 1.0 : r;
  }
  return prev;
}

double advance_scaled(double& phase, double frequency, float rate) noexcept {
  return advance(phase, frequency / double(rate));
}

double wrap(double phase) noexcept {
  // The difference is NaN for an infinity or a NaN, so both become phase 0; -0.25 becomes 0.75.
  if (!(phase - phase == 0.0)) return 0.0;
  const double r = std::fmod(phase, 1.0);
  return r < 0.0 ? r + 1.0 : r;
}

}  // namespace unit_phase

namespace {

template <class F>
F clamp_checked(F v, F lo, F hi) noexcept {
  // Also fails when a bound is NaN. A NaN value would pass through the clamp unchanged, since both
  // comparisons are false, so callers replace non-finite values first.
  if (!(lo <= hi)) base::invariant_failure_abort("inverted frequency clamp in the control history");
  return v < lo ? lo : (v > hi ? hi : v);
}

double finite_or(double v, double fallback) noexcept { return v - v == 0.0 ? v : fallback; }

double wrap_history(double y) noexcept {
  const double r = std::fmod(y, 1.0);
  return r < 0.0 ? r + 1.0 : r;
}

double append(ControlHistory& h, double& phase, double frequency, double increment, double pm, double amplitude,
              double position) noexcept {
  // The record keeps the phase from before the step, so its increment is the distance from this
  // record to the next one.
  const double prev = unit_phase::advance(phase, increment);
  pm = clamp_checked(finite_or(pm, 0.0), -6.4e7, 6.4e7);
  amplitude = clamp_checked(finite_or(amplitude, 1.0), 0.0, 4.0);
  position = clamp_checked(finite_or(position, 0.0), 0.0, 1.0);
  if (h.initialised != 0) {
    // Oldest first: record 0 drops out and the new record always lands at index 19.
    for (int k = 0; k + 1 < kHistoryLength; ++k) h.records[std::size_t(k)] = h.records[std::size_t(k + 1)];
    h.records[kHistoryLength - 1] = {pm, amplitude, position, frequency, prev, increment};
  } else {
    for (int i = 0; i < kHistoryLength; ++i) {
      // The first push fills the whole history as if this control had been running all along. With
      // prev = 0.1 and increment = 0.25, record 19 gets 0.1 and record 18 gets 0.85, so the
      // interpolation sees no jump from empty records.
      const double back = wrap_history(prev - double(19 - i) * increment);
      h.records[std::size_t(i)] = {pm, amplitude, position, frequency, back, increment};
    }
    h.initialised = 1;
  }
  return increment;
}

constexpr double kTwoPi = 6.283185307179586;

// theta_i = phase_i + modulation_i / 2 pi, the same operations at every width.
void phases_scalar(const lagrange::ChannelValues& v, double* theta) noexcept {
  // The channels lie one after another in v: phase from 0, modulation from 32, amplitude from 64.
  for (int i = 0; i < kSubsamples; ++i) theta[i] = v[std::size_t(i)] + v[std::size_t(32 + i)] / kTwoPi;
}

// theta_i = phase_i + q for a modulation with one value at every point,
// q = modulation / 2 pi divided once.
__attribute__((target("avx"))) void offset_avx(const double* phase, double q, double* theta) noexcept {
  const __m256d offset = _mm256_set1_pd(q);
  // Each group of four is loaded before it is stored, so theta may be the same array as phase, as
  // in the steady path of render_from_history.
  for (int i = 0; i < kSubsamples; i += 4) {
    _mm256_storeu_pd(theta + i, _mm256_add_pd(_mm256_loadu_pd(phase + i), offset));
  }
}

__attribute__((target("avx"))) void phases_avx(const lagrange::ChannelValues& v, bool uniform_modulation,
                                               double* theta) noexcept {
  // Only v[32] is read from the modulation channel here. Its quotient is the one the loop below
  // would compute at every point, so the shortcut gives the same angles.
  if (uniform_modulation) return offset_avx(v.data(), v[32] / kTwoPi, theta);
  const __m256d two_pi = _mm256_set1_pd(kTwoPi);
  for (int i = 0; i < kSubsamples; i += 4) {
    const __m256d q = _mm256_div_pd(_mm256_loadu_pd(v.data() + 32 + i), two_pi);
    _mm256_storeu_pd(theta + i, _mm256_add_pd(_mm256_loadu_pd(v.data() + i), q));
  }
}

void scale_scalar(const lagrange::ChannelValues& v, double* w) noexcept {
  for (int i = 0; i < kSubsamples; ++i) w[i] = w[i] * v[std::size_t(64 + i)];
}

__attribute__((target("avx"))) void scale_uniform_avx(double amplitude, double* w) noexcept {
  const __m256d a = _mm256_set1_pd(amplitude);
  for (int i = 0; i < kSubsamples; i += 4) _mm256_storeu_pd(w + i, _mm256_mul_pd(_mm256_loadu_pd(w + i), a));
}

__attribute__((target("avx"))) void scale_avx(const lagrange::ChannelValues& v, bool uniform_amplitude,
                                              double* w) noexcept {
  if (uniform_amplitude) return scale_uniform_avx(v[64], w);
  for (int i = 0; i < kSubsamples; i += 4) {
    _mm256_storeu_pd(w + i, _mm256_mul_pd(_mm256_loadu_pd(w + i), _mm256_loadu_pd(v.data() + 64 + i)));
  }
}

// True when every record has the given increment (so channel 0 is the ramp)
// and the modulation and amplitude of all 20 records equal the first
// record's, which is not NaN (so both channels have one value): the
// reconstruction then needs neither the coefficients nor the weights.
__attribute__((target("avx"))) bool steady_history(const std::array<ControlSample, kHistoryLength>& records,
                                                   double increment) noexcept {
  // These layout checks let one double pointer walk the records: six doubles each, with
  // modulation, amplitude and increment at positions 0, 1 and 5.
  static_assert(offsetof(ControlSample, amplitude) == offsetof(ControlSample, phase_modulation) + sizeof(double));
  static_assert(offsetof(ControlSample, increment) == offsetof(ControlSample, phase_modulation) + 5 * sizeof(double));
  static_assert(sizeof(ControlSample) == 6 * sizeof(double));
  // Two records are three 256-bit rows: (pm, amp, pos, freq | phase, inc,
  // pm', amp' | pos', freq', phase', inc'); the lanes that matter are
  // compared with the first record's modulation and amplitude and with
  // the increment.
  const double pm = records[0].phase_modulation;
  const double amplitude = records[0].amplitude;
  const __m256d low = _mm256_set_pd(0.0, 0.0, amplitude, pm);
  const __m256d middle = _mm256_set_pd(amplitude, pm, increment, 0.0);
  const __m256d high = _mm256_set_pd(increment, 0.0, 0.0, 0.0);
  const double* row = &records[0].phase_modulation;
  const __m256d zero = _mm256_setzero_pd();
  // Comparing zero with itself sets every bit, the neutral start for the ANDs in the loop.
  __m256d same_low = _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ);
  __m256d same_middle = same_low;
  __m256d same_high = same_low;
  // Record 0 is compared with itself too, which fails for a NaN.
  for (int k = 0; k < kHistoryLength; k += 2, row += 12) {
    same_low = _mm256_and_pd(same_low, _mm256_cmp_pd(_mm256_loadu_pd(row), low, _CMP_EQ_OQ));
    same_middle = _mm256_and_pd(same_middle, _mm256_cmp_pd(_mm256_loadu_pd(row + 4), middle, _CMP_EQ_OQ));
    same_high = _mm256_and_pd(same_high, _mm256_cmp_pd(_mm256_loadu_pd(row + 8), high, _CMP_EQ_OQ));
  }
  // Lanes: low 0, 1; middle 1, 2, 3; high 3.
  return (_mm256_movemask_pd(same_low) & 0x3) == 0x3 && (_mm256_movemask_pd(same_middle) & 0xE) == 0xE &&
         (_mm256_movemask_pd(same_high) & 0x8) == 0x8;
}

}  // namespace

double ControlHistory::push(double& phase, float rate, const PhaseControl& control) noexcept {
  // Limits the frequency to 0.45 of the rate in either direction, so a push moves the phase by
  // less than half a cycle. At 48000 the limit is about 21600, and a request for 25000 is cut to
  // that. A negative or NaN rate gives bounds that clamp_checked rejects with an abort.
  const float hi = 0.45f * rate;
  const float lo = -0.45f * rate;
  float f = control.frequency;
  if (!(f - f == 0.0f)) f = 440.0f;
  f = clamp_checked(f, lo, hi);
  const double increment = double(f) / double(rate);
  return append(*this, phase, double(f), increment, control.phase_modulation, double(control.amplitude),
                double(control.position));
}

double ControlHistory::push(double& phase, float rate, const WidePhaseControl& control) noexcept {
  // Same limits as the float overload, but computed in double, so a frequency finer than float
  // resolution keeps its precision in the increment.
  const double hi = 0.45 * double(rate);
  const double lo = -hi;
  const double f = clamp_checked(finite_or(control.frequency, 440.0), lo, hi);
  const double increment = f / double(rate);
  return append(*this, phase, f, increment, control.phase_modulation, control.amplitude, control.position);
}

void ControlHistory::clear() noexcept {
  records.fill(ControlSample{});
  // Makes the next push refill all 20 records from its own control instead of shifting in a single
  // one.
  initialised = 0;
}

ReconstructedPhasePlan ReconstructedPhasePlan::prepare(float rate, double initial_phase,
                                                       ReconstructionTablesRef tables) noexcept {
  float r = rate;
  // An infinite or NaN rate becomes 48000, and any other is held within 8000 to 1536000. The rate
  // is therefore positive, which keeps the clamp bounds in push in order.
  if (!(r - r == 0.0f)) {
    r = 48000.0f;
  } else {
    r = r < 8000.0f ? 8000.0f : (r > 1536000.0f ? 1536000.0f : r);
  }
  // Has to come before tables is moved into the plan on the next line.
  DecimatorHandle decimator = HalfbandDecimator::allocate(tables);
  return ReconstructedPhasePlan(std::move(tables), std::move(decimator), unit_phase::wrap(initial_phase), r);
}

double ReconstructedPhasePlan::render_sample(const PhaseControl& control) noexcept {
  return render_from_history(history_.push(phase_, rate_, control));
}

double ReconstructedPhasePlan::render_sample_wide(const WidePhaseControl& control) noexcept {
  return render_from_history(history_.push(phase_, rate_, control));
}

double ReconstructedPhasePlan::render_from_history(double increment) noexcept {
  const auto& records = history_.records;
  const ReconstructionTables& t = *tables_;
  // Element-wise steps take 4-lane vectors whenever the sine table has a vector level.
  const bool vector = t.sine.level != VectorLevel::Scalar;
  // A level other than Scalar is granted only when AVX is usable, which is what allows the calls
  // to the AVX helpers here and below.
  if (vector && steady_history(records, increment)) {
    // The shortcuts of every channel, without building the coefficients.
    std::array<double, kSubsamples> theta;
    // Record 9 is time 0 of the interpolation and record 10 is time 1. The newest record is at
    // time 10, so the points trail it by nine to almost ten samples, before any delay of the
    // decimator.
    lagrange::ramp(t.basis.level, records[9].phase, increment, theta.data());
    offset_avx(theta.data(), records[0].phase_modulation / kTwoPi, theta.data());
    std::array<double, kSubsamples> w;
    sine::evaluate32(t.sine.level, t.sine, theta.data(), w.data());
    scale_uniform_avx(records[0].amplitude, w.data());
    return decimator_.decimate(w);
  }
  lagrange::Coefficients c;
  bool constant = true;
  for (int k = 0; k < kHistoryLength; ++k) {
    const ControlSample& s = records[std::size_t(k)];
    c[std::size_t(3 * k)] = s.phase;
    c[std::size_t(3 * k + 1)] = s.phase_modulation;
    c[std::size_t(3 * k + 2)] = s.amplitude;
    // Exact equality is intended: a slightly different increment sends the phase through the
    // unwrapping below.
    constant = constant && s.increment == increment;
  }
  if (!constant) {
    // Stored phases are wrapped, and interpolating over a wrap would bend the curve. Starting at
    // record 9, the phases are therefore rebuilt outwards from the increments: if record 9 has
    // phase 0.9 and increment 0.25, record 10 becomes 1.15 instead of the stored 0.15. A constant
    // increment skips this, as the phase is then a plain ramp.
    for (int k = 8; k >= 0; --k) c[std::size_t(3 * k)] = c[std::size_t(3 * (k + 1))] - records[std::size_t(k)].increment;
    for (int k = 9; k <= 18; ++k) c[std::size_t(3 * (k + 1))] = c[std::size_t(3 * k)] + records[std::size_t(k)].increment;
  }
  lagrange::ChannelValues v{};
  const lagrange::ChannelShapes shapes = lagrange::interpolate_channels(t.basis, c, constant, increment, v);
  std::array<double, kSubsamples> theta;
  if (vector) {
    phases_avx(v, shapes[1] == lagrange::ChannelShape::Uniform, theta.data());
  } else {
    phases_scalar(v, theta.data());
  }
  std::array<double, kSubsamples> w;
  sine::evaluate32(t.sine.level, t.sine, theta.data(), w.data());
  if (vector) {
    scale_avx(v, shapes[2] == lagrange::ChannelShape::Uniform, w.data());
  } else {
    scale_scalar(v, w.data());
  }
  // The decimator keeps state from block to block, so each push must be followed by exactly one
  // decimation, in sample order.
  return decimator_.decimate(w);
}

void ReconstructedPhasePlan::reset_phase(double phase) noexcept {
  phase_ = unit_phase::wrap(phase);
  // Without clearing the history and the decimator, records and subsamples from before the reset
  // would leak into the next outputs.
  history_.clear();
  decimator_.state().reset();
}

// Copies the running state and the rate, but leaves tables_ alone, so this plan goes on reading
// its own tables.
void ReconstructedPhasePlan::copy_from_checkpoint(const ReconstructedPhasePlan& twin) noexcept {
  phase_ = twin.phase_;
  history_ = twin.history_;
  decimator_.state() = twin.decimator_.state();
  rate_ = twin.rate_;
}

}  // namespace synth
