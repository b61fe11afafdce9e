/*
 * Turns comb filter settings into a delay length, an interpolation weight and a loop gain, and
 * keeps the circular history that the delay reads from. A layout comes first: it checks the sample
 * rate and lowest frequency and fixes the history size. Raw settings are then clamped against that
 * layout, and the tuning is solved from the clamped values. The resonator state holds all of these
 * together, and its update solves the tuning again just when an input of it has moved, leaving the
 * history alone.
 */
#include "synth/comb/tuning.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "synth/diagnostic.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {

namespace {

using base::kTwoPi;
constexpr double kPi = 3.141592653589793;
// Kept just below one so that the recirculating signal dies away rather than sustaining or
// growing.
constexpr double kGainLimit = 0.999999;

double or_default(double value, double fallback) noexcept { return std::isfinite(value) ? value : fallback; }

using synth::same_bits;

}  // namespace

std::string_view debug_text(CombLayoutError error) noexcept {
  switch (error) {
    case CombLayoutError::InvalidSampleRate:
      return "InvalidSampleRate";
    case CombLayoutError::InvalidMinimumFrequency:
      return "InvalidMinimumFrequency";
    case CombLayoutError::HistoryCapacityOverflow:
      return "HistoryCapacityOverflow";
  }
  return "HistoryCapacityOverflow";
}

std::expected<CombLayout, CombLayoutError> CombLayout::create(double sample_rate,
                                                              std::uint16_t minimum_frequency_hz) {
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 1536000.0) {
    return std::unexpected(CombLayoutError::InvalidSampleRate);
  }
  if (minimum_frequency_hz < 20 || minimum_frequency_hz > 1000) {
    return std::unexpected(CombLayoutError::InvalidMinimumFrequency);
  }
  // Rounds up so the longest period fits, then adds four spare samples. At 48000 Hz with a 20 Hz
  // minimum this gives 2400 + 4 = 2404 samples, or 19232 bytes.
  const double n = std::ceil(sample_rate / static_cast<double>(minimum_frequency_hz));
  if (!(n < 18446744073709551616.0)) return std::unexpected(CombLayoutError::HistoryCapacityOverflow);
  CombLayout layout;
  layout.sample_rate = sample_rate;
  layout.minimum_frequency_hz = minimum_frequency_hz;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(n), std::uint64_t{4}, &layout.capacity) ||
      __builtin_mul_overflow(layout.capacity, std::uint64_t{8}, &layout.bytes)) {
    return std::unexpected(CombLayoutError::HistoryCapacityOverflow);
  }
  return layout;
}

std::string debug_text(const CombLayout& layout) {
  return diagnostic::Fields("CombLayout")
      .field("sample_rate", layout.sample_rate)
      .field("minimum_frequency_hz", std::uint64_t{layout.minimum_frequency_hz})
      .field("capacity", layout.capacity)
      .field("bytes", layout.bytes)
      .finish();
}

CombSettings comb_settings::sanitize(const CombSettings& raw, const CombLayout& layout) noexcept {
  const double lowest = static_cast<double>(layout.minimum_frequency_hz);
  // The ceiling is an eighth of the sample rate. The lowest accepted rate, 8000 Hz, gives 1000 Hz,
  // which equals the highest accepted minimum, so a layout from create cannot have an empty range.
  const double highest = 0.125 * layout.sample_rate;
  if (!(highest >= lowest)) base::invariant_failure_abort("comb frequency range is not empty");
  CombSettings s;
  // Non-finite values are replaced before clamping, so a NaN never reaches the clamp. The default
  // is clamped too: with a 1000 Hz minimum, 440 becomes 1000.
  s.frequency_hz = base::fclamp(or_default(raw.frequency_hz, 440.0), lowest, highest);
  s.feedback = base::fclamp(or_default(raw.feedback, 0.8), -kGainLimit, kGainLimit);
  s.damping = base::fclamp(or_default(raw.damping, 0.25), 0.0, 0.95);
  s.decay_ms = base::fclamp(or_default(raw.decay_ms, 1000.0), 50.0, 60000.0);
  s.input_gain = base::fclamp(or_default(raw.input_gain, 1.0), 0.0, 4.0);
  s.output_gain = base::fclamp(or_default(raw.output_gain, 1.0), -4.0, 4.0);
  s.mix = base::fclamp(or_default(raw.mix, 1.0), 0.0, 1.0);
  return s;
}

// Places a pole of the loop at the wanted frequency by making the total phase lag of delay,
// interpolator and damping filter a full turn, or half a turn when the polarity is negative and
// the sign supplies the rest. At 48000 Hz, 440 Hz and no damping, the delay is 109.09 samples for
// positive polarity and 54.55 for negative.
CombTuning comb_tuning::prepare(const CombLayout& layout, CombMode mode, const CombSettings& raw) noexcept {
  const CombSettings s = comb_settings::sanitize(raw, layout);
  const double rate = layout.sample_rate;
  const double omega = kTwoPi * s.frequency_hz / rate;
  const bool decay = mode != CombMode::Feedback;
  double r = 0.0;
  double polarity = 1.0;
  if (decay) {
    // The level falls by a factor of 1000, or 60 dB, over the decay time. For 1000 ms at 48000 Hz,
    // r is about 0.000144 per sample. Feedback mode leaves r at zero, which makes m one below.
    r = std::log(1000.0) / (s.decay_ms * rate * 0.001);
    polarity = mode == CombMode::DecayNegative ? -1.0 : 1.0;
  } else if (s.feedback < 0.0) {
    polarity = -1.0;
  }
  const double m = std::exp(r);
  const double d = s.damping;
  // Phase lag of the damping filter, evaluated at the decaying pole rather than on the unit
  // circle. It is subtracted from the turn so that heavier damping does not flatten the pitch.
  const double theta = std::atan2(d * m * std::sin(omega), 1.0 - d * m * std::cos(omega));
  const double turn = polarity > 0.0 ? kTwoPi : kPi;
  const double delay = (turn - theta) / omega;
  const std::uint64_t whole = base::saturating_cast<std::uint64_t>(std::floor(delay));
  const double alpha = base::fclamp((delay - static_cast<double>(whole)) * omega, 0.0, omega);
  // Solves for the weight whose two-sample blend has a phase lag of exactly alpha at this
  // frequency. It runs from 0 at alpha = 0 to 1 at alpha = omega; plain linear use of the fraction
  // would be slightly out of tune.
  const double weight =
      base::fclamp(std::sin(alpha) / (m * std::sin(omega - alpha) + std::sin(alpha)), 0.0, 1.0);

  double unclamped = s.feedback;
  if (decay) {
    const double interpolator = std::hypot((1.0 - weight) + weight * m * std::cos(omega),
                                           -weight * m * std::sin(omega)) *
                                std::exp(static_cast<double>(whole) * r);
    const double damping = (1.0 - d) / std::hypot(1.0 - d * m * std::cos(omega), d * m * std::sin(omega));
    // The loop must have unit magnitude at the decaying pole, so the gain is the reciprocal of
    // what the interpolator, whole delay and damping filter contribute there.
    unclamped = polarity / (interpolator * damping);
  }

  CombTuning t;
  t.sample_rate = rate;
  // Holds the request before range clamping, because update compares against it.
  t.requested_frequency = or_default(raw.frequency_hz, 440.0);
  t.frequency = s.frequency_hz;
  t.delay_samples = whole;
  t.fraction_weight = weight;
  t.gain = base::fclamp(unclamped, -kGainLimit, kGainLimit);
  t.damping = d;
  t.decay_ms = s.decay_ms;
  t.decay_per_sample = std::exp(-r);
  t.unclamped_gain = unclamped;
  // Flags a decay time that the gain limit cannot reach. Plain feedback was already clamped to the
  // same limit, so it is never flagged.
  t.gain_limited = decay && std::fabs(unclamped) > kGainLimit;
  return t;
}

CombHistory CombHistory::create(std::uint64_t capacity) {
  return CombHistory(std::unique_ptr<double[]>(new double[capacity]()), capacity);
}

// A delay of 1 is the newest sample. Delays reaching past what has been written since the last
// clear read as silence, and an empty history returns here before the modulo could divide by zero.
double CombHistory::read(std::uint64_t delay) const noexcept {
  if (delay == 0 || delay > capacity_ || delay > written_) return 0.0;
  // Adding the capacity first keeps the unsigned subtraction from wrapping: capacity 5, position 1
  // and delay 3 give index 3.
  return samples_[(position_ + capacity_ - delay) % capacity_];
}

void CombHistory::write(double sample) noexcept {
  if (capacity_ == 0) return;
  samples_[position_] = sample;
  position_ = position_ + 1 == capacity_ ? 0 : position_ + 1;
  if (written_ < capacity_) ++written_;
}

// Old samples stay in the buffer; resetting the written count is enough to make read return zero
// for them.
void CombHistory::clear() noexcept {
  position_ = 0;
  written_ = 0;
}

void CombHistory::copy_from(const CombHistory& twin) noexcept {
  if (twin.capacity_ != capacity_) {
    base::invariant_failure_abort("internal error: entered unreachable code: comb history length mismatch");
  }
  std::copy(twin.samples_.get(), twin.samples_.get() + capacity_, samples_.get());
  position_ = twin.position_;
  written_ = twin.written_;
}

// The layout is compared before anything is assigned, so a mismatch leaves this state untouched.
void CombResonatorState::copy_from_checkpoint(const CombResonatorState& twin) noexcept {
  if (!(twin.layout == layout)) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint comb layout");
  }
  history.copy_from(twin.history);
  settings = twin.settings;
  damped = twin.damped;
  tuning = twin.tuning;
  mode = twin.mode;
}

CombResonatorState CombResonatorState::create(const CombLayout& layout, CombMode mode) {
  const CombSettings defaults;
  CombResonatorState state{layout, CombHistory::create(layout.capacity), comb_settings::sanitize(defaults, layout),
                           0.0, comb_tuning::prepare(layout, mode, defaults), mode};
  return state;
}

void CombResonatorState::update(CombResonatorState& state, const CombSettings& raw) noexcept {
  const CombSettings s = comb_settings::sanitize(raw, state.layout);
  const CombSettings& old = state.settings;
  // Gains and mix are left out because the tuning does not depend on them. The raw frequency is
  // compared as well: at 48000 Hz, requests for 7000 and 8000 both clamp to 6000, yet the reported
  // request must still follow.
  const bool unchanged = same_bits(s.frequency_hz, old.frequency_hz) && same_bits(s.feedback, old.feedback) &&
                         same_bits(s.damping, old.damping) && same_bits(s.decay_ms, old.decay_ms) &&
                         or_default(raw.frequency_hz, 440.0) == state.tuning.requested_frequency;
  if (!unchanged) state.tuning = comb_tuning::prepare(state.layout, state.mode, raw);
  state.settings = s;
}

std::array<float, 10> CombObservation::to_binary32(const std::array<double, 10>& values) noexcept {
  std::array<float, 10> out{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    // Clamping comes before the cast because converting a double outside the float range is
    // undefined; 1e300 becomes FLT_MAX.
    out[i] = std::isfinite(v) ? static_cast<float>(base::fclamp(v, -static_cast<double>(FLT_MAX),
                                                                 static_cast<double>(FLT_MAX)))
                              : 0.0f;
  }
  return out;
}

}  // namespace synth
