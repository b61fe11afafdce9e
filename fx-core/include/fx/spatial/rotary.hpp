#pragma once
// A rotating-speaker cabinet: the input is split at a crossover; the low
// band leaves a rotating drum, the high band a rotating horn, and each
// reaches two microphones with the propagation delay at the moment of
// emission (343 m/s), which gives Doppler shift and amplitude modulation.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "fx/history/buffer.hpp"
#include "fx/history/line_layout.hpp"
#include "fx/spatial/crossover.hpp"

namespace fx {

// 2.57 m of travel at 343 m/s: the largest microphone distance plus the
// largest radius.
inline constexpr double kRotaryLineMs = 7.49271137026239;

struct RotaryLayout {
  // Left drum, left horn, right drum, right horn.
  DelayLineLayout<4> audio;
  // Drum cos, drum sin, horn cos, horn sin.
  DelayLineLayout<4> angles;
  dsp::StorageSize total;
};

std::expected<RotaryLayout, dsp::StorageLayoutError> rotary_layout(double sample_rate) noexcept;

struct Rotor {
  History angle_cos;
  History angle_sin;
  double phase = 0.0;
  double speed = 0.0;
  double speed_target = 0.0;
  double acceleration = 0.0;
  double deceleration = 0.0;
  double radius = 0.0;
  double directivity_floor = 0.0;
  double angle_scale = 0.0;
  double angle_offset = 0.0;
};

struct MicVector {
  double x = 1.0;
  double y = 0.0;
};

struct RetardedSource {
  double delay_samples = 0.0;
  double gain = 0.0;
};

// Three passes of: the rotor's angle at the current delay, the distance from
// the source there to the microphone, the delay of that distance.
RetardedSource retarded_source(const Rotor& rotor, MicVector mic, double distance_m, double samples_per_m) noexcept;

class RotarySpeaker {
 public:
  static constexpr std::size_t kValueCount = 18;

  // Ends the thread with "rotary speaker descriptor shape" on a wrong count.
  RotarySpeaker(const RotaryLayout& layout, float sample_rate, std::span<const double> values);

  void set(std::span<const double> values) noexcept;
  std::pair<float, float> process(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  const Rotor& drum() const noexcept { return drum_; }
  const Rotor& horn() const noexcept { return horn_; }
  MicVector mic(std::size_t i) const noexcept { return mic_[i]; }
  float sample_rate() const noexcept { return rate_; }
  const History& drum_line(std::size_t channel) const noexcept { return channels_[channel].drum; }
  const History& horn_line(std::size_t channel) const noexcept { return channels_[channel].horn; }
  // The four audio line lengths: left drum, left horn, right drum, right horn.
  std::array<std::uint64_t, 4> line_lengths() const noexcept;

 private:
  struct Channel {
    History drum;
    History horn;
    LinkwitzRileyCrossover crossover;
    float cabinet = 0.0f;
  };

  static void advance(Rotor& rotor, double rate) noexcept;

  std::array<Channel, 2> channels_;
  Rotor drum_;
  Rotor horn_;
  std::array<MicVector, 2> mic_{};
  std::array<double, kValueCount> params_{};
  float rate_;
  float trim_ = 1.0f;
  float cabinet_coefficient_ = 1.0f;
};

} // namespace fx
