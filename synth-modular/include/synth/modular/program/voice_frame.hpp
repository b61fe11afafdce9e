#pragma once
// What every node of one sub-step of a modular voice sees: the voice's
// transport and eight voice values. Unconnected input ports and the
// `performance` node read it.
#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

struct VoiceFrame {
  VoiceTransport* transport = nullptr;
  float frequency = 0.0f;   // Hz
  float note_pitch = 0.0f;  // semitones
  float gate = 0.0f;        // 1 while the key is held
  float velocity = 0.0f;
  float signal1 = 0.0f;
  float signal2 = 0.0f;
  float signal0 = 0.0f;
  float signal3 = 0.0f;
};

// The frame of a binary64 graph: the same fields, the values in binary64.
struct WideVoiceFrame {
  VoiceTransport* transport = nullptr;
  double frequency = 0.0;
  double note_pitch = 0.0;
  double gate = 0.0;
  double velocity = 0.0;
  double signal1 = 0.0;
  double signal2 = 0.0;
  double signal0 = 0.0;
  double signal3 = 0.0;

  // The values rounded to binary32.
  VoiceFrame narrowed() const noexcept {
    return {transport,
            static_cast<float>(frequency),
            static_cast<float>(note_pitch),
            static_cast<float>(gate),
            static_cast<float>(velocity),
            static_cast<float>(signal1),
            static_cast<float>(signal2),
            static_cast<float>(signal0),
            static_cast<float>(signal3)};
  }
};

}  // namespace synth
