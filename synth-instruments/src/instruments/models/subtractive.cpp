/*
 * Mixes two oscillators and noise through a resonant low-pass filter whose cutoff follows an
 * envelope, the key and the velocity. For each sample a voice advances its LFO, retunes and reads
 * the oscillators, adds noise, filters the mix, and applies the amplitude envelope and the fade.
 * The amplitude envelope alone decides when a note is over. The synth gives each voice its own
 * noise seed, forwards notes to its pool and pushes sanitised settings to its voices.
 */
#include "synth/instruments/models/subtractive.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "base/num.hpp"
#include "base/numbers.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

using base::kTwoPiF;

// Octaves are limited to three either way. The pulse width stays between 0.05 and 0.95, so a pulse
// does not shrink to a constant level.
SubtractiveOscillatorSettings sanitized(const SubtractiveOscillatorSettings& o) noexcept {
  SubtractiveOscillatorSettings out = o;
  out.octave = o.octave < -3 ? std::int8_t{-3} : o.octave > 3 ? std::int8_t{3} : o.octave;
  out.detune_cents = base::fsanitize<float>(o.detune_cents, 0.0f, -100.0f, 100.0f);
  out.level = base::fsanitize<float>(o.level, 1.0f, 0.0f, 1.0f);
  out.pulse_width = base::fsanitize<float>(o.pulse_width, 0.5f, 0.05f, 0.95f);
  return out;
}

// Switching to the triangle starts its integrator on the triangle's value at
// the current phase, so the switch does not jump.
void apply_oscillator(WaveformOscillator& osc, const SubtractiveOscillatorSettings& o) noexcept {
  // The formula gives -1 at phase 0, 0 at phase 0.25 and 1 at phase 0.5. It is used only when the
  // waveform changes to triangle, because a running triangle must keep its own integrator.
  if (o.waveform == Waveform::Triangle && osc.kind != Waveform::Triangle) {
    osc.integrator = 1.0f - 4.0f * std::fabs(osc.phase - 0.5f);
  }
  osc.kind = o.waveform;
  osc.width = std::isfinite(o.pulse_width) ? base::fclamp(o.pulse_width, 0.05f, 0.95f) : 0.5f;
}

// The pitch is summed in semitones. Note 60 with one octave up and 50 cents of detune gives 72.5.
// A pitch that is not finite falls back to 69, which is 440 Hz.
void tune(WaveformOscillator& osc, const SubtractiveOscillatorSettings& o, float depth_times_lfo, float note) noexcept {
  float pitch = (o.detune_cents + depth_times_lfo) / 100.0f + (static_cast<float>(o.octave) * 12.0f + note);
  if (!std::isfinite(pitch)) pitch = 69.0f;
  float frequency = 440.0f * std::exp2((base::fclamp(pitch, -150.0f, 150.0f) - 69.0f) / 12.0f);
  if (!std::isfinite(frequency)) frequency = 440.0f;
  waveform::set_frequency(osc, frequency);
}

SceneAppend put_oscillator(const SubtractiveOscillatorSettings& o, SceneBuffer& buffer) noexcept {
  if (auto r = scene_codec::put_u8(static_cast<std::uint8_t>(o.waveform), buffer); !r) return r;
  // The signed octave is stored as its byte pattern, so -1 is written as 255 and a reader must
  // convert it back to a signed value.
  if (auto r = scene_codec::put_u8(static_cast<std::uint8_t>(o.octave), buffer); !r) return r;
  if (auto r = scene_codec::put_f32(o.detune_cents, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(o.level, buffer); !r) return r;
  return scene_codec::put_f32(o.pulse_width, buffer);
}

}  // namespace

namespace subtractive {

SubtractiveSettings sanitize_settings(const SubtractiveSettings& s, float rate) noexcept {
  SubtractiveSettings out = s;
  out.oscillator1 = sanitized(s.oscillator1);
  out.oscillator2 = sanitized(s.oscillator2);
  out.noise_level = base::fsanitize<float>(s.noise_level, 0.0f, 0.0f, 1.0f);
  // The upper bound depends on the sample rate, which is why this function needs the resolved
  // rate.
  out.cutoff_hz = base::fsanitize<float>(s.cutoff_hz, 1200.0f, 20.0f, 0.45f * rate);
  out.resonance = base::fsanitize<float>(s.resonance, 0.2f, 0.0f, 1.0f);
  out.envelope_amount = base::fsanitize<float>(s.envelope_amount, 2.5f, -6.0f, 6.0f);
  out.key_tracking = base::fsanitize<float>(s.key_tracking, 0.5f, 0.0f, 1.0f);
  out.velocity_to_cutoff = base::fsanitize<float>(s.velocity_to_cutoff, 0.4f, 0.0f, 1.0f);
  adsr::sanitize_settings(out.filter_envelope);
  adsr::sanitize_settings(out.amplitude_envelope);
  out.lfo_rate_hz = base::fsanitize<float>(s.lfo_rate_hz, 5.0f, 0.0f, 12.0f);
  out.lfo_pitch_cents = base::fsanitize<float>(s.lfo_pitch_cents, 0.0f, 0.0f, 100.0f);
  out.gain = base::fsanitize<float>(s.gain, 1.0f, 0.0f, 4.0f);
  return out;
}

// The lowest bit is set because the noise generator would stay at 0 for ever if it started there.
// The same index gives the same seed each time, so the noise can be repeated.
std::uint32_t voice_seed(std::size_t index) noexcept {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(index) + 1) * 2654435769ull) | 1u;
}

SceneAppend encode_lfo(const SubtractiveSettings& s, SceneBuffer& buffer) noexcept {
  if (auto r = scene_codec::put_f32(s.lfo_rate_hz, buffer); !r) return r;
  return scene_codec::put_f32(s.lfo_pitch_cents, buffer);
}

// The sequence is the encoded layout: both oscillators, six filter and noise values, the two
// envelopes, the LFO and the gain. A failed put ends it early.
SceneAppend encode_settings(const SubtractiveSettings& s, SceneBuffer& buffer) noexcept {
  if (auto r = put_oscillator(s.oscillator1, buffer); !r) return r;
  if (auto r = put_oscillator(s.oscillator2, buffer); !r) return r;
  for (const float v : {s.noise_level, s.cutoff_hz, s.resonance, s.envelope_amount, s.key_tracking,
                        s.velocity_to_cutoff}) {
    if (auto r = scene_codec::put_f32(v, buffer); !r) return r;
  }
  if (auto r = pooled::put_adsr(s.filter_envelope, buffer); !r) return r;
  if (auto r = pooled::put_adsr(s.amplitude_envelope, buffer); !r) return r;
  if (auto r = encode_lfo(s, buffer); !r) return r;
  return scene_codec::put_f32(s.gain, buffer);
}

}  // namespace subtractive

SubtractiveVoice SubtractiveVoice::create(float rate, const SubtractiveSettings& settings, std::uint32_t seed) {
  SubtractiveVoice v;
  v.rate_ = rate;
  v.settings_ = settings;
  v.filter_envelope_ = AdsrEnvelope::create(rate, v.settings_.filter_envelope);
  v.amplitude_envelope_ = AdsrEnvelope::create(rate, v.settings_.amplitude_envelope);
  v.filter_ = filter::svf_init(rate);
  // The seed is kept apart from the running state so that reset can start the same noise sequence
  // again.
  v.noise_seed_ = seed;
  v.noise_state_ = seed;
  v.fade_.coefficient = pooled::fade_coefficient(rate);
  v.oscillator1_ = waveform::make(rate);
  v.oscillator2_ = waveform::make(rate);
  // The oscillators must be made before this call, which sets their waveform and width. Making
  // them later would overwrite both.
  v.apply_settings(settings);
  return v;
}

void SubtractiveVoice::apply_settings(const SubtractiveSettings& settings) noexcept {
  settings_ = settings;
  apply_oscillator(oscillator1_, settings_.oscillator1);
  apply_oscillator(oscillator2_, settings_.oscillator2);
  filter_envelope_.set_settings(settings_.filter_envelope);
  amplitude_envelope_.set_settings(settings_.amplitude_envelope);
  const float lfo = std::isfinite(settings_.lfo_rate_hz) ? base::fclamp(settings_.lfo_rate_hz, 0.0f, 40.0f) : 1.0f;
  // The increment is in cycles per sample. At 5 Hz and 48000 Hz it is about 0.0001.
  lfo_increment_ = lfo / rate_;
}

// Clears what would colour the next note: both envelopes, the filter memory and the fade. The
// phases of the oscillators and the LFO run on, as does the noise.
void SubtractiveVoice::silence() noexcept {
  filter_envelope_.silence();
  amplitude_envelope_.silence();
  filter_.state1 = 0.0f;
  filter_.state2 = 0.0f;
  fade_.clear();
}

void SubtractiveVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  // A sounding voice taken again keeps its envelope levels and filter state.
  if (fade_.active || amplitude_envelope_.is_idle()) silence();
  note_ = static_cast<float>(key) + (std::isfinite(detune_cents) ? detune_cents : 0.0f) / 100.0f;
  velocity_ = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  // The squared velocity sets the loudness, while velocity_ itself is kept for the cutoff.
  velocity_gain_ = velocity_ * velocity_;
  filter_envelope_.start();
  amplitude_envelope_.start();
}

void SubtractiveVoice::release() noexcept {
  amplitude_envelope_.release();
  // The filter envelope can be idle while the amplitude envelope still sounds, and it is then left
  // alone.
  if (!filter_envelope_.is_idle()) filter_envelope_.release();
}

void SubtractiveVoice::render(std::span<float> left, std::span<float> right) noexcept {
  // The amplitude envelope can be idle while the filter envelope still runs, so the rest of the
  // voice is cleared here as well.
  if (amplitude_envelope_.is_idle()) {
    silence();
    return;
  }
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  const SubtractiveSettings& s = settings_;
  for (std::size_t i = 0; i < n; ++i) {
    const float l = std::sin(kTwoPiF * lfo_phase_);
    lfo_phase_ += lfo_increment_;
    if (lfo_phase_ >= 1.0f) lfo_phase_ -= 1.0f;

    const float depth = s.lfo_pitch_cents * l;
    // The LFO moves with each sample, so both oscillators are tuned again each time before they
    // are read.
    tune(oscillator1_, s.oscillator1, depth, note_);
    tune(oscillator2_, s.oscillator2, depth, note_);
    const float s1 = waveform::sample(oscillator1_);
    const float s2 = waveform::sample(oscillator2_);

    // This is a 32-bit xorshift generator. It needs a state other than 0 and then never reaches 0.
    std::uint32_t x = noise_state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise_state_ = x;
    // The top 24 bits give 0 to 16777215. Scaled by 2^-23 and moved down by 1, they cover -1 up to
    // just below 1.
    const float noise = static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;

    const float mix = s.noise_level * noise + (s.oscillator2.level * s2 + s.oscillator1.level * s1);

    const float e = base::fclamp(filter_envelope_.tick(), 0.0f, 1.0f);
    // The three terms add up in octaves. Full velocity at 0.4 gives 0.8, note 72 with tracking 0.5
    // gives 0.5, and a full envelope at 2.5 gives 2.5. Together that is 3.8 octaves, which moves
    // 1200 Hz to about 16.7 kHz.
    const float cutoff = s.cutoff_hz * std::exp2(s.velocity_to_cutoff * velocity_ * 2.0f +
                                                 s.key_tracking * (note_ - 60.0f) / 12.0f + s.envelope_amount * e);
    // The filter coefficients must be set for this sample's cutoff before the filter is ticked.
    filter::svf_prewarp(filter_, cutoff, s.resonance);
    const float y = filter::svf_tick(filter_, mix).low;

    const float a = base::fclamp(amplitude_envelope_.tick(), 0.0f, 1.0f);
    bool faded = false;
    const float out = fade_.apply(y * a * velocity_gain_, faded);
    left[i] += out;
    right[i] += out;
    // The last sample has been added by now, so the voice can be cleared and the rest of the block
    // left as it is.
    if (amplitude_envelope_.is_idle() || faded) {
      silence();
      return;
    }
  }
}

void SubtractiveVoice::reset() noexcept {
  silence();
  oscillator1_.phase = 0.0f;
  // -1 is the value of the triangle at phase 0, so integrator and phase agree after a reset.
  oscillator1_.integrator = -1.0f;
  oscillator2_.phase = 0.0f;
  oscillator2_.integrator = -1.0f;
  lfo_phase_ = 0.0f;
  noise_state_ = noise_seed_;
  note_ = 60.0f;
  velocity_ = 0.0f;
  velocity_gain_ = 0.0f;
}

SubtractiveSynth::SubtractiveSynth(float rate, const SubtractiveSettings& settings, VoicePool<SubtractiveVoice> pool)
    : PooledModel(rate, settings, std::move(pool)) {}

SubtractiveSynth SubtractiveSynth::create(float rate, std::uint64_t voice_count, const SubtractiveSettings& settings) {
  const float resolved = pooled::resolve_rate(rate);
  const SubtractiveSettings clean = subtractive::sanitize_settings(settings, resolved);
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<SubtractiveVoice> voices;
  voices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Seeds follow the voice index, so voices do not all play the same noise, and a synth built
    // again repeats it.
    voices.push_back(SubtractiveVoice::create(resolved, clean, subtractive::voice_seed(i)));
  }
  return SubtractiveSynth(resolved, clean, voice_pool::construct(std::move(voices), false));
}

void SubtractiveSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  pool_.note_on(key, detune_cents, velocity);
}

void SubtractiveSynth::note_off(std::uint8_t key) noexcept { pool_.note_off(key); }

void SubtractiveSynth::all_notes_off() noexcept { pool_.release_all(); }

void SubtractiveSynth::all_sound_off() noexcept { pool_.choke_all(); }

void SubtractiveSynth::apply_control(const InstrumentControl& control) noexcept {
  const SubtractiveSettings* carried = control.settings_for<SubtractiveSettings>(InstrumentKind::Subtractive);
  if (carried == nullptr) return;
  // The synth's own rate is passed so that the cutoff gets the same upper bound as at creation.
  SubtractiveSettings next = subtractive::sanitize_settings(*carried, rate_);
  next.voices = settings_.voices;
  // Voices get the new settings at once, but the gain only gets a new target and its current value
  // stays.
  gain_.target = next.gain;
  for (SubtractiveVoice& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

void SubtractiveSynth::render(std::span<float> left, std::span<float> right) noexcept {
  pooled::render_block(pool_, gain_, scratch_, left, right);
}

void SubtractiveSynth::reset() noexcept {
  pool_.reset();
  // Each voice goes back to its starting phases and noise seed, so the same notes after a reset
  // begin from the same state.
  for (SubtractiveVoice& voice : pool_.voices()) voice.reset();
  gain_.current = gain_.target = settings_.gain;
}

}  // namespace synth
