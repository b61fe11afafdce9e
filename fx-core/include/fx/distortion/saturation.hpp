#pragma once
// The distortion family's memoryless soft clipper and the saturation: a
// waveshaper at four times the rate with bias, curve blend, wet filters,
// drive compensation and a dry path delayed to match the oversampled one.
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "fx/node/kinds.hpp"
#include "fx/oversample/engine.hpp"

namespace fx {

struct SoftClipperChannel {
  float drive = 1.0f;
  float output_gain = 1.0f;
  ClipperCurve curve = ClipperCurve::cubic;
};

// Input limited to ±3 after the drive, then the channel's curve, then the
// output gain.
float soft_clip(const SoftClipperChannel& channel, float x) noexcept;

struct SoftClipper {
  std::array<SoftClipperChannel, 2> channels;
  double last_drive_db;
  double last_output_gain;

  explicit SoftClipper(ClipperCurve curve) noexcept;
  // drive 10^(dB/20) for both channels, the output gain as given; nothing
  // happens for the pair last applied.
  void set(double drive_db, double output_gain) noexcept;
};

// The latency of the 4x path, in frames of the node's rate.
inline constexpr std::size_t kOversampledLatency = 42;

class Saturation {
 public:
  static constexpr std::size_t kParameterCount = 8;

  // A count other than 8 ends the thread with "saturation descriptor shape".
  Saturation(float sample_rate, std::span<const double> values);
  static Saturation make(float sample_rate, std::span<const double> values) { return {sample_rate, values}; }

  std::pair<float, float> process_frame(float left, float right) noexcept;
  // Values in descriptor order: drive dB, bias, curve, wet low cut Hz, wet
  // high cut Hz, drive compensation, output gain dB, dry/wet.
  void set_parameters(std::span<const double> values) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  float sample_rate() const noexcept { return sample_rate_; }
  float drive_gain() const noexcept { return drive_; }
  float output_gain() const noexcept { return output_gain_; }
  float low_cut_state(std::size_t channel) const noexcept { return channels_[channel].low_cut; }
  // The shaper at the oversampled rate with the current drive, bias and
  // curve.
  float shape(float x) const noexcept;

 private:
  struct Channel {
    OversampledChannel path;
    std::array<float, kOversampledLatency> dry{};
    std::size_t dry_nonzero = 0;
    float low_cut = 0.0f;
    float high_cut = 0.0f;
  };

  float run(Channel& c, float x) noexcept;

  std::array<Channel, 2> channels_;
  std::size_t dry_index_ = 0;
  std::array<double, kParameterCount> applied_;
  float sample_rate_;
  float drive_ = 1.0f;
  float bias_ = 0.0f;
  float curve_ = 0.0f;
  float offset_ = 0.0f;
  float low_cut_coef_ = 0.0f;
  float high_cut_coef_ = 1.0f;
  float output_gain_ = 1.0f;
  float dry_wet_ = 1.0f;
};

} // namespace fx
