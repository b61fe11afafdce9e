#pragma once
// The three-band harmonic drive: each band of a phase-aligned split is
// driven through its own 4x oversampled blend of three curves, DC-blocked,
// compensated, mixed with its dry signal under transient protection and
// scaled, and the bands are summed under a gliding monitor selection.
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "fx/multiband/splitter.hpp"
#include "fx/oversample/engine.hpp"
#include "fx/smoother.hpp"

namespace fx {

enum class DriveMonitor : std::uint8_t { normal, difference, solo_low, solo_mid, solo_high };
enum class DriveCurve : std::uint8_t { soft, cubic, asymmetric };

class HarmonicDrive {
 public:
  static constexpr std::size_t kParameterCount = 21;
  static constexpr std::size_t kLatency = 42;

  // A count other than 21 ends the thread with "harmonic drive descriptor
  // shape".
  HarmonicDrive(float sample_rate, std::span<const double> values);
  static HarmonicDrive make(float sample_rate, std::span<const double> values) { return {sample_rate, values}; }

  std::pair<float, float> process_frame(float left, float right) noexcept;
  // Descriptor order: low and high crossover Hz, parallel mix, output dB,
  // drive compensation, monitor, then per band (low, mid, high) drive dB,
  // curve, drive mix, level dB, transient protection.
  void set_parameters(std::span<const double> values) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  // One step of the five monitor weights: normal, difference, solo low, mid,
  // high.
  std::array<float, 5> advance_monitor_smoothers() noexcept;
  // One step of a band's soft, cubic and asymmetric curve weights.
  std::array<float, 3> advance_curve_smoothers(std::size_t band) noexcept;

  double monitor_weight(std::size_t i) const noexcept { return monitor_[i].value(); }
  double curve_weight(std::size_t band, std::size_t curve) const noexcept { return bands_[band].curve[curve].value(); }
  const CrossoverFrequencies& crossovers() const noexcept { return frequencies_; }
  float sample_rate() const noexcept { return sample_rate_; }

 private:
  struct Band {
    std::array<OversampledChannel, 2> path;
    std::array<OnePoleSmoother, 3> curve;
    std::size_t curve_index = static_cast<std::size_t>(-1);
    std::array<std::array<float, 2>, kLatency> dry{};
    std::size_t dry_nonzero = 0;
    std::array<float, kLatency> ratio{};
    std::array<float, 2> dc{};
    float fast = 0.0f;
    float slow = 0.0f;
    double drive_for;
    float drive = 1.0f;
    float compensation = 1.0f;
    float mix = 0.0f;
    float level = 1.0f;
    float protection = 0.0f;
    float fast_coef = 0.0f;
    float slow_coef = 0.0f;
    float dc_coef = 0.0f;
  };

  void update_band(std::size_t b, std::span<const double> values, double compensation) noexcept;
  std::array<float, 2> run_band(Band& band, float l, float r, float solo, const std::array<float, 5>& monitor) noexcept;

  std::array<ThreeBandSplitter, 2> splitters_;
  CrossoverFrequencies frequencies_;
  std::array<Band, 3> bands_;
  std::array<OnePoleSmoother, 5> monitor_;
  float parallel_mix_ = 1.0f;
  float output_gain_ = 1.0f;
  float sample_rate_;
  std::size_t index_ = 0;
  std::array<double, kParameterCount> applied_;
};

} // namespace fx
