/*
 * Turns envelope times in milliseconds into per-sample exponential coefficients for the output
 * rate. Settings are brought into range in place first, so the caller's struct changes too, and
 * the coefficients are computed from the adjusted values.
 */
#include "synth/instruments/voice/adsr.hpp"

#include <cmath>

#include "base/num.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace adsr {

void sanitize_settings(AdsrSettings& settings) noexcept {
  settings.attack_ms = base::fsanitize<float>(settings.attack_ms, 5.0f, 0.5f, 20000.0f);
  settings.decay_ms = base::fsanitize<float>(settings.decay_ms, 150.0f, 1.0f, 20000.0f);
  settings.sustain = base::fsanitize<float>(settings.sustain, 0.7f, 0.0f, 1.0f);
  settings.release_ms = base::fsanitize<float>(settings.release_ms, 250.0f, 2.0f, 30000.0f);
}

}  // namespace adsr

AdsrEnvelope AdsrEnvelope::create(float rate, AdsrSettings& settings) noexcept {
  AdsrEnvelope envelope;
  envelope.rate_ = std::isfinite(rate) ? base::fmax(rate, 8000.0f) : 48000.0f;
  envelope.set_settings(settings);
  return envelope;
}

void AdsrEnvelope::set_settings(AdsrSettings& settings) noexcept {
  adsr::sanitize_settings(settings);
  settings_ = settings;
  const float k = rate_ / 1000.0f;
  const float s = settings.sustain;
  attack_coefficient_ = 1.0f - std::exp(-1.466337f / base::fmax(settings.attack_ms * k, 1.0f));
  // Span that shrinks the distance 1 - s + 0.001 to 0.001: sustain 0.7 gives ln(301), about 5.71.
  // Sustain 1 gives ln(1) = 0, which the floor lifts just above zero.
  const float decay_span = base::fmax(std::log((1.0f - s + 0.001f) / 0.001f), 1.1920929e-7f);
  decay_coefficient_ = 1.0f - std::exp(-decay_span / base::fmax(settings.decay_ms * k, 1.0f));
  release_coefficient_ = 1.0f - std::exp(-9.210441f / base::fmax(settings.release_ms * k, 1.0f));
}

}  // namespace synth
