/*
 * Plays plucked notes by exciting a waveguide loop and letting it ring down. Each voice owns one
 * loop, and a new burst adds to what still rings unless the voice is being choked. Note-off does
 * not stop the sound but switches the loop to a short decay, and a flag remembers this so that
 * later settings do not undo it. The synth sanitises settings, passes notes to its pool and mixes
 * the voices through the shared block renderer.
 */
#include "synth/instruments/models/pluck.hpp"

#include <cmath>
#include <vector>

#include "base/num.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

// The decay of a released string, in the unit of decay_s. It takes the place of the decay from the
// settings until the next start or reset.
constexpr float kReleaseDecay = 0.08f;

}  // namespace

namespace pluck {

// The fallbacks and ranges for decay and damping are repeated in apply_decay and apply_damping, so
// a change here must be made there too.
PluckSettings sanitize_settings(const PluckSettings& settings) noexcept {
  PluckSettings out = settings;
  out.decay_s = base::fsanitize<float>(settings.decay_s, 2.5f, 0.05f, 20.0f);
  out.damping = base::fsanitize<float>(settings.damping, 0.35f, 0.0f, 1.0f);
  out.brightness = base::fsanitize<float>(settings.brightness, 0.8f, 0.0f, 1.0f);
  out.pick_position = base::fsanitize<float>(settings.pick_position, 0.2f, 0.0f, 1.0f);
  out.gain = base::fsanitize<float>(settings.gain, 1.0f, 0.0f, 4.0f);
  return out;
}

}  // namespace pluck

PluckVoice PluckVoice::create(float rate, const PluckSettings& settings) {
  // The voices are all built with the same seed.
  PluckVoice voice(Waveguide::create(rate, 20.0f, kSeed));
  voice.settings_ = settings;
  voice.apply_damping();
  voice.apply_decay();
  voice.fade_.coefficient = pooled::fade_coefficient(rate);
  return voice;
}

// The setting is scaled by 0.6 before it reaches the loop, so 0.35 becomes 0.21 and the largest
// value is 0.6. The delay line is tuned again after each change of damping or decay.
void PluckVoice::apply_damping() noexcept {
  loop_.set_damping(base::fsanitize<float>(settings_.damping, 0.35f, 0.0f, 1.0f) * 0.6f);
  loop_.tune_delay_line();
}

void PluckVoice::apply_decay() noexcept {
  loop_.set_decay(base::fsanitize<float>(settings_.decay_s, 2.5f, 0.05f, 20.0f));
  loop_.tune_delay_line();
}

void PluckVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  // A voice that is being choked starts clean; otherwise the new burst adds
  // to whatever the loop still rings.
  if (fade_.active) {
    loop_.reset();
    fade_.clear();
    released_ = false;
  }
  // An earlier release may have left the short decay in the loop, so the decay from the settings
  // is put back before the string is excited.
  apply_decay();
  released_ = false;
  float pitch = (std::isfinite(detune_cents) ? detune_cents : 0.0f) / 100.0f + static_cast<float>(key);
  if (!std::isfinite(pitch)) pitch = 69.0f;
  pitch = base::fclamp(pitch, -150.0f, 150.0f);
  const float frequency = 440.0f * std::exp2((pitch - 69.0f) / 12.0f);
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  // The strength is the velocity squared, so 0.5 excites the string with 0.25.
  loop_.excite(frequency, v * v, settings_.brightness, settings_.pick_position);
}

// The loop keeps ringing, only with a faster decay.
void PluckVoice::release() noexcept {
  released_ = true;
  loop_.set_decay(kReleaseDecay);
  loop_.tune_delay_line();
}

void PluckVoice::render(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  // There is no envelope here. The voice is finished when the energy in its loop has fallen to
  // 1e-9.
  for (std::size_t i = 0; i < n && loop_.energy() > 1e-9f; ++i) {
    float s = loop_.render_sample();
    bool ended = false;
    s = fade_.apply(s, ended);
    if (ended) {
      // When a choke fade ends, the loop is emptied. The sample already taken from it is still
      // added below.
      loop_.reset();
      released_ = false;
    }
    left[i] += s;
    right[i] += s;
  }
}

void PluckVoice::apply_settings(const PluckSettings& settings) noexcept {
  settings_ = settings;
  apply_damping();
  // A released string keeps its short decay. Applying the new one would let it ring on after
  // note-off.
  if (!released_) apply_decay();
}

void PluckVoice::reset() noexcept {
  loop_.reset();
  released_ = false;
  fade_.clear();
  apply_damping();
  apply_decay();
}

PluckSynth::PluckSynth(float rate, const PluckSettings& settings, VoicePool<PluckVoice> pool)
    : PooledModel(rate, settings, std::move(pool)) {}

PluckSynth PluckSynth::create(float rate, std::uint64_t voice_count, const PluckSettings& settings) {
  const float resolved = pooled::resolve_rate(rate);
  // The voices and the synth both receive this cleaned copy.
  const PluckSettings clean = pluck::sanitize_settings(settings);
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<PluckVoice> voices;
  voices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) voices.push_back(PluckVoice::create(resolved, clean));
  return PluckSynth(resolved, clean, voice_pool::construct(std::move(voices), false));
}

void PluckSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  pool_.note_on(key, detune_cents, velocity);
}

void PluckSynth::note_off(std::uint8_t key) noexcept { pool_.note_off(key); }

void PluckSynth::all_notes_off() noexcept { pool_.release_all(); }

void PluckSynth::all_sound_off() noexcept { pool_.choke_all(); }

void PluckSynth::apply_control(const InstrumentControl& control) noexcept {
  const PluckSettings* carried = control.settings_for<PluckSettings>(InstrumentKind::Pluck);
  if (carried == nullptr) return;
  PluckSettings next = pluck::sanitize_settings(*carried);
  // The number of voices is fixed at creation, so the incoming value is not taken over.
  next.voices = settings_.voices;
  gain_.target = next.gain;
  for (PluckVoice& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

void PluckSynth::render(std::span<float> left, std::span<float> right) noexcept {
  pooled::render_block(pool_, gain_, scratch_, left, right);
}

void PluckSynth::reset() noexcept {
  pool_.reset();
  for (PluckVoice& voice : pool_.voices()) voice.reset();
  if (std::isfinite(settings_.gain)) gain_.current = gain_.target = settings_.gain;
}

}  // namespace synth
