/*
 * Turns a set of wavetable levels into a shared, read-only template, or returns the first check
 * that fails. build checks shapes and bounds before it creates the template, moves the levels in,
 * and then sets pointers into that storage: the readers' tree nodes and a grid of table views.
 * Those pointers borrow from levels_, so the order of move, link and grid matters, and levels_
 * must not be changed afterwards.
 */
#include "synth/wavetable/reconstruction/template.hpp"

#include <bit>

namespace synth {
namespace {

// For infinity and NaN, v - v is NaN and the comparison fails, so one test refuses both; zero
// passes.
bool acceptable(double v) { return v - v == 0.0 && v >= 0.0; }

}  // namespace

dsp::periodic::taylor::TaylorComponent FrameHarmonics::taylor_component() const noexcept {
  return {coefficients.data(), coefficients.size(), rows(), scale_lo, scale_hi, silent};
}

std::string_view display_text(TemplateError error) noexcept {
  switch (error) {
    case TemplateError::NoLevels: return "wavetable has no levels";
    case TemplateError::FrameCount: return "wavetable level must have 1 to 256 frames";
    case TemplateError::UnequalFrameCounts: return "wavetable levels have different frame counts";
    case TemplateError::TableLength: return "wavetable table length is not a power of two";
    case TemplateError::CellCount: return "wavetable frame cell count differs from its table length";
    case TemplateError::HarmonicRows: return "wavetable frame has fewer Taylor rows than harmonics";
    case TemplateError::Bounds: return "wavetable bound is negative or not finite";
  }
  return "wavetable error";
}

std::expected<std::shared_ptr<const WavetableTemplate>, TemplateError> WavetableTemplate::build(
    std::vector<WavetableLevel> levels, const TemplateBounds& bounds) {
  if (levels.empty()) return std::unexpected(TemplateError::NoLevels);
  // The first level sets the frame count that the others must match: 4 frames followed by 5 gives
  // UnequalFrameCounts.
  const std::size_t frames = levels.front().frames.size();
  if (frames == 0 || frames > kMaximumFrames) return std::unexpected(TemplateError::FrameCount);
  for (const WavetableLevel& level : levels) {
    if (level.frames.size() > kMaximumFrames) return std::unexpected(TemplateError::FrameCount);
    if (level.frames.size() != frames) return std::unexpected(TemplateError::UnequalFrameCounts);
    // A length of 0 has no bit set, so it is refused here too.
    if (!std::has_single_bit(level.length)) return std::unexpected(TemplateError::TableLength);
    for (const WavetableFrame& frame : level.frames) {
      if (frame.cells.size() != level.length) return std::unexpected(TemplateError::CellCount);
      // An empty cell_table is accepted, but a filled one needs one entry for each cell.
      if (frame.reader && !frame.reader->cell_table.empty() && frame.reader->cell_table.size() != level.length) {
        return std::unexpected(TemplateError::CellCount);
      }
      if (!frame.harmonics.silent && frame.harmonics.rows().size() < frame.harmonics.count()) {
        return std::unexpected(TemplateError::HarmonicRows);
      }
    }
  }
  for (double b : {bounds.peak_bound, bounds.slope_bound, bounds.frame_step_bound, bounds.variation_floor,
                   bounds.table_error_bound}) {
    if (!acceptable(b)) return std::unexpected(TemplateError::Bounds);
  }
  std::shared_ptr<WavetableTemplate> t(new WavetableTemplate());
  t->levels_ = std::move(levels);
  t->bounds_ = bounds;
  // This has to follow the move: the tree must point at the node array of the frame stored in
  // levels_, which lives as long as the template does.
  for (WavetableLevel& level : t->levels_) {
    for (WavetableFrame& frame : level.frames) {
      if (frame.reader) frame.reader->tree.nodes = frame.reader->nodes.data();
    }
  }
  t->grid_.reserve(t->levels_.size());
  for (const WavetableLevel& level : t->levels_) {
    ValueGridRow row;
    row.length = level.length;
    for (const WavetableFrame& frame : level.frames) {
      row.tables.emplace_back(frame.cells.data(), frame.cells.size());
      row.whole_period.push_back(frame.whole_period);
    }
    t->grid_.push_back(std::move(row));
  }
  return std::shared_ptr<const WavetableTemplate>(std::move(t));
}

}  // namespace synth
