/*
 * Implements a stereo phaser in which slow control work and per-sample audio work are kept apart.
 * update() clamps the parameters and caches what derives from them, while process_sample()
 * advances the oscillator and an input-level envelope. Every interval_ samples,
 * recompute_coefficients() turns those two into allpass targets for both channels. The lattices
 * then ramp towards the targets sample by sample, and crossfading tap weights choose how many
 * stages are heard.
 */
#include "fx/modulation/phasers.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/parameters.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr double kPi = std::numbers::pi;

double phaser_flushed(double v) noexcept { return std::fabs(v) < DBL_MIN ? 0.0 : v; }
float phaser_flushed(float v) noexcept { return std::fabs(v) < FLT_MIN ? 0.0f : v; }

// Stage offsets as fractions of the spread in octaves. They come in opposite pairs, so the taps
// after 4, 6, 8 and 12 stages each see a set balanced around the centre frequency.
constexpr double kOffsets[12] = {-1.0 / 2, 1.0 / 2,  -1.0 / 6, 1.0 / 6,  -1.0 / 3, 1.0 / 3,
                                 -1.0 / 12, 1.0 / 12, -5.0 / 12, 5.0 / 12, -1.0 / 4, 1.0 / 4};

// Each row holds minimum, maximum and fallback, in the order of the Value enumerators that index
// it; a reordering must change both.
constexpr ParameterRange kPhaserRanges[StereoPhaserNode::kValueCount] = {
    {0.05, 12.0, 0.45}, {0.0, 1.0, 0.65},    {-0.88, 0.88, 0.35},      {0.0, 1.0, 0.5},
    {0.0, 3.0, 1.0},    {80.0, 6000.0, 870.0}, {0.0, 1.0, 0.18},       {0.0, 16.0, 0.0},
    {0.0, 3.0, 0.45},   {0.0, 180.0, 78.0},  {-12.0, 12.0, 0.0},       {180.0, 18000.0, 6400.0},
    {0.0, 800.0, 0.0},  {-12.0, 12.0, 0.0},  {-1.0, 1.0, 0.0},         {25.0, 900.0, 165.0},
};

enum Value : std::size_t {
  kPhaserRate, kPhaserDepth, kRegeneration, kPhaserMix, kStages, kCentre, kShape, kCycleBeats, kSpread,
  kPhaserStereoPhase, kStereoOffset, kPhaserDamping, kBass, kWetTrim, kBlend, kRelease,
};

} // namespace

std::array<double, 12> stage_spread_multipliers(double spread) noexcept {
  std::array<double, 12> m;
  // A spread of 1 puts the outermost stages at about 0.707 and 1.414 times the centre, one octave
  // apart.
  for (std::size_t i = 0; i < 12; ++i) m[i] = std::exp2(kOffsets[i] * spread);
  return m;
}

float PhaserLattice::process(float x, const PhaserChannelSettings& s, const std::array<double, 4>& w) noexcept {
  // feedback_ still holds the damped wet signal of the previous sample, which gives the loop its
  // one-sample delay.
  double u = static_cast<double>(x) + s.regeneration * feedback_;
  std::array<double, 4> taps{};
  for (std::size_t i = 0; i < kStages; ++i) {
    Stage& stage = stages_[i];
    // Added once per sample, so the coefficient reaches its target after interval_ samples instead
    // of stepping.
    stage.coefficient += stage.increment;
    const double k = stage.coefficient;
    // With c² + k² = 1, the two updates below are a rotation of input and state, so a moving
    // coefficient adds no energy. The root needs k within -1 to 1, and the factored form keeps
    // precision near either end.
    const double c = std::sqrt((1.0 + k) * (1.0 - k));
    const double old = stage.state;
    stage.state = phaser_flushed(c * u - k * old);
    u = k * u + c * old;
    if (i == 3) taps[0] = u;
    if (i == 5) taps[1] = u;
    if (i == 7) taps[2] = u;
  }
  taps[3] = u;
  const double wet = w[0] * taps[0] + w[1] * taps[1] + w[2] * taps[2] + w[3] * taps[3];
  feedback_ = phaser_flushed(feedback_ + (wet - feedback_) * s.damping);
  const float wetg = static_cast<float>(wet * s.wet_gain);
  if (s.bass == 0.0f) {
    // Returns the input bit for bit; the stages and feedback have already advanced, so raising the
    // mix later finds them current.
    if (s.mix == 0.0f) return x;
    return x * (1.0f - s.mix) + wetg * s.mix;
  }
  // The wet-minus-dry difference is high-passed twice, so the dry low end
  // passes unchanged.
  float d = wetg - x;
  bass_[0] = phaser_flushed(bass_[0] + (d - bass_[0]) * s.bass);
  d = d - bass_[0];
  bass_[1] = phaser_flushed(bass_[1] + (d - bass_[1]) * s.bass);
  // Tested after the filter updates so that bass_ keeps following the signal while the mix is
  // zero.
  if (s.mix == 0.0f) return x;
  return x + s.mix * (d - bass_[1]);
}

// This also discards the stage coefficients, so callers clear initialised_ to have them set afresh
// before the next sample is processed.
void PhaserLattice::clear() noexcept {
  stages_ = {};
  feedback_ = 0.0;
  bass_ = {};
}

bool PhaserLattice::is_silent() const noexcept {
  for (const Stage& stage : stages_) {
    if (stage.state != 0.0) return false;
  }
  return feedback_ == 0.0 && bass_[0] == 0.0f && bass_[1] == 0.0f;
}

StereoPhaserNode::StereoPhaserNode(float sample_rate, std::span<const double> values)
    : sample_rate_(std::isfinite(sample_rate) ? base::fclamp(sample_rate, 8000.0f, 384000.0f) : 48000.0f) {
  if (values.size() != kValueCount) base::invariant_failure("stereo phaser descriptor shape");
  const double rate = sample_rate_;
  attack_ = f32(1.0 - std::exp(-1000.0 / (4.0 * rate)));
  weight_coefficient_ = f32(1.0 - std::exp(-1000.0 / (3.5 * rate)));
  // Gives about 4000 coefficient updates per second: 12 samples at 48000 Hz, and 2 at the lowest
  // permitted rate, so the interval is never zero.
  interval_ = static_cast<std::uint64_t>(std::round(rate / 4000.0));
  multipliers_.fill(1.0);
  // NaN compares unequal to everything, which makes the update() call below compute each cached
  // value.
  values_.fill(std::numeric_limits<double>::quiet_NaN());
  update(values);
  initialised_ = false;
  countdown_ = 0;
  left_.clear();
  right_.clear();
  phase_ = 0.0;
  envelope_ = 0.0;
  weights_ = {};
  // Uses the tap that update() selected, so playback starts on it without a crossfade.
  weights_[tap_] = 1.0;
}

void StereoPhaserNode::update(std::span<const double> raw) noexcept {
  if (raw.size() != kValueCount) base::invariant_failure_abort("stereo phaser descriptor shape");
  std::array<double, kValueCount> v;
  for (std::size_t i = 0; i < kValueCount; ++i) {
    v[i] = std::isfinite(raw[i]) ? base::fclamp(raw[i], kPhaserRanges[i].min, kPhaserRanges[i].max)
                                 : kPhaserRanges[i].fallback;
  }
  const double rate = sample_rate_;
  tap_ = std::min<std::uint64_t>(base::saturating_cast<std::uint64_t>(v[kStages]), 3);
  settings_.regeneration = v[kRegeneration];
  settings_.mix = static_cast<float>(v[kPhaserMix]);
  if (v[kPhaserDamping] != values_[kPhaserDamping]) {
    const double s = std::sin(kPi * v[kPhaserDamping] / rate);
    // This equals 1 - cos(2πf / rate), and the next line solves for the one-pole coefficient whose
    // -3 dB point lies at f. For 6400 Hz at 48000 Hz it gives about 0.547.
    const double o = 2.0 * s * s;
    settings_.damping = f32(std::sqrt((2.0 + o) * o) - o);
  }
  if (v[kBass] != values_[kBass]) {
    settings_.bass = static_cast<float>(1.0 - std::exp(-2.0 * kPi * v[kBass] / rate));
    // With bass at zero the lattice stops updating bass_, so a leftover value would keep
    // is_silent() false and be heard when the filter returned.
    if (v[kBass] == 0.0) {
      left_.clear_bass();
      right_.clear_bass();
    }
  }
  if (v[kWetTrim] != values_[kWetTrim]) settings_.wet_gain = std::pow(10.0, 0.05 * v[kWetTrim]);
  if (v[kRelease] != values_[kRelease]) release_ = f32(1.0 - std::exp(-1000.0 / (v[kRelease] * rate)));
  // Stored last, because the comparisons above need the previous values.
  values_ = v;
}

StereoFrame StereoPhaserNode::process_sample(float left, float right, double tempo_bpm) noexcept {
  const double beats = values_[kCycleBeats];
  // A positive beat count overrides the free rate: 4 beats at 120 bpm give 0.5 Hz. Beats below
  // 0.125 count as 0.125, and the result is capped at 40 Hz.
  const double rate_hz =
      beats > 0.0 ? base::fmin(tempo_bpm / (base::fmax(beats, 0.125) * 60.0), 40.0) : values_[kPhaserRate];
  const double p = phase_;
  double next = p + rate_hz / static_cast<double>(sample_rate_);
  if (next >= 1.0) next -= 1.0;
  phase_ = next;

  const double level = std::fmax(std::fabs(left), std::fabs(right));
  // Compresses the level into 0 to 1: a peak of 0.125 gives 0.5 and a peak of 1 gives about 0.89.
  const double t = level / (0.125 + level);
  envelope_ = phaser_flushed(envelope_ + (t - envelope_) * (t > envelope_ ? attack_ : release_));

  if (countdown_ == 0) {
    recompute_coefficients(p);
    countdown_ = interval_ - 1;
  } else {
    --countdown_;
  }

  if (weights_[tap_] != 1.0) {
    for (std::size_t i = 0; i < 4; ++i) {
      weights_[i] += ((i == tap_ ? 1.0 : 0.0) - weights_[i]) * weight_coefficient_;
    }
    // The approach alone would only creep towards 1, so the weights are snapped to end the
    // crossfade and let the outer test skip this work.
    if (weights_[tap_] > 0.99999) {
      weights_ = {};
      weights_[tap_] = 1.0;
    }
  }
  return {left_.process(left, settings_, weights_), right_.process(right, settings_, weights_)};
}

void StereoPhaserNode::recompute_coefficients(double p) noexcept {
  const double spread = values_[kSpread];
  if (spread != spread_used_) {
    multipliers_ = stage_spread_multipliers(spread);
    spread_used_ = spread;
  }
  const double rate = sample_rate_;
  // Half the phase difference in cycles, applied in opposite directions: 78 degrees moves each
  // side by about 0.108.
  const double h = values_[kPhaserStereoPhase] / 720.0;
  const double shape = values_[kShape], depth = values_[kPhaserDepth], blend = values_[kBlend];
  const double centre = values_[kCentre], half_offset = values_[kStereoOffset] / 24.0;
  const double top = 0.45 * rate;
  PhaserLattice* lattices[2] = {&left_, &right_};
  for (std::size_t side = 0; side < 2; ++side) {
    const double px = side == 0 ? p - h : p + h;
    const double s = std::sin(2.0 * kPi * px);
    double u = std::fmod(px + 0.25, 1.0);
    // px is negative on the left near the start of a cycle, and fmod keeps that sign.
    if (u < 0.0) u += 1.0;
    const double tri = 1.0 - 4.0 * std::fabs(u - 0.5);
    const double wave = s + shape * (tri - s);
    // m is in octaves. With depth 0.65 and no blend it spans ±1.625, sweeping 870 Hz from about
    // 282 to 2683 Hz. A negative blend makes louder input lower the sweep.
    double m = 2.5 * depth * ((1.0 - std::fabs(blend)) * wave + blend * (2.0 * envelope_ - 1.0));
    m = side == 0 ? m - half_offset : m + half_offset;
    const double sweep = centre * std::exp2(m);
    for (std::size_t i = 0; i < PhaserLattice::kStages; ++i) {
      const double f = base::fclamp(sweep * multipliers_[i], 25.0, top);
      const double g = std::tan(kPi * f / rate);
      // The clamp on f keeps g positive and finite, so the target stays strictly between -1 and 1,
      // as the lattice's square root requires. A quarter of the sample rate gives 0.
      const double target = (g - 1.0) / (g + 1.0);
      PhaserLattice::Stage& stage = lattices[side]->stages()[i];
      // The first pass after a reset has no earlier coefficient to ramp from, so it sets the
      // target directly.
      if (initialised_) {
        stage.increment = (target - stage.coefficient) / static_cast<double>(interval_);
      } else {
        stage.coefficient = target;
        stage.increment = 0.0;
      }
    }
  }
  initialised_ = true;
}

void StereoPhaserNode::reset() noexcept {
  initialised_ = false;
  countdown_ = 0;
  left_.clear();
  right_.clear();
  phase_ = 0.0;
  envelope_ = 0.0;
  weights_ = {};
  weights_[tap_] = 1.0;
}

} // namespace fx
