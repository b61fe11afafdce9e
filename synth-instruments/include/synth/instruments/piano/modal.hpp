#pragma once
// The modal piano voice: a struck string as up to 20 partials, each a pair
// of slightly detuned binary64 phasors (one leaning left, one right) under a
// two-stage decay, excited by a velocity- and hardness-shaped hammer
// spectrum, plus a short band-passed noise burst for the hammer knock. A
// damper replaces the decays after a release.
#include <array>
#include <cstdint>

#include "synth/instruments/models/settings.hpp"
#include "synth/scene_records/codec.hpp"

namespace synth {

namespace piano {
// Non-finite fields take their defaults (0.62, 0.52, 0.68, 0.72, 650, 0,
// 0.9); then 0..1 for the first four, release 20..5000 ms, tuning
// −100..100 cents, gain 0..4.
PianoSettings sanitize_settings(const PianoSettings& settings) noexcept;
// The seven floats in record order: 28 bytes.
SceneAppend encode_settings(const PianoSettings& settings, SceneBuffer& buffer) noexcept;
}  // namespace piano

struct ModalPianoState {
  static constexpr std::size_t kPartials = 20;
  using Pairs = std::array<std::array<double, 2>, kPartials>;  // (x, y) or (sin, cos)
  using Floats = std::array<float, kPartials>;

  Pairs oscillator1{};
  Pairs rotation1{};
  Pairs oscillator2{};
  Pairs rotation2{};
  Floats smoothed{};
  Floats amplitude_a{};
  Floats amplitude_b{};
  Floats decay_a{};
  Floats decay_b{};
  Floats damper{};
  std::size_t partial_count = 0;
  float rate = 48000.0f;
  PianoSettings settings{};
  float bend = 0.0f;  // cents
  float velocity = 0.0f;
  float velocity_squared = 0.0f;
  float contact_coefficient = 0.0f;
  float brightness_coefficient = 0.5f;
  float smoothed_left = 0.0f;
  float smoothed_right = 0.0f;
  float gain_left = 1.0f;
  float gain_right = 1.0f;
  std::uint32_t noise_position = 0;
  std::uint32_t noise_length = 0;
  float na = 0.0f, nb = 0.0f, nc = 0.0f;
  float noise_coefficient_420 = 0.0f;
  float noise_coefficient_75 = 0.0f;
  std::uint32_t noise_generator = 1;
  std::uint32_t strike_count = 0;
  std::uint8_t key = 60;
  bool active = false;
  bool damped = false;
};

namespace piano_modal {

// `settings` must be sanitised.
ModalPianoState new_state(float rate, const PianoSettings& settings) noexcept;
void prepare_partials(ModalPianoState& state) noexcept;
void strike(ModalPianoState& state, std::uint8_t key, float bend_cents, float velocity) noexcept;
std::array<float, 2> render_sample(ModalPianoState& state) noexcept;
inline void damp(ModalPianoState& state) noexcept { state.damped = true; }
void apply_settings(ModalPianoState& state, const PianoSettings& settings) noexcept;
void clear(ModalPianoState& state) noexcept;
void reset_state(ModalPianoState& state) noexcept;

}  // namespace piano_modal

}  // namespace synth
