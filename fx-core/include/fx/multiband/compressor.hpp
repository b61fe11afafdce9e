#pragma once
// The multiband compressor: a phase-aligned three-band split per channel,
// one compressor core per band, a floor under each band's gain, a parallel
// mix and a band solo with 4 ms gates.
#include <array>
#include <cstdint>
#include <span>

#include "fx/dynamics/compressor_core.hpp"
#include "fx/multiband/splitter.hpp"
#include "fx/node/frame.hpp"
#include "fx/smoother.hpp"

namespace fx {

// Threshold, ratio, attack ms, release ms, knee dB, reduction cap dB,
// makeup dB, RMS blend, RMS time ms.
struct BandSettings {
  float threshold_db = -20.0f;
  float ratio = 4.0f;
  float attack_ms = 10.0f;
  float release_ms = 120.0f;
  float knee_db = 6.0f;
  float range_db = 0.0f;
  float makeup_db = 0.0f;
  float rms_blend = 0.0f;
  float detector_ms = 12.0f;
};

struct BandCompressor {
  CompressorCore core;
  // The lowest gain the band may take, 10^((makeup − cap)/20).
  float floor_gain = 1.0f;
  float range_db = 0.0f;
  float makeup_db = 0.0f;
  // How often settings were applied to the band.
  std::uint64_t applications = 0;
};

class MultibandCompressor {
 public:
  static constexpr std::size_t kParameterCount = 32;

  // Values in descriptor order; a count other than 32 ends the thread.
  MultibandCompressor(float sample_rate, std::span<const double> values);

  // A band built from the defaults and then given `settings`.
  static BandCompressor build_band(float sample_rate, const BandSettings& settings, float stereo_link) noexcept;
  // Applies the smoothed values, recomputing only what changed.
  void refresh(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return splitters_[0].is_silent() && splitters_[1].is_silent(); }

  const BandCompressor& band(std::size_t i) const noexcept { return bands_[i]; }
  const CrossoverFrequencies& crossover() const noexcept { return crossover_; }
  const ThreeBandSplitter& splitter(std::size_t channel) const noexcept { return splitters_[channel]; }
  const OnePoleSmoother& gate(std::size_t i) const noexcept { return gates_[i]; }
  std::uint64_t solo() const noexcept { return solo_; }
  float sample_rate() const noexcept { return rate_; }

 private:
  static void apply_band(BandCompressor& band, const BandSettings& settings, float stereo_link) noexcept;
  void set_gates(bool snap) noexcept;

  std::array<BandCompressor, 3> bands_;
  CrossoverFrequencies crossover_;
  std::array<ThreeBandSplitter, 2> splitters_;
  double mix_ = 1.0;
  std::uint64_t solo_ = 0;
  std::array<OnePoleSmoother, 3> gates_;
  std::array<double, kParameterCount> values_{};
  float rate_;
};

} // namespace fx
