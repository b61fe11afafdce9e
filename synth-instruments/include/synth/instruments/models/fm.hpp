#pragma once
// A polyphonic four-operator phase-modulation synthesizer: six fixed
// routings, an envelope per operator and self-feedback on the fourth
// operator. Phases run in binary64. All voices are built at construction.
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

// One routing: per operator i the mask of operators j > i that modulate it,
// and which operators are summed into the output.
struct FmAlgorithmRow {
  std::array<std::uint8_t, 4> masks;
  std::array<std::uint8_t, 4> carriers;
};

namespace fm {
inline constexpr std::size_t kAlgorithmCount = 6;
// The routing of an algorithm byte; bytes above 5 take the last routing.
const FmAlgorithmRow& algorithm_row(std::uint8_t algorithm) noexcept;
// A sanitised copy: a non-finite field takes its default, then it is
// clamped. Operator fields of all four operators: ratio 1 (0.25..16), detune
// 0 (-100..100 cents), level 1 and sensitivity 0 (0..1), envelope as the ADSR
// rule; then feedback 0 (0..1), gain 1 (0..4). The algorithm byte and voice
// count are copied.
FmSettings copy_operator_settings(const FmSettings& settings) noexcept;
}  // namespace fm

namespace scene_codec {
// The FM body of an instrument program, 137 bytes: the algorithm byte; per
// operator ratio, detune, level, sensitivity, attack, decay, sustain and
// release; then feedback and gain. The first failing append ends it.
SceneAppend put_fm_settings(const FmSettings& settings, SceneBuffer& buffer) noexcept;
}  // namespace scene_codec

class FmVoice {
 public:
  static FmVoice create(float rate, const FmSettings& settings);

  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  void release() noexcept;
  void choke() noexcept { fade_.active = true; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(const FmSettings& settings) noexcept;
  void reset() noexcept;

  // Some carrier's envelope is not idle.
  bool sounding() const noexcept;
  // Some carrier's envelope is in attack, decay or sustain.
  bool held() const noexcept;
  bool releasing() const noexcept { return sounding() && !held(); }
  const std::array<double, 4>& phases() const noexcept { return phases_; }
  const std::array<double, 4>& increments() const noexcept { return increments_; }
  const std::array<float, 4>& operator_levels() const noexcept { return levels_; }
  const AdsrEnvelope& envelope(std::size_t i) const noexcept { return envelopes_[i]; }

 private:
  FmVoice() = default;
  void silence() noexcept;
  void recompute() noexcept;

  std::array<double, 4> phases_{};
  std::array<double, 4> increments_{};
  std::array<AdsrEnvelope, 4> envelopes_{};
  std::array<float, 4> levels_{};
  float y1_ = 0.0f;
  float y2_ = 0.0f;
  std::array<std::uint8_t, 4> masks_{};
  float carrier_normalisation_ = 1.0f;
  float feedback_scale_ = 0.0f;
  float note_ = 60.0f;
  float velocity_ = 0.0f;
  float velocity_gain_ = 0.0f;
  pooled::VoiceFade fade_{};
  FmSettings settings_{};
  std::array<std::uint8_t, 4> carriers_{};
  float rate_ = 48000.0f;
};

class FmSynth final : public PooledModel<FmVoice, FmSettings> {
 public:
  static FmSynth create(float rate, std::uint64_t voice_count, const FmSettings& settings);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void reset() noexcept override;

 private:
  FmSynth(float rate, const FmSettings& settings, VoicePool<FmVoice> pool);
};

}  // namespace synth
