#pragma once
// The delay-attack-hold-decay-sustain-release stage machine shared by the
// contour envelope node and the per-partial envelopes: stage lengths in
// whole samples, the segment each stage runs, and re-planning the rest of a
// stage when its settings change.
#include <array>
#include <cstdint>

#include "synth/modular/settings.hpp"

namespace synth {

enum class ContourStage : std::uint8_t { Idle = 0, Delay = 1, Attack = 2, Hold = 3, Decay = 4, Sustain = 5, Release = 6 };

// Segment coefficients by (length, curvature), eight entries and the one
// used last. An entry with length 0 is empty (lengths count at least 1).
struct ContourCoefficientCache {
  struct Entry {
    double a = 0.0;
    double b = 0.0;
    std::uint64_t n = 0;
    std::uint32_t x_bits = 0;
  };
  std::array<Entry, 8> entries{};
  std::uint8_t last = 0;
};

// The last nine raw controls and their sanitised settings.
struct ContourSettingsCache {
  std::array<std::uint32_t, 9> raw_bits{};
  ContourEnvelopeSettings settings{};
  bool valid = false;
};

struct ContourStages {
  double rate = 48000.0;
  double level = 0.0;
  std::uint64_t elapsed = 0;
  std::uint64_t length = 0;
  double start = 0.0;
  double target = 0.0;
  double progress = 0.0;
  double compensation = 0.0;
  double a = 0.0;
  double b = 0.0;
  ContourEnvelopeSettings settings{};
  ContourStage stage = ContourStage::Idle;

  // ceil(ms x rate / 1000) samples; negative or NaN counts as 0, and the
  // length is at most 4294967295.
  static std::uint64_t stage_length(float ms, double rate) noexcept;
  std::uint64_t length_of(float ms) const noexcept { return stage_length(ms, rate); }

  // The next stage once the current one's samples are used up.
  void advance_stage() noexcept;
  // Re-plans the current stage from the current level over its remaining
  // samples; coefficients through `cache` when given.
  void restart_segment(ContourCoefficientCache* cache) noexcept;
  // Takes new sanitised settings, re-planning the current stage only when a
  // setting it uses changed.
  void retune(const ContourEnvelopeSettings& next) noexcept;
  // The same from nine raw control values, through the caches when given.
  void retune_raw(const std::array<float, 9>& raw, ContourSettingsCache* settings_cache,
                  ContourCoefficientCache* coefficient_cache) noexcept;

  // Starts a segment of `n` samples from the current level to `to`.
  void begin_segment(ContourStage next, std::uint64_t n, double to, float curvature) noexcept;
  // Idle at level 0 with every segment field 0.
  void go_idle() noexcept;

 private:
  void retune_with(const ContourEnvelopeSettings& next, ContourCoefficientCache* cache) noexcept;
};

namespace contour {
// Nine controls (delay, attack, hold, decay, sustain, release and the three
// curvatures) as settings, sanitised.
ContourEnvelopeSettings settings_from(const std::array<float, 9>& raw) noexcept;
}  // namespace contour

}  // namespace synth
