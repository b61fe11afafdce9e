/*
 * Renders a stack of detuned oscillators into per-voice outputs and a stereo sum, one sample per
 * call. Controls are clamped, or replaced by a fallback when not finite, before they reach the
 * arithmetic. Powers, roots and oscillator tuning are costly, so each result is kept beside the
 * bits of the input it came from and is redone only when those bits change. Detune, pan and start
 * phase all scale the spread position that each voice gets at creation.
 */
#include "synth/unison/voice.hpp"

#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {

namespace {
// All one bits form a NaN. The cents and pan values in render come from clamped numbers and are
// finite, so the first render finds a mismatch and fills both caches.
constexpr double kUnsetKey = std::bit_cast<double>(~std::uint64_t{0});

float or_default(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }
float clamped(float v, float lo, float hi, float fallback) noexcept {
  return std::isfinite(v) ? base::fclamp(v, lo, hi) : fallback;
}
using synth::same_bits;
}  // namespace

UnisonVoice UnisonVoice::create(float rate, Waveform kind, std::size_t index, std::size_t count) noexcept {
  UnisonVoice v;
  // Places the voices evenly from -1 to 1: five voices get -1, -0.5, 0, 0.5 and 1. A single voice
  // sits at 0, which also avoids a division by zero.
  v.spread = count <= 1 ? 0.0 : 2.0 * static_cast<double>(index) / static_cast<double>(count - 1) - 1.0;
  v.detune_key = kUnsetKey;
  v.pan_key = kUnsetKey;
  const float r = std::isfinite(rate) ? base::fmax(rate, 8000.0f) : 8000.0f;
  v.oscillator.rate = r;
  v.oscillator.kind = kind;
  waveform::set_frequency(v.oscillator, 440.0f);
  return v;
}

UnisonBank UnisonBank::create(float rate, Waveform kind, std::size_t count) {
  const float r = std::isfinite(rate) ? base::fclamp(rate, 8000.0f, 1536000.0f) : 48000.0f;
  UnisonBank bank;
  bank.voices_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) bank.voices_.push_back(UnisonVoice::create(r, kind, i, count));
  // Keeps voices below half the sample rate: 21600 Hz at a rate of 48000.
  bank.max_frequency_ = static_cast<double>(0.45f * r);
  return bank;
}

UnisonFrame UnisonBank::render(float frequency, float linear_fm, float pulse_modulation, const UnisonControls& c,
                               const Parameters& parameters) noexcept {
  UnisonFrame out;
  const float detune = clamped(c.detune, 0.0f, 2400.0f, 15.0f);
  const float spread = clamped(c.spread, 0.0f, 1.0f, 0.6f);
  const float level = clamped(c.level, 0.0f, 4.0f, 1.0f);
  const float exponent = clamped(c.normalization_exponent, 0.0f, 1.0f, 1.0f);
  const float width = clamped(c.pulse_width, 0.05f, 0.95f, 0.5f);
  const float pm = or_default(pulse_modulation, 0.0f);
  const float freq = or_default(frequency, 440.0f);
  const float fm = or_default(linear_fm, 0.0f);

  const std::uint32_t key = std::bit_cast<std::uint32_t>(exponent);
  if (key != normalization_key_) {
    // Four voices with exponent 0.5 give 0.5; exponent 1 gives 0.25, a plain average. The voice
    // count is not part of the key, so code that changes the count must also invalidate this
    // value.
    normalization_ = std::pow(static_cast<double>(voices_.size()), -static_cast<double>(exponent));
    normalization_key_ = key;
    ++recomputations_;
  }
  const double gain = static_cast<double>(level) * normalization_;

  double left = 0.0;
  double right = 0.0;
  const std::size_t n = voices_.size() < kUnisonRendered ? voices_.size() : kUnisonRendered;
  for (std::size_t i = 0; i < n; ++i) {
    UnisonVoice& v = voices_[i];
    const UnisonVoiceParameters& p = parameters[i];
    const float ratio = clamped(p.ratio, 0.0f, 64.0f, 1.0f);
    const float fine = clamped(p.fine, -2400.0f, 2400.0f, 0.0f);
    const float signed_level = clamped(p.level, -4.0f, 4.0f, 1.0f);
    const float pan_offset = clamped(p.pan, -1.0f, 1.0f, 0.0f);
    const float width_offset = clamped(p.pulse_width_offset, -0.45f, 0.45f, 0.0f);

    const double cents = static_cast<double>(fine) + static_cast<double>(detune) * v.spread;
    if (!same_bits(cents, v.detune_key)) {
      // 1200 cents make an octave: detune 1200 at spread -1 with no fine offset gives a ratio of
      // 0.5.
      v.ratio = std::exp2(cents / 1200.0);
      v.detune_key = cents;
      ++recomputations_;
    }
    const double pan = base::fclamp(static_cast<double>(pan_offset) + v.spread * static_cast<double>(spread), -1.0, 1.0);
    if (!same_bits(pan, v.pan_key)) {
      // The squares of the two gains sum to 2 at every position, so power stays constant: centre
      // gives 1 and 1, hard right 0 and about 1.414. The clamp on pan keeps both roots real.
      v.left_gain = std::sqrt(1.0 - pan);
      v.right_gain = std::sqrt(1.0 + pan);
      v.pan_key = pan;
      recomputations_ += 2;
    }
    double f = static_cast<double>(ratio) * static_cast<double>(freq) * v.ratio + static_cast<double>(fm);
    // Linear modulation can push the sum below zero; such a voice stops at 0 Hz instead of running
    // backwards.
    f = base::fmin(base::fmax(f, 0.0), max_frequency_);
    if (!std::isfinite(f)) f = 440.0;
    // Tuning costs two divisions; a held note keeps its frequency, so retune
    // only when the bits move. The increment and leak depend on nothing else.
    const float tuned = static_cast<float>(f);
    const std::uint32_t tuned_key = std::bit_cast<std::uint32_t>(tuned);
    if (tuned_key != v.frequency_key) {
      waveform::set_frequency(v.oscillator, tuned);
      v.frequency_key = tuned_key;
    }

    const float w = width_offset + width + pm;
    // The parts are clamped singly, but their sum can still leave the range, as 0.95 + 0.45 does.
    v.oscillator.width = std::isfinite(w) ? base::fclamp(w, 0.05f, 0.95f) : 0.5f;

    const float s = waveform::sample(v.oscillator);
    const double a = static_cast<double>(signed_level) * static_cast<double>(s) * gain;
    out.voices[i] = static_cast<float>(a);
    left += a * v.left_gain;
    right += a * v.right_gain;
  }
  out.left = static_cast<float>(left);
  out.right = static_cast<float>(right);
  return out;
}

void UnisonBank::reset_phases(const UnisonControls& c, const Parameters& parameters) noexcept {
  const float start = clamped(c.start_phase, 0.0f, 1.0f, 0.0f);
  const float span = clamped(c.phase_span, 0.0f, 1.0f, 0.0f);
  const std::size_t n = voices_.size() < kUnisonRendered ? voices_.size() : kUnisonRendered;
  for (std::size_t i = 0; i < n; ++i) {
    UnisonVoice& v = voices_[i];
    const float offset = clamped(parameters[i].phase_offset, -1.0f, 1.0f, 0.0f);
    // Half the span lies on each side of the start phase, so a span of 1 reaches from -0.5 to 0.5
    // around it.
    float x = static_cast<float>(static_cast<double>(offset) + static_cast<double>(start) +
                                 v.spread * static_cast<double>(span) * 0.5);
    if (!std::isfinite(x)) x = 0.0f;
    float t = std::fmod(x, 1.0f);
    // fmod keeps the sign, so -0.25 becomes 0.75 here. A tiny negative value can round up to
    // exactly 1, which the next line wraps to 0.
    if (t < 0.0f) t += 1.0f;
    if (!(t < 1.0f)) t = 0.0f;
    v.oscillator.phase = t;
    // Seeds the integrator with the triangle value for this phase: -1 at 0, 0 at 0.25 and 1 at
    // 0.5.
    v.oscillator.integrator = 1.0f - 4.0f * std::fabs(t - 0.5f);
  }
}

// Both banks must hold the same number of voices; the check comes before any state is written.
// Assigning voice by voice reuses the existing storage. recomputations_ is not copied, so each
// bank keeps its own tally.
void UnisonBank::copy_from(const UnisonBank& twin) {
  if (twin.voices_.size() != voices_.size()) base::invariant_failure("unison twin voice counts are not equal");
  for (std::size_t i = 0; i < voices_.size(); ++i) voices_[i] = twin.voices_[i];
  max_frequency_ = twin.max_frequency_;
  normalization_ = twin.normalization_;
  normalization_key_ = twin.normalization_key_;
}

}  // namespace synth
