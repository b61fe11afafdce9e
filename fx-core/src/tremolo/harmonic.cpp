/*
 * Splits each channel into a low and a high band with a one-pole crossover and modulates the two
 * bands with phase-shifted copies of one LFO. In the node, update clamps the settings and derives
 * coefficients, and process_sample then turns phase into four LFO values, smooths them into cells
 * and passes them to channel_output. A peak detector shared by both channels reduces the
 * modulation depth on sudden attacks. BandModulator applies the same split with modulator values
 * supplied from outside.
 */
#include "fx/tremolo/harmonic.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

using base::kTwoPi;
constexpr double kFloor = 1e-25;

// Lets decaying filter and envelope states reach exact zero instead of shrinking through ever
// smaller values.
double floored(double v) noexcept { return std::fabs(v) < kFloor ? 0.0 : v; }

// Symmetry warp, cosine and soft square of a phase already in 0..1.
double shaped(double p, double symmetry, double shape) noexcept {
  // The first part of the cycle, up to symmetry, is stretched to half a turn and the rest fills
  // the other half. With symmetry 0.25 the trough falls at p = 0.25. Symmetry must lie strictly
  // between 0 and 1, or a division by zero can occur.
  const double w = p < symmetry ? 0.5 * p / symmetry : 0.5 + 0.5 * (p - symmetry) / (1.0 - symmetry);
  const double c = std::cos(kTwoPi * w);
  // The curve keeps -1, 0 and 1 in place and pushes other values outward: c = 0.5 becomes 3.5 / 4
  // = 0.875.
  const double q = 7.0 * c / (1.0 + 6.0 * std::fabs(c));
  return c + shape * (q - c);
}

// Finite settings are clamped to lo..hi; NaN and infinities take fallback.
struct TremoloRange {
  double lo, hi, fallback;
};
// Value 4 is the division's beat length.
constexpr TremoloRange kTremoloRanges[HarmonicTremoloNode::kValueCount] = {
    {0.05, 24.0, 3.2}, {0.0, 1.0, 0.64},    {0.0, 1.0, 0.76},    {0.0, 1.0, 1.0},    {0.0, 1.0, 0.0},
    {0.0, 1.0, 0.18},  {0.15, 0.85, 0.5},   {0.0, 45.0, 4.0},    {0.0, 360.0, 180.0}, {-180.0, 180.0, 52.0},
    {180.0, 3200.0, 630.0}, {-12.0, 6.0, 0.0}, {-12.0, 6.0, 0.0}, {-12.0, 9.0, 0.0},  {0.0, 1.0, 0.35},
    {-60.0, -8.0, -40.0}, {12.0, 320.0, 95.0},
};

// The enumerators index both values_ and kTremoloRanges, so their order must match the rows of
// that table.
enum TremoloValue : std::size_t {
  kTremoloRate, kLowDepth, kHighDepth, kTremoloMix, kBeats, kTremoloShape, kSymmetry, kOpticalMs, kBandPhase,
  kTremoloStereoPhase, kTremoloCrossover, kLowTrim, kHighTrim, kTremoloWetTrim, kProtection, kPickFloor, kPickRecovery,
};

} // namespace

double tremolo_shape(double phase_cycles, double offset_cycles, double symmetry, double shape) noexcept {
  // fmod keeps the sign of its argument, so -0.25 stays negative and needs the added turn to
  // become 0.75.
  double p = std::fmod(phase_cycles + offset_cycles, 1.0);
  if (p < 0.0) p += 1.0;
  return shaped(p, symmetry, shape);
}

// The phase must already be in 0..1, since it is not wrapped here. The gain is 1 at the crest and
// 1 - depth at the trough: depth 0.6 gives 0.4.
float tremolo_gain(double phase, double symmetry, double shape, double depth) noexcept {
  const double v = shaped(phase, symmetry, shape);
  return static_cast<float>(1.0 + (v - 1.0) * depth / 2.0);
}

float BandModulator::modulate_band(std::size_t channel, float input) noexcept {
  if (channel > 1) base::invariant_failure_abort("band modulator channel out of range");
  const BandModulation& m = modulation_;
  const double x = input;
  double& s = states_[channel];
  const double v = (x - s) * m.crossover;
  const double low = s + v;
  // The state moves by twice v, as trapezoidal integration requires, while the low band takes one
  // v.
  s = floored(low + v);
  const double high = x - low;
  // The bypass comes after the state update, so the crossover keeps tracking the input and is
  // settled when mix rises again.
  if (m.mix == 0.0) return input;
  // 1 - mod spans 0..2 for a modulator in -1..1, so the half makes a trough remove exactly the set
  // depth.
  const double e = m.depth_scale / 2.0;
  const auto& mod = m.modulators[channel];
  const double g_low = (1.0 - (1.0 - mod[0]) * e * m.low_depth) * m.low_trim;
  const double g_high = (1.0 - (1.0 - mod[1]) * e * m.high_depth) * m.high_trim;
  const double wet = low * g_low + high * g_high;
  return static_cast<float>(x + m.mix * (wet - x));
}

HarmonicTremoloNode::HarmonicTremoloNode(float sample_rate, std::span<const double> values)
    : sample_rate_(std::isfinite(sample_rate) ? base::fclamp(sample_rate, 8000.0f, 384000.0f) : 48000.0f) {
  if (values.size() != kValueCount) base::invariant_failure("harmonic tremolo descriptor shape");
  // NaN differs from every value, so the first update sees each setting as changed and computes
  // all derived coefficients.
  values_.fill(std::numeric_limits<double>::quiet_NaN());
  recompute_rate_constants();
  update(values);
}

void HarmonicTremoloNode::recompute_rate_constants() noexcept {
  const double rate = sample_rate_;
  // At 48 kHz the declick lasts 384 samples; the envelope constants below use time constants of 7
  // ms for the peak decay and 29 ms for the slow follower.
  declick_length_ = static_cast<std::uint64_t>(std::round(0.008 * rate));
  peak_decay_ = 1.0 + f32(std::expm1(-1000.0 / (7.0 * rate)));
  slow_fraction_ = f32(1.0 - std::exp(-1000.0 / (29.0 * rate)));
}

void HarmonicTremoloNode::update(std::span<const double> raw) noexcept {
  if (raw.size() != kValueCount) base::invariant_failure_abort("harmonic tremolo descriptor shape");
  std::array<double, kValueCount> v;
  for (std::size_t i = 0; i < kValueCount; ++i) {
    v[i] = std::isfinite(raw[i]) ? base::fclamp(raw[i], kTremoloRanges[i].lo, kTremoloRanges[i].hi)
                                 : kTremoloRanges[i].fallback;
  }
  if (v == values_) return;
  // Compares with the previous settings, so values_ may be replaced only after every derived
  // coefficient has been refreshed.
  auto changed = [&](std::size_t i) { return v[i] != values_[i]; };
  const double rate = sample_rate_;
  if (changed(kOpticalMs)) {
    const double ms = v[kOpticalMs];
    if (ms != 0.0) {
      optical_attack_ = f32(1.0 - std::exp(-1000.0 / (ms * rate)));
      // Release takes 2.35 times as long as attack: 4 ms up means 9.4 ms down.
      optical_release_ = f32(1.0 - std::exp(-1000.0 / (2.35 * ms * rate)));
    } else {
      // Zero would divide by zero above; a fraction of 1 makes the cells follow the LFO at once.
      optical_attack_ = optical_release_ = 1.0;
    }
  }
  if (changed(kTremoloCrossover)) {
    // The tangent corrects the cutoff for the trapezoidal filter. The highest crossover, 3200 Hz,
    // at the lowest rate, 8000 Hz, gives an angle of 0.4 pi, still short of the pole at pi / 2.
    const double g = std::tan(std::numbers::pi * v[kTremoloCrossover] / rate);
    crossover_ = g / (1.0 + g);
  }
  if (changed(kLowTrim) || changed(kHighTrim) || changed(kTremoloWetTrim)) {
    // Trims add in decibels before conversion, so the wet trim scales both bands equally.
    low_gain_ = std::pow(10.0, (v[kLowTrim] + v[kTremoloWetTrim]) / 20.0);
    high_gain_ = std::pow(10.0, (v[kTremoloWetTrim] + v[kHighTrim]) / 20.0);
  }
  if (changed(kPickFloor)) pick_floor_ = std::pow(10.0, v[kPickFloor] / 20.0);
  if (changed(kPickRecovery)) pick_recovery_ = 1.0 + f32(std::expm1(-1000.0 / (v[kPickRecovery] * rate)));
  values_ = v;
}

StereoFrame HarmonicTremoloNode::process_sample(float left, float right, double tempo_bpm) noexcept {
  const double beats = values_[kBeats];
  // A beat length above zero selects tempo sync: 120 bpm with 0.5 beats gives 120 / 30 = 4 Hz.
  // Otherwise the free rate applies.
  const double rate_hz =
      beats > 0.0 ? base::fmin(base::fmax(tempo_bpm, 20.0), 480.0) / (60.0 * beats) : values_[kTremoloRate];
  const double band = values_[kBandPhase] / 360.0;
  const double stereo = values_[kTremoloStereoPhase] / 360.0;

  bool jumped = false;
  if (pending_beat_) {
    const double position = *pending_beat_;
    // A pending position is used up even when the free rate is active or the position is not
    // finite.
    pending_beat_.reset();
    if (beats > 0.0 && std::isfinite(position)) {
      // Position 5.25 with a division of 0.5 beats leaves 0.25, which is phase 0.5.
      double locked = std::fmod(position, beats);
      if (locked < 0.0) locked += beats;
      locked /= beats;
      if (started_ && std::fabs(locked - phase_) > 1e-7) jumped = true;
      phase_ = locked;
    }
  }
  const double p = phase_;
  // This sample uses p; the advanced phase is stored for the next one, so a beat lock is heard
  // immediately.
  const double next = p + rate_hz / static_cast<double>(sample_rate_);
  phase_ = next - std::floor(next);

  const double symmetry = values_[kSymmetry], shape = values_[kTremoloShape];
  // The order is left low, left high, right low, right high, and the cells keep it.
  std::array<double, 4> lfo = {tremolo_shape(p, 0.0, symmetry, shape), tremolo_shape(p, band, symmetry, shape),
                               tremolo_shape(p, stereo, symmetry, shape),
                               tremolo_shape(p, band + stereo, symmetry, shape)};
  if (jumped) {
    // The offsets start from the last values put out, including any fade still running, so a
    // second jump is continuous too.
    for (std::size_t i = 0; i < 4; ++i) declick_offsets_[i] = lfo_values_[i] - lfo[i];
    declick_countdown_ = declick_length_;
  }
  if (declick_countdown_ > 0) {
    const double t = static_cast<double>(declick_countdown_) / static_cast<double>(declick_length_);
    // The weight falls from 1 to 0 along a smoothstep, so the first sample after a jump repeats
    // the previous LFO values.
    const double k = (3.0 - 2.0 * t) * t * t;
    for (std::size_t i = 0; i < 4; ++i) lfo[i] = base::fclamp(lfo[i] + declick_offsets_[i] * k, -1.0, 1.0);
    --declick_countdown_;
  }
  lfo_values_ = lfo;

  if ((optical_attack_ == 1.0 && optical_release_ == 1.0) || !started_) {
    // The first sample copies the LFO so that the cells do not glide up from the zeros set by
    // reset.
    cells_ = lfo;
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      cells_[i] += (lfo[i] - cells_[i]) * (lfo[i] >= cells_[i] ? optical_attack_ : optical_release_);
    }
  }
  started_ = true;

  const double level = std::fmax(std::fabs(left), std::fabs(right));
  // The peak rises at once and decays; slow_ trails it, so the gap between them is large at an
  // attack and small on a held note.
  peak_ = floored(base::fmax(level, peak_ * peak_decay_));
  slow_ = floored(slow_ + (peak_ - slow_) * slow_fraction_);
  // With peak 0.5, slow 0.3 and floor 0.01 the excess is 0.106 and t is 0.212 / 0.51, about 0.42.
  // The floor is at least -60 dB, which keeps the divisor positive in silence.
  const double t =
      base::fmin(2.0 * base::fmax(peak_ - 1.28 * slow_ - pick_floor_, 0.0) / (peak_ + pick_floor_), 1.0);
  held_ = floored(base::fmax(t, held_ * pick_recovery_));
  // Full protection with held_ at 1 removes the modulation altogether.
  duck_ = 1.0 - values_[kProtection] * held_;

  return {channel_output(0, left, cells_[0], cells_[1]), channel_output(1, right, cells_[2], cells_[3])};
}

float HarmonicTremoloNode::channel_output(std::size_t channel, float input, double cell_low,
                                          double cell_high) noexcept {
  const double x = input;
  double& s = crossover_states_[channel];
  const double v = (x - s) * crossover_;
  const double low = s + v;
  // Updated before the mix test for the same reason as in modulate_band.
  s = floored(low + v);
  const double mix = values_[kTremoloMix];
  if (mix == 0.0) return input;
  const double e = duck_ * 0.5;
  const double high_gain = (1.0 - (1.0 - cell_high) * values_[kHighDepth] * e) * high_gain_;
  const double low_gain = (1.0 - (1.0 - cell_low) * e * values_[kLowDepth]) * low_gain_;
  // The modulated two-band signal minus the input.
  const double d = low * (low_gain - high_gain) + (high_gain - 1.0) * x;
  // Unity gains in both bands return the input bit for bit, without passing through the mix sum.
  if (d == 0.0) return input;
  return static_cast<float>(x + mix * d);
}

void HarmonicTremoloNode::reset() noexcept {
  phase_ = 0.0;
  lfo_values_ = {};
  declick_offsets_ = {};
  declick_countdown_ = 0;
  // Clearing this makes the next sample load the cells directly and keeps a beat lock from
  // starting a declick. The settings and their coefficients survive a reset.
  started_ = false;
  crossover_states_ = {};
  cells_ = {};
  peak_ = slow_ = held_ = 0.0;
  duck_ = 1.0;
  recompute_rate_constants();
}

} // namespace fx
