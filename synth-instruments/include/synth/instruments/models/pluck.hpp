#pragma once
// A small polyphonic plucked string: each voice is one string loop excited
// per note, without body or pan. A voice rings while its loop energy is above
// 1e-9, is released by shortening the loop decay to 0.08 s and is choked by a
// 3 ms fade. All voices and buffers are built at construction.
#include <cstdint>
#include <span>

#include "synth/generation/waveguide.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/models/pooled_model.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

namespace pluck {
// Non-finite fields take 2.5, 0.35, 0.8, 0.2, 1; then decay 0.05..20 s, the
// others 0..1 and gain 0..4. The voice count is copied.
PluckSettings sanitize_settings(const PluckSettings& settings) noexcept;
}  // namespace pluck

class PluckVoice {
 public:
  // Every voice shares one noise seed, so fresh voices give identical bursts.
  static constexpr std::uint32_t kSeed = 795749149u;

  static PluckVoice create(float rate, const PluckSettings& settings);

  void start(std::uint8_t key, float detune_cents, float velocity) noexcept;
  void release() noexcept;
  void choke() noexcept { fade_.active = true; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void apply_settings(const PluckSettings& settings) noexcept;
  void reset() noexcept;

  bool sounding() const noexcept { return loop_.energy() > 1e-9f; }
  bool held() const noexcept { return sounding() && !released_; }
  bool released() const noexcept { return released_; }
  bool fading() const noexcept { return fade_.active; }
  const Waveguide& string_loop() const noexcept { return loop_; }

 private:
  explicit PluckVoice(Waveguide loop) : loop_(std::move(loop)) {}
  void apply_damping() noexcept;
  void apply_decay() noexcept;

  Waveguide loop_;
  PluckSettings settings_{};
  pooled::VoiceFade fade_{};
  bool released_ = false;
};

class PluckSynth final : public PooledModel<PluckVoice, PluckSettings> {
 public:
  static PluckSynth create(float rate, std::uint64_t voice_count, const PluckSettings& settings);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void reset() noexcept override;

 private:
  PluckSynth(float rate, const PluckSettings& settings, VoicePool<PluckVoice> pool);
};

}  // namespace synth
