#pragma once
// A polyphonic player of one shared stereo recording, transposed from a
// root key, with an optional sustain loop and an ADSR amplitude envelope per
// voice. Voices read the planes with four-point Catmull-Rom interpolation; a
// mono recording sounds in both channels alike.
#include <cstdint>
#include <span>

#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/models/pooled_model.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/sample/asset.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/instruments/voice/adsr.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

namespace sampler {
// Defaults and ranges of the fields, and the loop rule: a loop that ends
// past `frame_count` or is shorter than 9 frames becomes the whole sample.
SamplerSettings sanitize_settings(const SamplerSettings& settings, std::uint64_t frame_count) noexcept;
// Root key, tuning, loop flag, start, end, envelope group, gain: 34 bytes.
SceneAppend encode_settings(const SamplerSettings& settings, SceneBuffer& buffer) noexcept;
}  // namespace sampler

class SamplerVoice {
 public:
  // `settings` must be sanitised for the sample.
  static SamplerVoice create(float rate, sample::SharedSampleAsset sample, const SamplerSettings& settings);

  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  void release() noexcept { envelope_.release(); }
  void choke() noexcept { fade_.active = true; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(const SamplerSettings& settings) noexcept;
  void reset() noexcept;

  bool sounding() const noexcept { return !envelope_.is_idle(); }
  bool held() const noexcept { return envelope_.is_gated(); }
  double base_step() const noexcept { return base_step_; }
  double step() const noexcept { return step_; }
  double position() const noexcept { return position_; }
  bool ended() const noexcept { return ended_; }
  const AdsrEnvelope& envelope() const noexcept { return envelope_; }
  const SamplerSettings& settings() const noexcept { return settings_; }

 private:
  SamplerVoice() = default;
  void update_step() noexcept;

  double base_step_ = 0.0;
  double position_ = 0.0;
  double step_ = 0.0;
  sample::SharedSampleAsset sample_;
  AdsrEnvelope envelope_{};
  float note_ = 60.0f;
  float velocity_gain_ = 0.0f;
  pooled::VoiceFade fade_{};
  SamplerSettings settings_{};
  bool ended_ = false;
};

class SamplerSynth final : public PooledModel<SamplerVoice, SamplerSettings> {
 public:
  // A missing sample plays as an empty one (silence).
  static SamplerSynth create(float rate, std::uint64_t voice_count, sample::SharedSampleAsset sample,
                             const SamplerSettings& settings);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void reset() noexcept override;

 private:
  SamplerSynth(float rate, sample::SharedSampleAsset sample, const SamplerSettings& settings,
               VoicePool<SamplerVoice> pool);

  sample::SharedSampleAsset sample_;
};

}  // namespace synth
