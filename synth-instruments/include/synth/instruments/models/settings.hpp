#pragma once
// The settings records of the pooled instrument models, as build requests and
// control records carry them. Plain records; each model sanitises its own.
#include <array>
#include <cstdint>

#include "synth/instruments/oscillator/waveform.hpp"
#include "synth/instruments/voice/adsr.hpp"

namespace synth {

struct PluckSettings {
  float decay_s = 2.5f;  // 60 dB ringing time while held
  float damping = 0.35f;
  float brightness = 0.8f;
  float pick_position = 0.2f;
  float gain = 1.0f;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const PluckSettings&, const PluckSettings&) = default;
};

// The tone fields of the guitar string's settings, for the polyphonic guitar.
struct GuitarSynthSettings {
  float decay_s = 4.2f;
  float damping = 0.3f;
  float brightness = 0.72f;
  float pick_position = 0.18f;
  float attack_ms = 0.6f;
  float release_ms = 110.0f;
  float body = 0.65f;
  float body_scale = 1.0f;
  float pan = 0.0f;
  float gain = 0.75f;
  std::uint32_t seed = 1730458497u;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const GuitarSynthSettings&, const GuitarSynthSettings&) = default;
};

struct FmOperatorSettings {
  float ratio = 1.0f;  // frequency multiple of the note
  float detune_cents = 0.0f;
  float level = 1.0f;
  float velocity_sensitivity = 0.0f;
  AdsrSettings envelope{};

  friend constexpr bool operator==(const FmOperatorSettings&, const FmOperatorSettings&) = default;
};

struct FmSettings {
  std::uint8_t algorithm = 0;  // 0..5
  std::array<FmOperatorSettings, 4> operators{};
  float feedback = 0.0f;  // the fourth operator's self-feedback, 0..1
  float gain = 1.0f;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const FmSettings&, const FmSettings&) = default;
};

struct AdditiveSettings {
  std::uint8_t partial_count = 16;  // 1..32
  float rolloff_db_per_octave = -9.0f;
  float balance = 0.0f;  // even against odd partials, -1..1
  float inharmonicity = 0.0006f;
  float partial_damping = 0.5f;
  AdsrSettings envelope{};
  float gain = 1.0f;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const AdditiveSettings&, const AdditiveSettings&) = default;
};

struct SamplerSettings {
  std::uint8_t root_key = 60;
  float tuning_cents = 0.0f;
  bool loop_enabled = false;
  std::uint32_t loop_start = 0;  // frames
  std::uint32_t loop_end = 0;    // frames
  AdsrSettings envelope{};
  float gain = 1.0f;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const SamplerSettings&, const SamplerSettings&) = default;
};

struct PianoSettings {
  float brightness = 0.62f;
  float hammer_hardness = 0.52f;
  float sustain = 0.68f;
  float stereo_width = 0.72f;
  float release_ms = 650.0f;
  float tuning_cents = 0.0f;
  float gain = 0.9f;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const PianoSettings&, const PianoSettings&) = default;
};

struct SubtractiveOscillatorSettings {
  Waveform waveform = Waveform::Saw;
  std::int8_t octave = 0;  // -3..3
  float detune_cents = 0.0f;
  float level = 1.0f;
  float pulse_width = 0.5f;

  friend constexpr bool operator==(const SubtractiveOscillatorSettings&, const SubtractiveOscillatorSettings&) = default;
};

struct SubtractiveSettings {
  SubtractiveOscillatorSettings oscillator1{};
  SubtractiveOscillatorSettings oscillator2{};
  float noise_level = 0.0f;
  float cutoff_hz = 1200.0f;
  float resonance = 0.2f;
  float envelope_amount = 2.5f;  // octaves
  float key_tracking = 0.5f;
  float velocity_to_cutoff = 0.4f;
  AdsrSettings filter_envelope{};
  AdsrSettings amplitude_envelope{};
  float lfo_rate_hz = 5.0f;
  float lfo_pitch_cents = 0.0f;
  float gain = 1.0f;
  // Requested polyphony; read from a build request only, never from a control.
  std::uint64_t voices = 0;

  friend constexpr bool operator==(const SubtractiveSettings&, const SubtractiveSettings&) = default;
};

}  // namespace synth
