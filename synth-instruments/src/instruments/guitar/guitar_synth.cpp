/*
 * Plays plucked strings polyphonically: a pool hands notes to voices, each of which excites a
 * waveguide loop, shapes it with a fade-in and a body filter, and adds the result to the output.
 * The synth collects the voices in scratch buffers, then applies smoothed gain and pan. Settings
 * are sanitized once at the synth's edge and copied into every voice, so voices use several fields
 * unchecked. A voice ends itself inside render, once its loop and body have died away or its fade
 * has finished.
 */
#include "synth/instruments/guitar/guitar_synth.hpp"

#include <cmath>
#include <vector>

#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/instruments/guitar_string/config.hpp"

namespace synth {

namespace {

// At or below this energy the loop is treated as silent and feeds zeros to the body.
constexpr float kLoopFloor = 1e-9f;

// Phase step per sample: 5 ms at 48000 Hz is 240 samples, so 1/240. The floor of one sample keeps
// a zero attack from dividing by zero.
float fade_in_increment(float rate, float attack_ms) noexcept {
  return 1.0f / base::fmax((attack_ms * rate) * 0.001f, 1.0f);
}

}  // namespace

namespace guitar_synth {

// Borrows the limits of GuitarConfig::sanitize. Fields not copied back, such as voices, pass
// through unchanged.
GuitarSynthSettings sanitize_settings(const GuitarSynthSettings& settings) noexcept {
  GuitarConfig config;
  config.decay_s = settings.decay_s;
  config.damping = settings.damping;
  config.brightness = settings.brightness;
  config.pick_position = settings.pick_position;
  config.attack_ms = settings.attack_ms;
  config.release_ms = settings.release_ms;
  config.body = settings.body;
  config.body_scale = settings.body_scale;
  config.pan = settings.pan;
  config.gain = settings.gain;
  config.seed = settings.seed;
  const GuitarConfig clean = GuitarConfig::sanitize(config);
  GuitarSynthSettings out = settings;
  out.decay_s = clean.decay_s;
  out.damping = clean.damping;
  out.brightness = clean.brightness;
  out.pick_position = clean.pick_position;
  out.attack_ms = clean.attack_ms;
  out.release_ms = clean.release_ms;
  out.body = clean.body;
  out.body_scale = clean.body_scale;
  out.pan = clean.pan;
  out.gain = clean.gain;
  out.seed = clean.seed;
  return out;
}

// Distinct indices give distinct seeds, because multiplying by an odd constant modulo 2^32 is
// one-to-one. Seed 0 selects a fixed base.
std::uint32_t voice_seed(std::uint32_t index, std::uint32_t seed) noexcept {
  const std::uint32_t base_seed = seed == 0 ? 1730458497u : seed;
  return ((index + 1u) * 2654435769u) ^ base_seed;
}

}  // namespace guitar_synth

GuitarVoice GuitarVoice::create(float rate, std::uint32_t index, const GuitarSynthSettings& settings) {
  GuitarVoice voice(Waveguide::create(rate, 20.0f, guitar_synth::voice_seed(index, settings.seed)),
                    GuitarBody::create(rate, settings.body_scale));
  voice.settings_ = settings;
  voice.index_ = index;
  voice.apply_damping_and_decay();
  voice.fade_in_increment_ = fade_in_increment(rate, settings.attack_ms);
  // One-pole follower with a 20 ms time constant.
  voice.envelope_coefficient_ = 1.0f - std::exp(-1.0f / (0.02f * rate));
  // The exponent is ln(0.001), so the coefficient multiplied in over 3 ms (144 samples at 48000
  // Hz) falls to a thousandth.
  voice.fade_.coefficient = std::exp(-6.9077554f / (rate * 0.003f));
  return voice;
}

void GuitarVoice::apply_damping_and_decay() noexcept {
  loop_.set_damping(base::fsanitize<float>(settings_.damping, 0.35f, 0.0f, 1.0f) * 0.6f);
  loop_.tune_delay_line();
  // A released string keeps its release decay; without this return a settings change would let it
  // ring on at the note's decay.
  if (released_) return;
  loop_.set_decay(base::fsanitize<float>(settings_.decay_s, 2.5f, 0.05f, 20.0f));
  loop_.tune_delay_line();
}

void GuitarVoice::stop() noexcept {
  loop_.reset();
  body_.clear();
  keyed_ = released_ = active_ = false;
  fade_.clear();
  envelope_ = 0.0f;
  fade_in_phase_ = 0.0f;
}

// Strikes the string in one of three ways. A voice in its fade is stopped and cleared first; the
// key already sounding is plucked in place; otherwise the loop and fade-in restart while the
// body's state carries over. Release leaves keyed_ set, so a released key that still sounds also
// counts as the same key.
void GuitarVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  if (fade_.active) {
    stop();
  } else if (active_ && keyed_ && key_ == key) {
    // A re-strike of the ringing key plucks in place: the old tone stays and
    // no new fade-in starts.
  } else {
    loop_.reset();
    fade_in_phase_ = 0.0f;
  }
  // Undoes the decay a preceding release may have set.
  loop_.set_decay(base::fsanitize<float>(settings_.decay_s, 2.5f, 0.05f, 20.0f));
  loop_.tune_delay_line();
  keyed_ = true;
  key_ = key;
  released_ = false;
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  // Pitch is in semitones with 69 at 440 Hz: key 69 with 50 cents gives 69.5, about 452.9 Hz.
  float pitch = (std::isfinite(detune_cents) ? detune_cents : 0.0f) / 100.0f + static_cast<float>(key);
  if (!std::isfinite(pitch)) pitch = 69.0f;
  pitch = base::fclamp(pitch, -150.0f, 150.0f);
  const float frequency = 440.0f * std::exp2((pitch - 69.0f) / 12.0f);
  // Velocity scales brightness by 0.65 to 1.10, so the clamp is needed at the top.
  const float brightness = base::fclamp((0.45f * v + 0.65f) * settings_.brightness, 0.0f, 1.0f);
  loop_.excite(frequency, v * v, brightness, settings_.pick_position);
  // A pluck too weak to lift the loop above the floor leaves the voice inactive.
  active_ = loop_.energy() > kLoopFloor;
}

// Release only changes the loop's decay, so the string rings out rather than being cut. Times
// under 50 ms are held at 0.05 s.
void GuitarVoice::release() noexcept {
  if (released_) return;
  loop_.set_decay(base::fsanitize<float>(settings_.release_ms * 0.001f, 2.5f, 0.05f, 20.0f));
  loop_.tune_delay_line();
  released_ = true;
}

void GuitarVoice::render(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  for (std::size_t i = 0; i < n && active_; ++i) {
    const float s = loop_.energy() > kLoopFloor ? loop_.render_sample() : 0.0f;
    const float e = fade_in_phase_;
    fade_in_phase_ = base::fmin(e + fade_in_increment_, 1.0f);
    // Smoothstep of the fade-in phase: 0.25 gives a weight of 0.156, 0.5 gives 0.5.
    float y = body_.process((3.0f - 2.0f * e) * e * e * s, settings_.body);
    envelope_ = envelope_ + (y * y - envelope_) * envelope_coefficient_;
    bool stopped = false;
    if (fade_.active) {
      bool ended = false;
      y = fade_.apply(y, ended);
      stopped = ended;
    } else {
      // Both tests are needed: a fresh note's first sample has weight 0, so the envelope alone
      // would end it at once, and a silent loop may still leave the body ringing. The envelope
      // tracks squared output, so 1e-10 means an amplitude near 1e-5.
      stopped = envelope_ < 1e-10f && !(loop_.energy() > kLoopFloor);
    }
    left[i] += y;
    right[i] += y;
    if (stopped) stop();
  }
}

void GuitarVoice::apply_settings(float rate, const GuitarSynthSettings& settings) noexcept {
  // Must run before settings_ is overwritten, since it compares against the old seed.
  if (settings.seed != settings_.seed) loop_.set_seed(guitar_synth::voice_seed(index_, settings.seed));
  settings_ = settings;
  apply_damping_and_decay();
  fade_in_increment_ = fade_in_increment(rate, settings.attack_ms);
  body_.set_scale(settings.body_scale);
}

void GuitarVoice::reset() noexcept { stop(); }

GuitarSynth::GuitarSynth(float rate, const GuitarSynthSettings& settings, VoicePool<GuitarVoice> pool)
    : rate_(rate), settings_(settings), pool_(std::move(pool)) {
  const float q = pooled::gain_coefficient(rate_);
  gain_.q = left_.q = right_.q = q;
  set_smoothers_at_rest();
}

void GuitarSynth::set_smoothers_at_rest() noexcept {
  if (std::isfinite(settings_.gain)) gain_.current = gain_.target = settings_.gain;
  // Equal-power pan: the squares of both sides sum to 2, so centre gives 1 and 1, and full right
  // gives 0 and about 1.414.
  const float l = std::sqrt(1.0f - settings_.pan);
  const float r = std::sqrt(1.0f + settings_.pan);
  if (std::isfinite(l)) left_.current = left_.target = l;
  if (std::isfinite(r)) right_.current = right_.target = r;
}

GuitarSynth GuitarSynth::create(float rate, std::uint64_t voice_count, const GuitarSynthSettings& settings) {
  const float resolved = std::isfinite(rate) ? base::fclamp(rate, 8000.0f, 384000.0f) : 48000.0f;
  // Voices take attack and body scale as given, so cleaning has to come before they are built.
  const GuitarSynthSettings clean = guitar_synth::sanitize_settings(settings);
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<GuitarVoice> voices;
  voices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    voices.push_back(GuitarVoice::create(resolved, static_cast<std::uint32_t>(i), clean));
  }
  return GuitarSynth(resolved, clean, voice_pool::construct(std::move(voices), false));
}

void GuitarSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  pool_.note_on(key, detune_cents, velocity);
}

void GuitarSynth::note_off(std::uint8_t key) noexcept { pool_.note_off(key); }

void GuitarSynth::all_notes_off() noexcept { pool_.release_all(); }

void GuitarSynth::all_sound_off() noexcept { pool_.choke_all(); }

void GuitarSynth::apply_control(const InstrumentControl& control) noexcept {
  const GuitarSynthSettings* carried = control.settings_for<GuitarSynthSettings>(InstrumentKind::Guitar);
  if (carried == nullptr) return;
  GuitarSynthSettings next = guitar_synth::sanitize_settings(*carried);
  // The pool is not resized here, so the stored voice count stays as it was.
  next.voices = settings_.voices;
  // Only targets move, so gain and pan glide during render, while the voices take their new
  // settings immediately.
  gain_.target = next.gain;
  const float l = std::sqrt(1.0f - next.pan);
  const float r = std::sqrt(1.0f + next.pan);
  if (std::isfinite(l)) left_.target = l;
  if (std::isfinite(r)) right_.target = r;
  settings_ = next;
  for (GuitarVoice& voice : pool_.voices()) voice.apply_settings(rate_, next);
}

void GuitarSynth::render(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  if (n == 0) return;
  if (pool_.active_voice_count() == 0) {
    gain_.jump(n);
    left_.jump(n);
    right_.jump(n);
    return;
  }
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = n - done < pooled::kChunkFrames ? n - done : pooled::kChunkFrames;
    // Voices add to their buffers, so each chunk must start from zero.
    scratch_.left.fill(0.0f);
    scratch_.right.fill(0.0f);
    pool_.render(std::span<float>(scratch_.left.data(), m), std::span<float>(scratch_.right.data(), m));
    for (std::size_t i = 0; i < m; ++i) {
      gain_.step();
      left_.step();
      // A voice adds the same sample to both sides, so the left scratch serves for both; stereo
      // voices would need the right one read too.
      const float s = scratch_.left[i];
      left[done + i] += left_.current * (s * gain_.current);
      right_.step();
      right[done + i] += (s * gain_.current) * right_.current;
    }
    done += m;
  }
}

void GuitarSynth::reset() noexcept {
  pool_.reset();
  for (GuitarVoice& voice : pool_.voices()) voice.reset();
  set_smoothers_at_rest();
}

}  // namespace synth
