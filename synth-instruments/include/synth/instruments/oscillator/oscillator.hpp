#pragma once
// A single-channel oscillator of four waveforms with polynomial band-limited
// step corrections. One call to `waveform::sample` produces one sample; there is
// no allocation and no failure path.
#include <optional>
#include <string>
#include <string_view>

#include "base/num.hpp"
#include "synth/instruments/oscillator/waveform.hpp"

namespace json {
class Writer;
}

namespace synth {

struct WaveformOscillator {
  float rate = 48000.0f;  // sample rate in Hz, positive and finite
  float phase = 0.0f;     // 0 <= phase < 1
  float increment = 0.0f; // cycles per sample, 0..0.45
  float width = 0.5f;     // pulse width: fraction of the cycle at +1
  float integrator = -1.0f; // triangle's leaky integrator, within -2..2
  float leak = 1.0f;      // integrator leak factor, below 1
  Waveform kind = Waveform::Saw;
};

namespace waveform {

// The variant name, also used as the debug form.
std::string_view variant_name(Waveform kind) noexcept;
// The name written wherever a kind is stored as text.
std::string_view serialized_name(Waveform kind) noexcept;
// Writes the serialised name as a JSON string and returns the writer's result
// (its error, if any).
const std::optional<std::string>& serialize_kind(Waveform kind, json::Writer& writer);

// An oscillator as a voice builds it: phase 0, width 0.5, integrator -1, saw,
// tuned to 440 Hz. `rate` must be positive and finite.
WaveformOscillator make(float rate) noexcept;

// Sets increment and leak. A non-finite frequency plays 440 Hz, a negative one
// stops the phase, and anything above 0.45 x rate is held there.
void set_frequency(WaveformOscillator& osc, float frequency) noexcept;

// Correction for a step at cycle position t, with d the increment.
inline float blep(float t, float d) noexcept {
  if (t < d) {
    const float x = t / d;
    return 2.0f * x - x * x - 1.0f;
  }
  if (t > 1.0f - d) {
    const float x = (t - 1.0f) / d;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

inline float wrap(float x) noexcept { return x < 0.0f ? x + 1.0f : x; }

float sine_turns(float p) noexcept;

// The current sample in -1..1; advances the phase by one sample.
inline float sample(WaveformOscillator& osc) noexcept {
  const float p = osc.phase;
  const float d = osc.increment;
  float v;
  switch (osc.kind) {
    case Waveform::Sine:
      v = sine_turns(p);
      break;
    case Waveform::Saw:
      v = 2.0f * p - 1.0f - blep(p, d);
      break;
    case Waveform::Pulse: {
      const float s = osc.width > p ? 1.0f : -1.0f;
      v = s + blep(p, d) - blep(wrap(p - osc.width), d);
      break;
    }
    case Waveform::Triangle:
    default: {
      const float s = 0.5f > p ? 1.0f : -1.0f;
      const float q = s + blep(p, d) - blep(wrap(p - 0.5f), d);
      osc.integrator = base::fclamp(4.0f * d * q + osc.leak * osc.integrator, -2.0f, 2.0f);
      v = osc.integrator;
      break;
    }
  }
  float next = p + d;
  if (next >= 1.0f) next -= 1.0f;
  osc.phase = next;
  return base::fclamp(v, -1.0f, 1.0f);
}

}  // namespace waveform
}  // namespace synth
