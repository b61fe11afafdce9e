#pragma once
// The true-peak limiter: a stereo look-ahead limiter that holds the 8×
// reconstructed peak of its output under a ceiling. Gains are decided per
// block of 128 frames and cross-faded inside each block; the output is
// delayed by three blocks.
#include <array>
#include <cstdint>
#include <memory>

#include "dsp/memory/resources.hpp"

namespace fx {

// 129 taps × 8 phases, tap-major (tap k, phase p at k·8 + p). Tap 0 meets the
// oldest frame of a 129-frame window; phase p reconstructs the signal p/8 of
// a frame before the centre frame (tap 64).
struct TruePeakKernel {
  static constexpr std::size_t kTaps = 129;
  static constexpr std::size_t kPhases = 8;
  std::array<float, kTaps * kPhases> taps{};

  float at(std::size_t tap, std::size_t phase) const noexcept { return taps[tap * kPhases + phase]; }
};

// The process-wide kernel, built once under a one-time guard on first call.
const TruePeakKernel& true_peak_kernel() noexcept;

// The processor's own parameter order (the descriptor lists the contour
// before the two links).
struct TruePeakLimiterParameters {
  float trim_db = 0.0f;
  float ceiling_db = -1.0f;
  float release_ms = 75.0f;
  float hold_ms = 0.0f;
  float program_release = 0.35f;
  float stereo_link = 1.0f;
  float release_link = 1.0f;
  float gain_contour = 0.65f;
};

// Multiplies a frame by the trim gain; a non-finite sample gives 0 and each
// product is clamped to ±1e6.
std::array<float, 2> limiter_trim(float left, float right, float gain) noexcept;

class TruePeakLimiter {
 public:
  static constexpr std::uint64_t kBlock = 128;
  static constexpr std::uint64_t kDelay = 384;
  static constexpr std::size_t kHistory = TruePeakKernel::kTaps;
  // The reconstructed peak is held at this fraction of the ceiling. cos(π/16)
  // would cover the sampling of the eight phases alone; the kernel also
  // loses the top of the band (its phases fall steeply near half the rate),
  // so full-band material read by a long 4× meter peaks up to 3 % above what
  // the kernel sees, and the target sits that much lower.
  static constexpr float kCeilingMargin = 0.95f;

  // History and delay in one allocation.
  static constexpr dsp::StorageSize storage_size() noexcept { return {10272, 1}; }

  TruePeakLimiter(float sample_rate, const TruePeakLimiterParameters& parameters);

  // Once per sample before the frame.
  void set_parameters(const TruePeakLimiterParameters& parameters) noexcept;
  std::array<float, 2> process_frame(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return delay_nonzero_ == 0; }

  // Selects the portable sums even on a processor with AVX2.
  void force_portable_sums(bool portable) noexcept { portable_ = portable; }

  const TruePeakLimiterParameters& parameters() const noexcept { return parameters_; }
  float ceiling_gain() const noexcept { return ceiling_gain_; }
  float sample_rate() const noexcept { return sample_rate_; }
  // Final (left, right) gains of the block with this index.
  std::array<float, 2> final_gains(std::uint64_t block) const noexcept;

 private:
  struct Entry {
    float x[2];
    float xw[2];
  };
  struct Storage {
    std::array<Entry, 2 * kHistory> history;
    std::array<Entry, kDelay> delay;
  };
  struct Slot {
    float required[2];
    float final[2];
  };
  struct Peaks {
    float peak[2] = {0.0f, 0.0f};
    bool older = false;     // B of the older segment
    bool coherent = false;  // A older + B newer
    bool newer = false;     // A of the newer segment
  };

  static TruePeakLimiterParameters sanitised(const TruePeakLimiterParameters& p) noexcept;
  Peaks measure(std::uint64_t c) const noexcept;
  void finalise(std::size_t slot) noexcept;

  const TruePeakKernel* kernel_;
  std::unique_ptr<Storage> storage_;
  std::size_t write_ = 0;
  std::uint64_t history_nonzero_ = 0;
  std::size_t delay_index_ = 0;
  std::uint64_t delay_nonzero_ = 0;
  std::array<Slot, 8> slots_{};
  std::uint64_t counter_ = 0;
  float previous_[2] = {1.0f, 1.0f};
  std::uint32_t hold_[2] = {0, 0};
  float program_[2] = {0.0f, 0.0f};
  float trim_current_ = 1.0f;
  float trim_target_ = 1.0f;
  float trim_coefficient_ = 0.0f;
  float ceiling_gain_ = 0.0f;
  float block_ms_ = 0.0f;
  float program_coefficient_ = 0.0f;
  TruePeakLimiterParameters parameters_;
  float sample_rate_ = 48000.0f;
  bool portable_ = false;
};

} // namespace fx
