#pragma once
// A polyphonic additive synthesizer: up to 32 sine partials of a stiff-string
// spectrum (rolloff per octave, even/odd balance, inharmonic stretch, faster
// decay of higher partials) under one envelope. All voices are built at
// construction.
#include <array>
#include <cstdint>
#include <span>

#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/models/pooled_model.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/instruments/voice/adsr.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

namespace additive {
inline constexpr std::size_t kMaximumPartials = 32;
// Partial count 0 becomes 1, at most 32; rolloff -9 (-24..0 dB per octave),
// balance 0 (-1..1), inharmonicity 0.0006 (0..0.02), damping 0.5 (0..1),
// envelope as the ADSR rule, gain 1 (0..4). The voice count is copied.
AdditiveSettings sanitize_settings(const AdditiveSettings& settings) noexcept;
// 37 bytes: count, rolloff, balance, inharmonicity, damping, envelope, gain.
SceneAppend encode_settings(const AdditiveSettings& settings, SceneBuffer& buffer) noexcept;
}  // namespace additive

class AdditiveVoice {
 public:
  using Table = std::array<float, additive::kMaximumPartials>;

  static AdditiveVoice create(float rate, const AdditiveSettings& settings);

  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  void release() noexcept { envelope_.release(); }
  void choke() noexcept { fade_.active = true; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(const AdditiveSettings& settings) noexcept;
  void reset() noexcept;
  // The partial table for the current note and settings.
  void prepare_partials() noexcept;

  bool sounding() const noexcept { return !envelope_.is_idle(); }
  bool held() const noexcept { return envelope_.is_gated(); }
  std::size_t partials_in_use() const noexcept { return partials_; }
  const Table& increments() const noexcept { return increments_; }
  const Table& amplitudes() const noexcept { return amplitudes_; }
  const Table& decay_levels() const noexcept { return decay_levels_; }
  const Table& decay_factors() const noexcept { return decay_factors_; }
  const AdsrEnvelope& envelope() const noexcept { return envelope_; }

 private:
  AdditiveVoice() = default;

  AdsrEnvelope envelope_{};
  AdditiveSettings settings_{};
  Table phases_{};
  Table increments_{};
  Table amplitudes_{};
  Table decay_levels_{};
  Table decay_factors_{};
  std::size_t partials_ = 1;
  float rate_ = 48000.0f;
  float note_ = 60.0f;
  float velocity_gain_ = 0.0f;
  pooled::VoiceFade fade_{};
};

class AdditiveSynth final : public PooledModel<AdditiveVoice, AdditiveSettings> {
 public:
  static AdditiveSynth create(float rate, std::uint64_t voice_count, const AdditiveSettings& settings);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void reset() noexcept override;

 private:
  AdditiveSynth(float rate, const AdditiveSettings& settings, VoicePool<AdditiveVoice> pool);
};

}  // namespace synth
