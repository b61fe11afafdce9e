#pragma once
// The resonance suppressor: up to four dynamic notches that follow the
// peaks the analyzer reports, open after the peak persisted, glide to its
// frequency and open and close with attack and release; mixed in parallel,
// or heard as the removed difference.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "dsp/memory/resources.hpp"
#include "filter/svf.hpp"
#include "fx/resonance/analyzer.hpp"
#include "fx/smoother.hpp"

namespace fx {

struct NotchSlot {
  filter::TptSection left;
  filter::TptSection right;
  double frequency = 0.0;
  double target_frequency = 0.0;  // 0: a free slot
  double depth = 0.0;
  double target_depth = 0.0;
  double timer_ms = 0.0;
  std::uint8_t active = 0;
  std::uint8_t steal = 0;

  static NotchSlot make(float sample_rate) noexcept;
};

class ResonanceSuppressorNode {
 public:
  static constexpr std::size_t kParameters = 11;
  static constexpr std::size_t kSlots = 4;
  static constexpr double kFreeDepth = 0.0002;

  // The analyzer's storage plus the node's own block.
  static std::expected<dsp::StorageSize, dsp::StorageLayoutError> storage_size(
      const ResonanceAnalysisConfig& config) noexcept;

  // Values in descriptor order: low, high, maximum cut, prominence, floor, Q,
  // persistence, attack, release, mix, difference listen.
  ResonanceSuppressorNode(const ResonanceAnalysisConfig& config, std::span<const double> values);

  void update(std::span<const double> values) noexcept;
  std::array<float, 2> process_sample(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  const ResonanceAnalyzer& analyzer() const noexcept { return analyzer_; }
  const std::array<NotchSlot, kSlots>& slots() const noexcept { return slots_; }
  const ResonanceDetectorSettings& settings() const noexcept { return settings_; }
  // What a finished analysis hop does with its peaks: tracking, new notches
  // and stealing. `process_sample` calls it; public so a hop can be given.
  void take_peaks(ResonancePeakList peaks) noexcept;

  // Milliseconds per analysis hop.
  double hop_ms() const noexcept { return 250.0 / bin_width_; }

 private:
  void open(NotchSlot& slot, const ResonancePeak& peak, bool tracked) noexcept;

  ResonanceAnalyzer analyzer_;
  std::array<NotchSlot, kSlots> slots_;
  ResonanceDetectorSettings settings_;
  double attack_ = 0.0;
  double release_ = 0.0;
  double steal_release_ = 0.0;
  double glide_ = 0.0;
  double mix_ = 0.0;
  OnePoleSmoother listen_;
  double persistence_ms_ = 0.0;
  std::uint8_t retune_counter_ = 0;
  std::array<double, kParameters> values_;
  float sample_rate_;
  double bin_width_;
};

inline std::expected<dsp::StorageSize, dsp::StorageLayoutError> resonance_suppressor_storage(
    const ResonanceAnalysisConfig& config) noexcept {
  return ResonanceSuppressorNode::storage_size(config);
}

} // namespace fx
