/*
 * Brings linear rates and exponential times into the common GlideLaw form, so that both are
 * validated by one rule set.
 */
#include "synth/modular/patch/voice_mode.hpp"

namespace synth {

GlideLaw glide_law::linear(LinearGlideRates rates) noexcept {
  return {GlideKind::Linear, rates.rise_semitones_per_second, rates.fall_semitones_per_second};
}

GlideLaw glide_law::exponential(ExponentialGlideTimes times) noexcept {
  return {GlideKind::Exponential, times.rise_ms, times.fall_ms};
}

bool glide_law::validate(const LinearGlideRates& rates) noexcept { return validate(linear(rates)); }
bool glide_law::validate(const ExponentialGlideTimes& times) noexcept { return validate(exponential(times)); }

// Returns true when the glide was invalid and the whole configuration, not just the glide, was
// replaced by the fallback.
bool voice_mode::take(MonoConfig& config) noexcept {
  if (glide_law::validate(config.glide)) return false;
  config = kFallbackMonoConfig;
  return true;
}

}  // namespace synth
