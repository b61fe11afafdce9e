/*
 * Plays one piano note by reading a recording from a shared bank at a speed set by pitch.
 * start_voice picks the zone, rewinds the position and derives the step, tone coefficient and pan
 * gains; render_sample then makes one stereo frame per call from those stored values. Because they
 * are stored, a change to key, zone, bend, velocity or settings has to be followed by pitch_step
 * and update_derived, as the functions here do.
 */
#include "synth/instruments/piano/sampled.hpp"

#include <cmath>
#include <utility>

#include "base/num.hpp"
#include "base/numbers.hpp"
#include "synth/interpolate/catmull_rom.hpp"

namespace synth {

namespace {

using base::kTwoPiF;

// Attack 0.5 ms, decay 1 ms, sustain 1: the recording carries its own
// attack and decay; only the release comes from the settings.
AdsrSettings envelope_settings(const PianoSettings& settings) noexcept {
  return AdsrSettings{0.5f, 1.0f, 1.0f, settings.release_ms};
}

// The tone filter's coefficient and the key's equal-power pan.
void update_derived(SampledPianoVoice& voice) noexcept {
  const PianoSettings& set = voice.settings;
  // At brightness 1 a zero velocity gives 0.72 and a full one 1.0, so the cutoff below runs from
  // 14160 Hz to 19200 Hz.
  const float tone = base::fclamp((0.72f + 0.28f * voice.velocity_squared) * set.brightness, 0.0f, 1.0f);
  voice.tone_coefficient = 1.0f - std::exp(-kTwoPiF * (1200.0f + 18000.0f * tone) / voice.rate);
  // Key 64 sits in the centre. Key 127 at width 1 gives p = 0.276, so left is sqrt(0.724) = 0.85
  // and right is 1.13; the 0.1 floor keeps the roots real at large widths.
  const float p = (static_cast<float>(voice.key) - 64.0f) / 64.0f * 0.28f * set.stereo_width;
  voice.gain_left = std::sqrt(base::fmax(1.0f - p, 0.1f));
  voice.gain_right = std::sqrt(base::fmax(1.0f + p, 0.1f));
}

}  // namespace

namespace piano_sampled {

SampledPianoVoice new_voice(float rate, SharedPianoBank bank, const PianoSettings& settings) noexcept {
  SampledPianoVoice voice;
  voice.bank = std::move(bank);
  voice.rate = rate;
  voice.settings = settings;
  AdsrSettings envelope = envelope_settings(settings);
  voice.envelope = AdsrEnvelope::create(rate, envelope);
  voice.step = pitch_step(voice);
  update_derived(voice);
  return voice;
}

// cents = (key − root) x 100 + bend + tuning + zone offset, 0 when not
// finite, within ±9600; step = (recording rate / output rate) x 2^(cents/1200).
double pitch_step(const SampledPianoVoice& voice) noexcept {
  const PianoZone& zone = voice.bank->zones()[voice.zone];
  float cents = (static_cast<float>(voice.key) - static_cast<float>(zone.root_key)) * 100.0f + voice.bend +
                voice.settings.tuning_cents + zone.tuning_offset_cents;
  if (!std::isfinite(cents)) cents = 0.0f;
  cents = base::fclamp(cents, -9600.0f, 9600.0f);
  // Recorded frames to advance per output sample: one octave above the root, a 44100 Hz recording
  // at 48000 Hz output gives 0.91875 x 2 = 1.8375.
  const double ratio = static_cast<double>(zone.sample->sample_rate) / static_cast<double>(voice.rate);
  return ratio * std::exp2(static_cast<double>(cents) / 1200.0);
}

void apply_voice_settings(SampledPianoVoice& voice, const PianoSettings& settings) noexcept {
  voice.settings = settings;
  AdsrSettings envelope = envelope_settings(settings);
  voice.envelope.set_settings(envelope);
  voice.step = pitch_step(voice);
  update_derived(voice);
}

void start_voice(SampledPianoVoice& voice, std::uint8_t key, float bend_cents, float velocity) noexcept {
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  // Tests the square, since a tiny velocity can underflow to zero there. Such a start counts as a
  // release and leaves key, zone and position alone.
  if (v * v == 0.0f) {
    if (!voice.envelope.is_idle()) voice.envelope.release();
    return;
  }
  voice.key = key < 127 ? key : 127;
  voice.bend = std::isfinite(bend_cents) ? base::fclamp(bend_cents, -1200.0f, 1200.0f) : 0.0f;
  voice.velocity_squared = v * v;
  const float step = base::fmin(std::round(v * 127.0f), 255.0f);
  // The zone must be chosen before pitch_step, which reads its root key, tuning offset and
  // recording rate.
  voice.zone = voice.bank->zone_index(voice.key, static_cast<std::uint8_t>(step));
  voice.position = 0.0;
  voice.tone = {0.0f, 0.0f};
  voice.step = pitch_step(voice);
  update_derived(voice);
  voice.envelope.start();
}

std::array<float, 2> render_sample(SampledPianoVoice& voice) noexcept {
  if (voice.envelope.is_idle()) return {0.0f, 0.0f};
  const PianoZone& zone = voice.bank->zones()[voice.zone];
  const sample::SampleAsset& asset = *zone.sample;
  // The recording ran out: the voice stops at once, with no release tail.
  if (voice.position >= static_cast<double>(asset.frame_count())) {
    voice.envelope.silence();
    return {0.0f, 0.0f};
  }
  float l = catmull_rom::read(asset.left, voice.position);
  float r = catmull_rom::read(asset.right, voice.position);
  // Advances after both reads, so a new note begins exactly on frame 0.
  voice.position += voice.step;
  const float c = voice.tone_coefficient;
  voice.tone[0] += (l - voice.tone[0]) * c;
  voice.tone[1] += (r - voice.tone[1]) * c;
  l = voice.tone[0];
  r = voice.tone[1];
  const float mid = (l + r) / 2.0f;
  // Width 0 leaves just the mid, the same on both sides before panning; width 1 restores the
  // filtered left and right.
  const float side = (l - r) / 2.0f * voice.settings.stereo_width;
  const float g = voice.velocity_squared * voice.envelope.tick() * zone.gain;
  return {voice.gain_left * (mid + side) * g, voice.gain_right * (mid - side) * g};
}

void reset_voice(SampledPianoVoice& voice) noexcept {
  voice.envelope.silence();
  voice.zone = 0;
  voice.position = 0.0;
  voice.key = 60;
  voice.bend = 0.0f;
  voice.velocity_squared = 0.0f;
  voice.tone = {0.0f, 0.0f};
  voice.step = pitch_step(voice);
  update_derived(voice);
}

}  // namespace piano_sampled

}  // namespace synth
