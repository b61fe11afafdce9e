#pragma once
// The sampled piano voice: plays the bank zone that the layer map names for
// its key and velocity, transposed from the zone's root key, through a
// velocity- and brightness-dependent one-pole tone filter, a mid/side width
// and a key pan, under a fast ADSR that only shapes the release.
#include <array>
#include <cstdint>

#include "synth/instruments/models/settings.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/instruments/voice/adsr.hpp"

namespace synth {

struct SampledPianoVoice {
  SharedPianoBank bank;
  std::uint16_t zone = 0;
  double position = 0.0;  // frames of the zone's recording
  double step = 0.0;      // frames per output sample
  float rate = 48000.0f;
  PianoSettings settings{};
  float bend = 0.0f;  // cents
  float velocity_squared = 0.0f;
  std::array<float, 2> tone{};  // filter states, left and right
  AdsrEnvelope envelope{};
  std::uint8_t key = 60;
  // Derived from velocity, key and settings whenever one of them changes.
  float tone_coefficient = 0.0f;
  float gain_left = 1.0f;
  float gain_right = 1.0f;
};

namespace piano_sampled {

// `bank` must be present and `settings` sanitised. Idle on key 60, zone 0.
SampledPianoVoice new_voice(float rate, SharedPianoBank bank, const PianoSettings& settings) noexcept;
// Frames per output sample for the voice's zone, key, bend and tuning.
double pitch_step(const SampledPianoVoice& voice) noexcept;
void apply_voice_settings(SampledPianoVoice& voice, const PianoSettings& settings) noexcept;
void start_voice(SampledPianoVoice& voice, std::uint8_t key, float bend_cents, float velocity) noexcept;
std::array<float, 2> render_sample(SampledPianoVoice& voice) noexcept;
void reset_voice(SampledPianoVoice& voice) noexcept;

}  // namespace piano_sampled

}  // namespace synth
