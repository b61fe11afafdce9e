/*
 * Builds notes by summing sine partials. A voice turns its note and settings into one phase
 * increment, amplitude and decay factor per partial, and rendering reads those tables until the
 * envelope goes idle. The synth resolves rate, settings and voice count once, builds the voices
 * from them, and hands note events to its pool. Control changes are sanitised and copied to the
 * voices, so a voice must rebuild its tables whenever its note or settings change.
 */
#include "synth/instruments/models/additive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "base/num.hpp"
#include "base/numbers.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

using base::kTwoPiF;

}  // namespace

namespace additive {

// The result is a full copy with the numeric fields brought into range. A partial count of 0
// becomes 1, so a voice has at least its fundamental, and a count above kMaximumPartials is cut to
// that limit. In the fsanitize calls the numbers are the fallback, then the lower and the upper
// bound.
AdditiveSettings sanitize_settings(const AdditiveSettings& settings) noexcept {
  AdditiveSettings out = settings;
  out.partial_count = settings.partial_count == 0 ? 1
                      : settings.partial_count > kMaximumPartials
                          ? static_cast<std::uint8_t>(kMaximumPartials)
                          : settings.partial_count;
  out.rolloff_db_per_octave = base::fsanitize<float>(settings.rolloff_db_per_octave, -9.0f, -24.0f, 0.0f);
  out.balance = base::fsanitize<float>(settings.balance, 0.0f, -1.0f, 1.0f);
  out.inharmonicity = base::fsanitize<float>(settings.inharmonicity, 0.0006f, 0.0f, 0.02f);
  out.partial_damping = base::fsanitize<float>(settings.partial_damping, 0.5f, 0.0f, 1.0f);
  adsr::sanitize_settings(out.envelope);
  out.gain = base::fsanitize<float>(settings.gain, 1.0f, 0.0f, 4.0f);
  return out;
}

// The order of the puts is the layout of the encoded bytes, so a reader must take the fields in
// the same order. The first put that fails ends the encoding and its result is returned. The
// voices field is not written.
SceneAppend encode_settings(const AdditiveSettings& settings, SceneBuffer& buffer) noexcept {
  if (auto r = scene_codec::put_u8(settings.partial_count, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(settings.rolloff_db_per_octave, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(settings.balance, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(settings.inharmonicity, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(settings.partial_damping, buffer); !r) return r;
  if (auto r = pooled::put_adsr(settings.envelope, buffer); !r) return r;
  return scene_codec::put_f32(settings.gain, buffer);
}

}  // namespace additive

AdditiveVoice AdditiveVoice::create(float rate, const AdditiveSettings& settings) {
  AdditiveVoice voice;
  voice.rate_ = rate;
  voice.settings_ = settings;
  voice.envelope_ = AdsrEnvelope::create(rate, voice.settings_.envelope);
  voice.decay_levels_.fill(1.0f);
  voice.decay_factors_.fill(1.0f);
  voice.fade_.coefficient = pooled::fade_coefficient(rate);
  // This runs last because the tables are worked out from rate_ and settings_.
  voice.prepare_partials();
  return voice;
}

// Rebuilds the partial tables from note_, rate_ and settings_. Phases and decay levels are left
// alone, so a sounding voice can be retuned or given new settings without restarting its sines.
void AdditiveVoice::prepare_partials() noexcept {
  float note = std::isfinite(note_) ? note_ : 69.0f;
  note = base::fclamp(note, -150.0f, 150.0f);
  const float f0 = 440.0f * std::exp2((note - 69.0f) / 12.0f);
  // The count is limited again here because it bounds the indices used on the fixed-size arrays,
  // here and in render.
  const std::size_t count = settings_.partial_count < additive::kMaximumPartials ? settings_.partial_count
                                                                                 : additive::kMaximumPartials;
  partials_ = count;
  const float limit = 0.45f * rate_;
  const float balance = settings_.balance;
  float sum = 0.0f;
  for (std::size_t i = 0; i < additive::kMaximumPartials; ++i) {
    const float k = static_cast<float>(i + 1);
    // Unused slots get neutral values, so a later, smaller partial count leaves no old amplitude
    // behind to enter the normalisation below.
    if (i >= count) {
      increments_[i] = 0.0f;
      amplitudes_[i] = 0.0f;
      decay_factors_[i] = 1.0f;
      continue;
    }
    // The fundamental has k = 1 and factor 1, so it does not decay by itself. With damping 0.5 the
    // third partial gets exp(-3 / rate) per sample, which leaves about 5 % after one second.
    decay_factors_[i] = std::exp(-3.0f * settings_.partial_damping * (k - 1.0f) / rate_);
    // Inharmonicity stretches the upper partials. At 0.0006 the tenth is sqrt(1.06), about 1.03
    // times its harmonic frequency.
    const float frequency = f0 * k * std::sqrt(1.0f + settings_.inharmonicity * k * k);
    // Partials at or above 0.45 x rate are muted, since they would come near or pass half the
    // sample rate and alias. The limit also keeps increments below 1, so render can wrap a phase
    // with one subtraction.
    if (frequency < limit) {
      increments_[i] = frequency / rate_;
      // The rolloff counts per octave above the fundamental. At -9 dB the second partial gets
      // 10^(-0.45), about 0.35, and the fourth, two octaves up, gets -18 dB, about 0.13.
      const float weight = std::pow(10.0f, std::log2(k) * settings_.rolloff_db_per_octave / 20.0f);
      const bool even = (i + 1) % 2 == 0;
      // Balance 1 doubles the even partials and halves the odd ones. Balance -1 removes the even
      // ones and leaves the odd ones as they are.
      amplitudes_[i] = weight * (even ? 1.0f + balance : 1.0f - 0.5f * base::fmax(balance, 0.0f));
      sum += amplitudes_[i];
    } else {
      increments_[i] = 0.0f;
      amplitudes_[i] = 0.0f;
    }
  }
  // Dividing by the sum makes the amplitudes add up to 1, so the partial count does not change the
  // peak bound. When the fundamental is already above the limit the sum is 0, and the division
  // must be skipped.
  if (sum > 1.1920929e-7f) {
    for (float& amplitude : amplitudes_) amplitude /= sum;
  }
}

void AdditiveVoice::apply_settings(const AdditiveSettings& settings) noexcept {
  settings_ = settings;
  envelope_.set_settings(settings_.envelope);
  prepare_partials();
}

// Phases run on from the previous note, while the partial decays start again at full level. A
// velocity of 0.5 gives a gain of 0.25, and a non-finite velocity gives silence.
void AdditiveVoice::start(std::uint8_t key, float detune_cents, float velocity) noexcept {
  // A voice that is fading out is cut first, or the new note would inherit the rest of the fade.
  if (fade_.active) {
    envelope_.silence();
    fade_.clear();
  }
  note_ = static_cast<float>(key) + (std::isfinite(detune_cents) ? detune_cents : 0.0f) / 100.0f;
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  velocity_gain_ = v * v;
  prepare_partials();
  decay_levels_.fill(1.0f);
  envelope_.start();
}

void AdditiveVoice::render(std::span<float> left, std::span<float> right) noexcept {
  // Chunk by chunk: the envelope and the fade first (they do not depend on
  // the partials and fix how many samples the voice still sounds), then each
  // partial adds its samples in partial order, which is the order of the
  // per-sample sum, so the bits are those of a sample-by-sample loop.
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  // These buffers start uninitialised. Only the first count entries are written and read in each
  // pass.
  std::array<float, pooled::kChunkFrames> sum;
  std::array<float, pooled::kChunkFrames> level;
  std::array<float, pooled::kChunkFrames> fade;
  for (std::size_t done = 0; done < n && !envelope_.is_idle();) {
    const std::size_t m = n - done < pooled::kChunkFrames ? n - done : pooled::kChunkFrames;
    std::size_t count = 0;
    while (count < m) {
      level[count] = envelope_.tick();
      // The fade level is stored before apply moves it on. The call with 0 is made only to advance
      // the fade and learn whether it has ended.
      fade[count] = fade_.active ? fade_.level : 1.0f;
      bool ended = false;
      (void)fade_.apply(0.0f, ended);
      if (ended) envelope_.silence();
      ++count;
      if (envelope_.is_idle()) break;
    }
    std::fill_n(sum.begin(), count, 0.0f);
    for (std::size_t i = 0; i < partials_; ++i) {
      const float amplitude = amplitudes_[i];
      // A muted partial is skipped whole, so its phase and decay stand still until it has an
      // amplitude again.
      if (amplitude == 0.0f) continue;
      const float increment = increments_[i];
      const float factor = decay_factors_[i];
      float phase = phases_[i];
      float decay = decay_levels_[i];
      for (std::size_t t = 0; t < count; ++t) {
        sum[t] += std::sin(kTwoPiF * phase) * amplitude * decay;
        phase += increment;
        if (phase >= 1.0f) phase -= 1.0f;
        decay *= factor;
        // Tiny decay values are set to 0 before they can become denormal numbers, which are slow
        // on many processors.
        if (decay < 1e-9f) decay = 0.0f;
      }
      phases_[i] = phase;
      decay_levels_[i] = decay;
    }
    for (std::size_t t = 0; t < count; ++t) {
      const float out = sum[t] * level[t] * velocity_gain_ * fade[t];
      // Voices add to the output, so the caller's buffers must hold valid samples beforehand.
      left[done + t] += out;
      right[done + t] += out;
    }
    done += count;
  }
}

void AdditiveVoice::reset() noexcept {
  envelope_.silence();
  fade_.clear();
  phases_.fill(0.0f);
  decay_levels_.fill(1.0f);
  note_ = 60.0f;
  velocity_gain_ = 0.0f;
  prepare_partials();
}

AdditiveSynth::AdditiveSynth(float rate, const AdditiveSettings& settings, VoicePool<AdditiveVoice> pool)
    : PooledModel(rate, settings, std::move(pool)) {}

// Rate and settings are resolved before the voices are built, so the voices and the synth start
// from the same values.
AdditiveSynth AdditiveSynth::create(float rate, std::uint64_t voice_count, const AdditiveSettings& settings) {
  const float resolved = pooled::resolve_rate(rate);
  const AdditiveSettings clean = additive::sanitize_settings(settings);
  const std::size_t count = pooled::resolve_voice_count(voice_count);
  std::vector<AdditiveVoice> voices;
  voices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) voices.push_back(AdditiveVoice::create(resolved, clean));
  return AdditiveSynth(resolved, clean, voice_pool::construct(std::move(voices), false));
}

void AdditiveSynth::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  pool_.note_on(key, detune_cents, velocity);
}

void AdditiveSynth::note_off(std::uint8_t key) noexcept { pool_.note_off(key); }

void AdditiveSynth::all_notes_off() noexcept { pool_.release_all(); }

void AdditiveSynth::all_sound_off() noexcept { pool_.choke_all(); }

void AdditiveSynth::apply_control(const InstrumentControl& control) noexcept {
  const AdditiveSettings* carried = control.settings_for<AdditiveSettings>(InstrumentKind::Additive);
  if (carried == nullptr) return;
  AdditiveSettings next = additive::sanitize_settings(*carried);
  // The voice count is kept from the current settings because a control change does not resize the
  // pool.
  next.voices = settings_.voices;
  // Only the target moves here, so the current gain is not made to jump. reset sets both.
  if (std::isfinite(next.gain)) gain_.target = next.gain;
  for (AdditiveVoice& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

void AdditiveSynth::render(std::span<float> left, std::span<float> right) noexcept {
  pooled::render_block(pool_, gain_, scratch_, left, right);
}

void AdditiveSynth::reset() noexcept {
  pool_.reset();
  for (AdditiveVoice& voice : pool_.voices()) voice.reset();
  if (std::isfinite(settings_.gain)) gain_.current = gain_.target = settings_.gain;
}

}  // namespace synth
