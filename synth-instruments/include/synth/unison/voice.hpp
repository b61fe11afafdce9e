#pragma once
// A stack of band-limited oscillators playing one note together, spread
// symmetrically in pitch and across the stereo field. One frame per call;
// rendering allocates nothing. Detune ratios, pan gains and the normalisation
// are cached by exact bit pattern and recomputed only when their inputs move.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "synth/instruments/oscillator/oscillator.hpp"

namespace synth {

struct UnisonVoice {
  double spread = 0.0;
  double detune_key = 0.0;  // all bits set (a NaN) until the first frame
  double ratio = 1.0;
  double pan_key = 0.0;     // all bits set until the first frame
  double left_gain = 1.0;
  double right_gain = 1.0;
  // Bit pattern of the frequency the oscillator was last tuned to; a NaN
  // pattern until the first frame, so that frame always tunes it.
  std::uint32_t frequency_key = 0xFFFFFFFFu;
  WaveformOscillator oscillator;

  static UnisonVoice create(float rate, Waveform kind, std::size_t index, std::size_t count) noexcept;
};

struct UnisonControls {
  float detune = 15.0f;  // cents
  float spread = 0.6f;
  float normalization_exponent = 1.0f;
  float level = 1.0f;
  float pulse_width = 0.5f;
  float start_phase = 0.0f;
  float phase_span = 0.0f;
};

struct UnisonVoiceParameters {
  float ratio = 1.0f;
  float fine = 0.0f;  // cents
  float level = 1.0f;
  float pan = 0.0f;
  float phase_offset = 0.0f;
  float pulse_width_offset = 0.0f;
};

inline constexpr std::size_t kUnisonRendered = 16;

struct UnisonFrame {
  std::array<float, kUnisonRendered> voices{};
  float left = 0.0f;
  float right = 0.0f;
};

class UnisonBank {
public:
  using Parameters = std::array<UnisonVoiceParameters, kUnisonRendered>;

  // Allocates the voice records; nothing allocates afterwards.
  static UnisonBank create(float rate, Waveform kind, std::size_t count);

  UnisonFrame render(float frequency, float linear_fm, float pulse_modulation, const UnisonControls& controls,
                     const Parameters& parameters) noexcept;
  void reset_phases(const UnisonControls& controls, const Parameters& parameters) noexcept;
  // Checkpoint copy from a twin of the same voice count.
  void copy_from(const UnisonBank& twin);

  const std::vector<UnisonVoice>& voices() const noexcept { return voices_; }
  double max_frequency() const noexcept { return max_frequency_; }
  double normalization() const noexcept { return normalization_; }
  // How many exponentials, powers and square roots the caches have computed.
  std::uint64_t recomputations() const noexcept { return recomputations_; }

private:
  std::vector<UnisonVoice> voices_;
  double max_frequency_ = 0.0;
  double normalization_ = 1.0;
  std::uint32_t normalization_key_ = 0xFFFFFFFFu;
  std::uint64_t recomputations_ = 0;
};

}  // namespace synth
