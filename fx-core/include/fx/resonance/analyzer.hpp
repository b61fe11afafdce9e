#pragma once
// The spectral watcher of the resonance suppressor: a 75 %-overlapped,
// Hann-windowed power spectrum of the louder stereo channel, computed in
// small slices of work per frame, and the peaks picked from it.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dsp/memory/resources.hpp"
#include "fft/prepared/fft.hpp"
#include "filter/svf.hpp"
#include "fx/resonance/peaks.hpp"

namespace fx {

struct ResonanceAnalysisConfig {
  std::uint64_t decimation = 1;
  double analysis_rate = 48000.0;
  std::uint64_t size = 2048;
  float sample_rate = 48000.0f;

  // D = max(floor(rate/36000), 1), A = rate/D, N the smallest power of two
  // not below ceil(A/38). A non-finite rate is taken as 48000, and rates
  // below 8000 as 8000.
  static ResonanceAnalysisConfig for_rate(float sample_rate) noexcept;

  double bin_width() const noexcept { return analysis_rate / static_cast<double>(size); }
  std::uint64_t hop() const noexcept { return size / 4; }
};

// 44N + 16 + 8·(swap pairs) bytes in 9 allocations (8 when the plan has no
// swap pairs). A size that is not a power of two of at least 2 is an
// InvalidShape; a size the plan cannot index or whose bytes overflow is a
// CapacityOverflow.
std::expected<dsp::StorageSize, dsp::StorageLayoutError> resonance_analyzer_storage(
    const ResonanceAnalysisConfig& config) noexcept;

class ResonanceAnalyzer {
 public:
  static constexpr std::uint64_t kWindowCopiesPerCall = 32;
  static constexpr std::uint64_t kFftBudgetPerCall = 128;
  static constexpr std::size_t kCascadeSections = 6;

  // Allocates everything the analysis needs; call only after the storage was
  // sized and admitted.
  explicit ResonanceAnalyzer(const ResonanceAnalysisConfig& config);

  // Once per input frame. Returns the peaks on the call that completes an
  // analysis. Allocates nothing.
  std::optional<ResonancePeakList> push(float left, float right, const ResonanceDetectorSettings& settings) noexcept;
  void reset() noexcept;

  const ResonanceAnalysisConfig& config() const noexcept { return config_; }

 private:
  enum class Phase : std::uint8_t { idle, windowing, transforming };
  using Cascade = std::array<filter::TptSection, kCascadeSections>;

  static double run_cascade(Cascade& cascade, double x) noexcept;

  ResonanceAnalysisConfig config_;
  std::uint64_t n_;
  std::uint64_t store_mask_;
  Phase phase_ = Phase::idle;
  std::uint64_t window_start_ = 0;
  std::uint64_t copied_ = 0;
  fft::FftCursor cursor_{};
  std::unique_ptr<float[]> store_;  // 2N stereo frames, interleaved
  std::unique_ptr<float[]> window_;
  std::unique_ptr<float[]> re_;
  std::unique_ptr<float[]> im_;
  std::unique_ptr<double[]> power_;   // N/2 + 1
  std::unique_ptr<double[]> prefix_;  // N/2 + 2
  fft::PreparedFft plan_;
  std::uint64_t write_ = 0;
  std::uint64_t hop_countdown_;
  std::uint64_t decimation_count_ = 0;
  Cascade left_cascade_{};
  Cascade right_cascade_{};
};

} // namespace fx
