/*
 * Connects flat parameter arrays to two stereo dynamics processors. CompressorNode mixes the gains
 * of its core with the dry signal and can fade over to the sidechain; LinkedBusDynamics applies
 * one common gain to both channels and ends in a peak guard. Both keep the last parameters as
 * floats and compare bits, so settings are passed on only after a change.
 */
#include "fx/graph/compressor.hpp"

#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

// Comparing bits makes an unchanged NaN equal to itself, so it does not force an update each time;
// +0 and -0 count as different.
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Reads six consecutive values, so the caller must ensure that first + 6 lies within the span.
DynamicsLevels levels_from(std::span<const double> v, std::size_t first) noexcept {
  return {static_cast<float>(v[first]),     static_cast<float>(v[first + 1]), static_cast<float>(v[first + 2]),
          static_cast<float>(v[first + 3]), static_cast<float>(v[first + 4]), static_cast<float>(v[first + 5])};
}

// Index 6 is the mix, so detection starts at 7. The listen switch turns on at 0.5.
DetectionSettings detection_from(std::span<const double> v) noexcept {
  DetectionSettings d;
  d.low_cut_hz = static_cast<float>(v[7]);
  d.high_cut_hz = static_cast<float>(v[8]);
  d.detector_ms = static_cast<float>(v[9]);
  d.rms_blend = static_cast<float>(v[10]);
  d.range_db = static_cast<float>(v[11]);
  d.hold_ms = static_cast<float>(v[12]);
  d.program_release = static_cast<float>(v[13]);
  d.stereo_link = static_cast<float>(v[14]);
  d.listen = v[15] >= 0.5;
  return d;
}

// Checks inside the initializer list, because core_ reads the values before the constructor body
// runs.
std::span<const double> checked(std::span<const double> values) {
  if (values.size() < CompressorNode::kParameterCount) {
    base::invariant_failure("compressor parameter index out of range");
  }
  return values;
}

} // namespace

CompressorNode::CompressorNode(float sample_rate, std::span<const double> values)
    : core_(sample_rate, levels_from(checked(values), 0)) {
  core_.set_detection(detection_from(values));
  mix_ = static_cast<float>(values[6]);
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = static_cast<float>(values[i]);
}

// Indices 0 to 5 and 7 onwards form two groups that update the core separately. Index 6, the mix,
// is stored directly, so changing it alone does not touch the core.
void CompressorNode::apply_parameters(std::span<const double> values) noexcept {
  if (values.size() < kParameterCount) base::invariant_failure_abort("compressor parameter index out of range");
  std::array<float, kParameterCount> next;
  for (std::size_t i = 0; i < kParameterCount; ++i) next[i] = static_cast<float>(values[i]);
  bool levels_changed = false;
  for (std::size_t i = 0; i < 6; ++i) levels_changed = levels_changed || !same_bits(next[i], values_[i]);
  bool detection_changed = false;
  for (std::size_t i = 7; i < kParameterCount; ++i) detection_changed = detection_changed || !same_bits(next[i], values_[i]);
  if (levels_changed) {
    core_.set_levels(levels_from(values, 0));
    ++level_updates_;
  }
  if (detection_changed) {
    core_.set_detection(detection_from(values));
    ++detection_updates_;
  }
  values_ = next;
  mix_ = next[6];
}

StereoFrame CompressorNode::process(float left, float right) noexcept {
  // The core runs even at mix 0, so its detection is current when the mix is raised.
  const CoreOutput o = core_.process(left, right);
  float l = left;
  float r = right;
  if (mix_ != 0.0f) {
    const float wet_l = left * o.gain_left;
    const float wet_r = right * o.gain_right;
    // Full mix takes the wet signal directly, avoiding rounding from the blend.
    if (mix_ == 1.0f) {
      l = wet_l;
      r = wet_r;
    } else {
      l = left * (1.0f - mix_) + wet_l * mix_;
      r = right * (1.0f - mix_) + wet_r * mix_;
    }
  }
  const float s = o.listen;
  if (s == 0.0f) return {l, r};
  if (s == 1.0f) return {o.sidechain[0], o.sidechain[1]};
  return {l + (o.sidechain[0] - l) * s, r + (o.sidechain[1] - r) * s};
}

// With listening settled at 0, the output is the input times a gain and has no tail of its own.
// Otherwise the sidechain may be heard, so its filters must have run down to zero. Value and
// target are both checked because a fade may be starting or ending.
bool CompressorNode::is_silent() const noexcept {
  if (core_.listen().value() == 0.0 && core_.listen().target() == 0.0) return true;
  return core_.detector().filters().states_are_zero();
}

TransferShape CompressorNode::transfer_shape() const noexcept {
  TransferShape shape;
  shape.code = 3;
  shape.sample_rate = core_.linked().sample_rate();
  return shape;
}

LinkedBusDynamics::LinkedBusDynamics(float sample_rate, std::span<const double> values)
    : rate_(base::fclamp(finite_or(sample_rate, 48000.0f), 1000.0f, 768000.0f)) {
  if (values.size() < kParameterCount) base::invariant_failure("linked bus dynamics parameter index out of range");
  guard_ = PeakGuard(rate_, PeakGuardSettings{});
  // Replaces the default ceiling and release with the bus's own values.
  guard_.configure(static_cast<float>(values[7]), static_cast<float>(values[8]));
  if (values[0] >= 0.5) {
    computer_ = GainComputer(rate_, levels_from(values, 1));
    enabled_ = true;
  }
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = static_cast<float>(values[i]);
}

void LinkedBusDynamics::apply_parameters(std::span<const double> values) noexcept {
  if (values.size() < kParameterCount) base::invariant_failure_abort("linked bus dynamics parameter index out of range");
  std::array<float, kParameterCount> next;
  bool changed = false;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    next[i] = static_cast<float>(values[i]);
    changed = changed || !same_bits(next[i], values_[i]);
  }
  if (!changed) return;
  const bool on = values[0] >= 0.5;
  // A computer already running is updated in place, while switching on builds a new one, so no
  // level history from before the pause carries over.
  if (on && enabled_) {
    computer_.update(levels_from(values, 1));
  } else if (on) {
    computer_ = GainComputer(rate_, levels_from(values, 1));
    enabled_ = true;
  } else {
    enabled_ = false;
  }
  guard_.configure(next[7], next[8]);
  values_ = next;
}

StereoFrame LinkedBusDynamics::process(float left, float right) noexcept {
  if (!enabled_) return guard_.process(left, right);
  // Values that are not finite become 0 here, before they can enter the computer's level history.
  const float l = finite_or(left, 0.0f);
  const float r = finite_or(right, 0.0f);
  // The louder channel sets one gain for both, which preserves the stereo balance: peaks of 0.2
  // and 0.8 are measured as 0.8.
  computer_.step(base::fmax(std::fabs(l), std::fabs(r)));
  const float g = computer_.gain() * computer_.makeup_gain();
  // The guard comes after the makeup gain, so its ceiling also bounds what that gain adds.
  return guard_.process(l * g, r * g);
}

void LinkedBusDynamics::reset() noexcept {
  guard_.reset();
  // A disabled computer needs no clearing, since enabling replaces it.
  if (enabled_) computer_.clear();
}

TransferShape LinkedBusDynamics::transfer_shape() const noexcept {
  TransferShape shape;
  shape.code = 2;
  shape.sample_rate = rate_;
  return shape;
}

} // namespace fx
