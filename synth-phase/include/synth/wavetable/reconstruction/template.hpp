#pragma once
// A prepared wavetable: levels (band-limited versions, longest table first),
// each with the same number of frames. Built once through one checked
// constructor and then shared read-only by reference count.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/enclosure/interval.hpp"
#include "dsp/periodic/affine_moments.hpp"
#include "dsp/periodic/hull.hpp"
#include "dsp/periodic/moment_tree.hpp"
#include "dsp/periodic/taylor.hpp"

namespace synth {

inline constexpr std::size_t kFrameBounds = 25;        // mass and 24 further bounds
inline constexpr std::uint64_t kMaximumFrames = 256;   // frames per level the reads can address

// One frame's harmonic series: waveform sum_h 2 Re((a_h + i b_h) e^(2 pi i h phi)).
struct FrameHarmonics {
  std::vector<dsp::periodic::taylor::ComplexPoint> coefficients;  // pair 0 is harmonic 1
  std::vector<dsp::periodic::taylor::TaylorRow> taylor_rows;      // one row per harmonic
  // Rows depend only on the harmonic number, so prepared frames may share one
  // read-only table (at least as long as the coefficients) instead.
  std::shared_ptr<const std::vector<dsp::periodic::taylor::TaylorRow>> shared_rows;
  double scale_lo = 0.0;
  double scale_hi = 0.0;
  bool silent = false;
  // bounds[0] is the mass (exactly 0: the frame contributes nothing);
  // bounds[j] bounds the j-th Taylor coefficient of the waveform in phase.
  std::array<double, kFrameBounds> bounds{};

  std::uint64_t count() const noexcept { return coefficients.size(); }
  std::span<const dsp::periodic::taylor::TaylorRow> rows() const noexcept {
    if (shared_rows) return *shared_rows;
    return taylor_rows;
  }
  double mass() const noexcept { return bounds[0]; }
  dsp::periodic::taylor::TaylorComponent taylor_component() const noexcept;
};

// Eight coefficients (lowest power first) of the table polynomial on one cell.
using TableCell = dsp::periodic::Segment;

struct SampleSlice {
  const TableCell* cells = nullptr;
  std::uint64_t count = 0;
};

struct FrameReader {
  std::vector<dsp::BernsteinMoments> nodes;
  dsp::moment_tree::MomentTree tree{};
  // Empty, or one entry per cell: the fast per-cell evaluator's bounds.
  std::vector<dsp::affine_moments::CellBounds> cell_table;
};

struct WavetableFrame {
  FrameHarmonics harmonics;
  std::vector<TableCell> cells;  // one per table sample
  std::optional<FrameReader> reader;
  dsp::Interval whole_period{};  // every value the frame takes over one period
};

struct WavetableLevel {
  std::uint64_t length = 0;  // table length in samples, a power of two
  double extra = 0.0;        // bound of the level crossfade's effect on the value
  std::vector<WavetableFrame> frames;
};

// One row per level: the frames' tables (periodic bound tables) and their
// whole-period intervals, frames at positions 0, 1/(n-1), ..., 1.
struct ValueGridRow {
  std::uint64_t length = 0;
  std::vector<dsp::periodic::Frame> tables;
  std::vector<dsp::Interval> whole_period;
};

struct TemplateBounds {
  double peak_bound = 0.0;
  double slope_bound = 0.0;
  double frame_step_bound = 0.0;
  double variation_floor = 0.0;
  double table_error_bound = 0.0;
};

enum class TemplateError : std::uint8_t {
  NoLevels,
  FrameCount,          // no frames, or more than 256 frames in a level
  UnequalFrameCounts,  // a level whose frame count differs from level 0's
  TableLength,         // a table length that is not a power of two
  CellCount,           // a frame whose cell count differs from its table length
  HarmonicRows,        // fewer Taylor rows than harmonics
  Bounds,              // a global bound that is negative or not finite
};

std::string_view display_text(TemplateError error) noexcept;

class WavetableTemplate {
 public:
  WavetableTemplate(const WavetableTemplate&) = delete;
  WavetableTemplate& operator=(const WavetableTemplate&) = delete;

  // The one way to make a template: refuses what the reads cannot address.
  static std::expected<std::shared_ptr<const WavetableTemplate>, TemplateError> build(
      std::vector<WavetableLevel> levels, const TemplateBounds& bounds);

  std::uint64_t level_count() const noexcept { return levels_.size(); }
  std::uint64_t frame_count() const noexcept { return levels_.front().frames.size(); }
  const WavetableLevel& level(std::uint64_t i) const noexcept { return levels_[i]; }
  const std::vector<WavetableLevel>& levels() const noexcept { return levels_; }
  const std::vector<ValueGridRow>& value_grid() const noexcept { return grid_; }
  const TemplateBounds& bounds() const noexcept { return bounds_; }

 private:
  WavetableTemplate() = default;
  std::vector<WavetableLevel> levels_;
  std::vector<ValueGridRow> grid_;
  TemplateBounds bounds_{};
};

}  // namespace synth
