#pragma once
// The polyphonic guitar: each voice is a string loop through its own guitar
// body, started and released by a voice pool, with the tone settings of the
// guitar string but no fretboard. Gain and pan glide over 15 ms. All voices
// and buffers are built at construction.
#include <cstdint>
#include <span>

#include "synth/generation/guitar_body.hpp"
#include "synth/generation/waveguide.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

namespace guitar_synth {
// The guitar string's rule for its tone fields (defaults, ranges, the zero
// seed); the voice count is copied.
GuitarSynthSettings sanitize_settings(const GuitarSynthSettings& settings) noexcept;
// ((index + 1) x 2654435769, wrapping) XOR the seed (0 taken as 1730458497).
std::uint32_t voice_seed(std::uint32_t index, std::uint32_t seed) noexcept;
}  // namespace guitar_synth

class GuitarVoice {
 public:
  static GuitarVoice create(float rate, std::uint32_t index, const GuitarSynthSettings& settings);

  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  void release() noexcept;
  void choke() noexcept { fade_.active = true; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(float rate, const GuitarSynthSettings& settings) noexcept;
  void reset() noexcept;

  bool sounding() const noexcept { return active_; }
  bool held() const noexcept { return active_ && !released_; }
  bool released() const noexcept { return released_; }
  bool fading() const noexcept { return fade_.active; }
  float fade_in_phase() const noexcept { return fade_in_phase_; }
  const Waveguide& string_loop() const noexcept { return loop_; }

 private:
  GuitarVoice(Waveguide loop, GuitarBody body) : loop_(std::move(loop)), body_(body) {}
  void apply_damping_and_decay() noexcept;
  void stop() noexcept;

  Waveguide loop_;
  GuitarBody body_;
  GuitarSynthSettings settings_{};
  std::uint32_t index_ = 0;
  float envelope_ = 0.0f;
  float envelope_coefficient_ = 0.0f;
  float fade_in_phase_ = 0.0f;
  float fade_in_increment_ = 1.0f;
  pooled::VoiceFade fade_{};
  bool keyed_ = false;
  std::uint8_t key_ = 0;
  bool released_ = false;
  bool active_ = false;
};

class GuitarSynth final : public InstrumentContract {
 public:
  static GuitarSynth create(float rate, std::uint64_t voice_count, const GuitarSynthSettings& settings);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  bool is_silent() const noexcept override { return pool_.active_voice_count() == 0; }
  std::uint64_t active_voice_count() const noexcept override { return pool_.active_voice_count(); }
  bool is_key_sounding(std::uint8_t key) const noexcept override { return pool_.is_key_sounding(key); }
  void reset() noexcept override;

  float rate() const noexcept { return rate_; }
  const GuitarSynthSettings& settings() const noexcept { return settings_; }
  const VoicePool<GuitarVoice>& pool() const noexcept { return pool_; }
  const StringSmoother& gain() const noexcept { return gain_; }
  const StringSmoother& left_gain() const noexcept { return left_; }
  const StringSmoother& right_gain() const noexcept { return right_; }

 private:
  GuitarSynth(float rate, const GuitarSynthSettings& settings, VoicePool<GuitarVoice> pool);
  void set_smoothers_at_rest() noexcept;

  float rate_;
  GuitarSynthSettings settings_;
  VoicePool<GuitarVoice> pool_;
  StringSmoother gain_{};
  StringSmoother left_{};
  StringSmoother right_{};
  pooled::Scratch scratch_{};
};

}  // namespace synth
