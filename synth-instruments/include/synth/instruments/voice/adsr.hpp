#pragma once
// The classic attack-decay-sustain-release envelope of the pooled instrument
// voices: a one-pole approach per stage, coefficients computed once per
// settings change, one multiply-add per sample.
#include <cmath>
#include <cstdint>

#include "base/num.hpp"

namespace synth {

struct AdsrSettings {
  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;

  friend constexpr bool operator==(const AdsrSettings&, const AdsrSettings&) = default;
};

namespace adsr {
// Non-finite fields take 5, 150, 0.7, 250; then attack 0.5..20000 ms, decay
// 1..20000 ms, sustain 0..1, release 2..30000 ms. In place.
void sanitize_settings(AdsrSettings& settings) noexcept;
}  // namespace adsr

class AdsrEnvelope {
 public:
  enum class Stage : std::uint8_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

  // rate: non-finite becomes 48000, below 8000 becomes 8000. The settings are
  // sanitised in place. Idle at level 0.
  static AdsrEnvelope create(float rate, AdsrSettings& settings) noexcept;
  // New settings (sanitised in place) and coefficients; rate, level and
  // stage stay, so a sounding voice continues from where it is.
  void set_settings(AdsrSettings& settings) noexcept;

  // One sample: advances the level by its stage and answers it clamped to
  // 0..1. A level within 1e-30 of its stage's target takes the target, so a
  // zero sustain or a long release never lingers in subnormals.
  float tick() noexcept {
    const float s = settings_.sustain;
    switch (stage_) {
      case Stage::Idle:
        break;
      case Stage::Attack:
        level_ = approach(level_, 1.3f, attack_coefficient_);
        if (level_ >= 1.0f) {
          level_ = 1.0f;
          stage_ = Stage::Decay;
        }
        break;
      case Stage::Decay:
        level_ = approach(level_, s - 0.001f, decay_coefficient_);
        if (level_ <= s) stage_ = Stage::Sustain;
        break;
      case Stage::Sustain:
        level_ = approach(level_, s, decay_coefficient_);
        break;
      case Stage::Release:
        level_ = approach(level_, -0.0001f, release_coefficient_);
        if (level_ <= 0.0001f) {
          level_ = 0.0f;
          stage_ = Stage::Idle;
        }
        break;
    }
    return base::fclamp(level_, 0.0f, 1.0f);
  }

  void start() noexcept { stage_ = Stage::Attack; }
  void release() noexcept { stage_ = Stage::Release; }
  // Idle at level 0.
  void silence() noexcept {
    stage_ = Stage::Idle;
    level_ = 0.0f;
  }
  void set_level(float level) noexcept { level_ = level; }

  bool is_idle() const noexcept { return stage_ == Stage::Idle; }
  // Attack, decay or sustain: the note is still gated.
  bool is_gated() const noexcept {
    return stage_ == Stage::Attack || stage_ == Stage::Decay || stage_ == Stage::Sustain;
  }
  Stage stage() const noexcept { return stage_; }
  float level() const noexcept { return level_; }
  float rate() const noexcept { return rate_; }
  const AdsrSettings& settings() const noexcept { return settings_; }
  float attack_coefficient() const noexcept { return attack_coefficient_; }
  float decay_coefficient() const noexcept { return decay_coefficient_; }
  float release_coefficient() const noexcept { return release_coefficient_; }

 private:
  // One one-pole step toward `target`; within 1e-30 the level takes it.
  static float approach(float level, float target, float coefficient) noexcept {
    const float next = level + (target - level) * coefficient;
    return std::fabs(target - next) <= 1e-30f ? target : next;
  }

  float rate_ = 48000.0f;
  AdsrSettings settings_{};
  float level_ = 0.0f;
  float attack_coefficient_ = 0.0f;
  float decay_coefficient_ = 0.0f;
  float release_coefficient_ = 0.0f;
  Stage stage_ = Stage::Idle;
};

}  // namespace synth
