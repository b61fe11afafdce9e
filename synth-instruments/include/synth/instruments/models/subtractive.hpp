#pragma once
// A polyphonic two-oscillator subtractive synthesizer: band-limited
// oscillators and white noise into one resonant lowpass per voice with its own
// envelope, a sine LFO on pitch and an amplitude envelope. All voices are built
// at construction.
#include <cstdint>
#include <span>

#include "filter/svf.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/models/pooled_model.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/instruments/oscillator/oscillator.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/instruments/voice/adsr.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

namespace subtractive {
// Defaults for non-finite fields and the clamps of each field; the cutoff is
// held to 20..0.45 x rate. Waveforms and the voice count are copied.
SubtractiveSettings sanitize_settings(const SubtractiveSettings& settings, float rate) noexcept;
// ((i + 1) x 2654435769 mod 2^32) OR 1.
std::uint32_t voice_seed(std::size_t index) noexcept;
// 96 bytes in field order.
SceneAppend encode_settings(const SubtractiveSettings& settings, SceneBuffer& buffer) noexcept;
// The LFO pair: rate, pitch depth (8 bytes).
SceneAppend encode_lfo(const SubtractiveSettings& settings, SceneBuffer& buffer) noexcept;
}  // namespace subtractive

class SubtractiveVoice {
 public:
  static SubtractiveVoice create(float rate, const SubtractiveSettings& settings, std::uint32_t seed);

  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  void release() noexcept;
  void choke() noexcept { fade_.active = true; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(const SubtractiveSettings& settings) noexcept;
  void reset() noexcept;

  bool sounding() const noexcept { return !amplitude_envelope_.is_idle(); }
  bool held() const noexcept { return amplitude_envelope_.is_gated(); }
  const filter::SvfSection& filter() const noexcept { return filter_; }
  const WaveformOscillator& oscillator1() const noexcept { return oscillator1_; }
  const WaveformOscillator& oscillator2() const noexcept { return oscillator2_; }
  std::uint32_t noise_seed() const noexcept { return noise_seed_; }
  std::uint32_t noise_state() const noexcept { return noise_state_; }
  float note() const noexcept { return note_; }
  float velocity_gain() const noexcept { return velocity_gain_; }
  float lfo_increment() const noexcept { return lfo_increment_; }
  const AdsrEnvelope& amplitude_envelope() const noexcept { return amplitude_envelope_; }
  const AdsrEnvelope& filter_envelope() const noexcept { return filter_envelope_; }

 private:
  SubtractiveVoice() = default;
  void silence() noexcept;

  AdsrEnvelope filter_envelope_{};
  AdsrEnvelope amplitude_envelope_{};
  filter::SvfSection filter_{};
  std::uint32_t noise_seed_ = 1;
  std::uint32_t noise_state_ = 1;
  float note_ = 60.0f;
  float velocity_ = 0.0f;
  float velocity_gain_ = 0.0f;
  pooled::VoiceFade fade_{};
  WaveformOscillator oscillator1_{};
  WaveformOscillator oscillator2_{};
  SubtractiveSettings settings_{};
  float rate_ = 48000.0f;
  float lfo_phase_ = 0.0f;
  float lfo_increment_ = 0.0f;
};

class SubtractiveSynth final : public PooledModel<SubtractiveVoice, SubtractiveSettings> {
 public:
  static SubtractiveSynth create(float rate, std::uint64_t voice_count, const SubtractiveSettings& settings);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void reset() noexcept override;

 private:
  SubtractiveSynth(float rate, const SubtractiveSettings& settings, VoicePool<SubtractiveVoice> pool);
};

}  // namespace synth
