#pragma once
// One physically modelled guitar string, monophonic: a string loop plucked by
// a velocity-shaped noise burst, through the guitar body, faded in over a
// short attack, re-pitched through a 4 ms crossfade tail and choked in 3 ms.
// It implements hold itself. All storage is allocated at construction.
#include <cstdint>
#include <span>
#include <vector>

#include "synth/generation/guitar_body.hpp"
#include "synth/generation/waveguide.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/guitar_string/config.hpp"

namespace synth {

// A binary32 one-pole glide {current, target, q}. Within 1e-30 of its target
// it takes the target, so a glide toward 0 never settles in subnormals.
struct StringSmoother {
  float current = 0.0f;
  float target = 0.0f;
  float q = 1.0f;

  void step() noexcept;
  // `frames` steps at once, in closed form.
  void jump(std::uint64_t frames) noexcept;
};

class GuitarStringSynth final : public InstrumentContract {
 public:
  // The loop energy at or below which the string's loop has rung out.
  static constexpr float kLoopFloor = 1e-9f;

  // rate: non-finite becomes 48000, then 8000..384000 (not rounded).
  static GuitarStringSynth create(float rate, const GuitarConfig& config);

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void set_hold(bool on) noexcept override;
  bool handles_hold() const noexcept override { return true; }
  bool reuses_voice_for_note_on() const noexcept override { return sounding_; }
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  // The same output and states as render, computed one whole sample at a
  // time: the order every faster path reproduces to the bit.
  void render_sample_by_sample(std::span<float> left, std::span<float> right) noexcept;
  bool is_silent() const noexcept override { return !sounding_; }
  std::uint64_t active_voice_count() const noexcept override { return sounding_ ? 1 : 0; }
  bool is_key_sounding(std::uint8_t key) const noexcept override { return sounding_ && keyed_ && key_ == key; }
  bool reuses_sounding_key() const noexcept override { return true; }
  void reset() noexcept override;

  // New settings while ringing; a changed identity fades the note out and
  // forgets its key.
  void apply_config(const GuitarConfig& config) noexcept;
  // Sets the zone's loop damping, loop decay and attack increment, and
  // retunes the loop.
  void apply_zone(std::uint8_t zone, std::uint8_t fret) noexcept;
  // Moves the ringing string into the crossfade tail, fading it out over the
  // tail's length, and clears the loop for a new note.
  void fade_out_tail() noexcept;

  float rate() const noexcept { return rate_; }
  const GuitarConfig& config() const noexcept { return config_; }
  const Waveguide& string_loop() const noexcept { return loop_; }
  const GuitarBody& body() const noexcept { return body_; }
  std::size_t tail_length() const noexcept { return tail_.size(); }
  std::uint64_t tail_remaining() const noexcept { return tail_remaining_; }
  std::uint64_t choke_frames() const noexcept { return choke_length_; }
  float fade_in_phase() const noexcept { return fade_in_phase_; }
  float fade_in_increment() const noexcept { return fade_in_increment_; }
  float envelope() const noexcept { return envelope_; }
  float choke_gain() const noexcept { return choke_gain_; }
  float choke_target() const noexcept { return choke_target_; }
  const StringSmoother& gain_smoother() const noexcept { return gain_; }
  const StringSmoother& left_smoother() const noexcept { return left_; }
  const StringSmoother& right_smoother() const noexcept { return right_; }
  const StringSmoother& body_smoother() const noexcept { return body_mix_; }
  KeyZone zone() const noexcept { return zone_; }
  float detune() const noexcept { return detune_; }
  bool keyed() const noexcept { return keyed_; }
  std::uint8_t key() const noexcept { return key_; }
  bool sounding() const noexcept { return sounding_; }
  bool released() const noexcept { return released_; }
  bool hold() const noexcept { return hold_; }
  bool release_pending() const noexcept { return release_pending_; }

  // The loop seed of a string: ((string + 1) × 2654435769) XOR seed, 32-bit
  // wrapping; 0 becomes 795749149.
  static std::uint32_t loop_seed(std::uint8_t string, std::uint32_t seed) noexcept;

 private:
  friend struct GuitarLaneAccess;

  GuitarStringSynth(float rate, const GuitarConfig& config);

  // One sample added into left and right, then the check that ends the note.
  void render_step(float& left, float& right) noexcept;
  void stop_if_done() noexcept;
  // After a render of n frames of which the last `rest` were silent.
  void end_render(std::uint64_t rest) noexcept;

  // The zone's multipliers into the loop's damping and decay and the attack
  // increment, without retuning.
  void set_zone(std::uint8_t zone, std::uint8_t fret) noexcept;
  void release_step() noexcept;
  void start_choke(float target) noexcept;
  // One sample of the loop through the fade-in window; 0 (the loop kept) once
  // the loop has rung out.
  float windowed_loop_sample() noexcept;
  void clear_sound() noexcept;
  void smoothers_at_rest() noexcept;

  GuitarConfig config_;
  float rate_ = 48000.0f;
  Waveguide loop_;
  GuitarBody body_;
  std::vector<float> tail_;
  std::uint64_t tail_position_ = 0;
  std::uint64_t tail_remaining_ = 0;
  std::uint64_t choke_length_ = 1;
  float fade_in_phase_ = 0.0f;
  float fade_in_increment_ = 1.0f;
  float envelope_ = 0.0f;
  float envelope_coefficient_ = 0.0f;
  float choke_gain_ = 1.0f;
  float choke_target_ = 1.0f;
  float choke_step_ = 0.0f;
  std::uint64_t choke_samples_ = 0;
  StringSmoother gain_;
  StringSmoother left_;
  StringSmoother right_;
  StringSmoother body_mix_;
  float detune_ = 0.0f;
  KeyZone zone_{};
  bool keyed_ = false;
  std::uint8_t key_ = 0;
  bool sounding_ = false;
  bool released_ = false;
  bool hold_ = false;
  bool release_pending_ = false;
};

}  // namespace synth
