/*
 * Computes an interval that contains the wavetable value for whole ranges of phase, position and
 * frequency, using a grid of precomputed rows, one per level. enclose splits the frequency range
 * among the levels, row_bounds does the same among the frames of a row, and both join the pieces
 * with hull.
 */
#include "synth/wavetable/reconstruction/read_enclosure.hpp"

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "enclosure.hpp"

namespace synth::read_enclosure {

using dsp::Interval;

namespace {

Interval hull(Interval a, Interval b) noexcept {
  return {a.lower < b.lower ? a.lower : b.lower, a.upper > b.upper ? a.upper : b.upper};
}

// a + t (b - a)
Interval blend(Interval a, Interval b, Interval t) noexcept {
  // a appears twice, so the result can be wider than the true blend: with a, b and t all [0, 1] it
  // spans about [-1, 2].
  return Interval::add(a, Interval::mul(t, Interval::sub(b, a)));
}

Interval point_bounds(const ValueGridRow& row, std::size_t i, Interval phase) noexcept {
  return dsp::periodic::frames::grid_cell_bounds(row.tables, i, phase.lower, phase.upper, row.whole_period[i]);
}

}  // namespace

std::optional<Interval> row_bounds(std::span<const ValueGridRow> grid, std::size_t row_index, Interval phase,
                                   Interval position) noexcept {
  if (row_index >= grid.size()) base::invariant_failure_abort("value grid row out of range");
  const ValueGridRow& row = grid[row_index];
  // point_bounds indexes both arrays, so the shorter one sets the frame count.
  const std::size_t n = row.tables.size() < row.whole_period.size() ? row.tables.size() : row.whole_period.size();
  if (n == 0) return std::nullopt;
  const double last = static_cast<double>(n - 1);
  const double p = base::fclamp(position.lower, 0.0, 1.0) * last;
  const double q = base::fclamp(position.upper, 0.0, 1.0) * last;
  const double m = Interval::down(p < q ? p : q);
  const double l = Interval::up(p < q ? q : p);
  const double m_clamped = base::fclamp(m, 0.0, last);
  const double l_clamped = base::fclamp(l, 0.0, last);

  std::optional<Interval> result;
  for (std::size_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i);
    // Each pass takes the part of the range between frames i and i + 1. With 5 frames and
    // positions 0.3 to 0.6, the scaled range is about 1.2 to 2.4, giving t of 0.2 to 1 at frame 1
    // and 0 to 0.4 at frame 2.
    const double lo = base::fmax(m_clamped, di);
    const double hi = base::fmin(base::fmin(l_clamped, di + 1.0), last);
    if (!finite(lo) || !finite(hi) || lo > hi) continue;
    Interval b = point_bounds(row, i, phase);
    if (i + 1 < n) {
      const Interval t = dsp::clamp_ends({lo - di, hi - di}, 0.0, 1.0);
      b = blend(b, point_bounds(row, i + 1, phase), t);
    }
    result = result ? hull(*result, b) : b;
  }
  return result;
}

std::optional<Interval> enclose(std::span<const ValueGridRow> grid, Interval phase, Interval position,
                                Interval frequency, double rate) noexcept {
  if (!position.is_finite() || !frequency.is_finite()) return std::nullopt;
  // h and u become the smallest and largest magnitude; a range containing both signs starts at 0.
  double h = frequency.lower;
  double u = frequency.upper;
  if (frequency.upper <= 0.0) {
    h = -frequency.upper;
    u = -frequency.lower;
  } else if (frequency.lower < 0.0) {
    h = 0.0;
    u = -frequency.lower > frequency.upper ? -frequency.lower : frequency.upper;
  }
  const double limit = 0.45 * rate;
  const std::size_t levels = grid.size();

  std::optional<Interval> result;
  for (std::size_t i = 0; i < levels; ++i) {
    const double length = static_cast<double>(grid[i].length);
    const bool is_last = i + 1 == levels;
    if (!is_last && !(limit >= length * h)) continue;
    double w = h;
    if (i > 0) {
      const double previous = static_cast<double>(grid[i - 1].length);
      if (limit >= u * previous) continue;
      w = base::fmax(h, Interval::div(Interval::point(limit), Interval::point(previous)).lower);
    }
    // The divisions take the outer interval ends, so neighbouring slices overlap slightly instead
    // of leaving a gap. With limit 21600, lengths 1024, 512 and 256 and magnitudes 15 to 30, level
    // 0 covers 15 to 21.09375 and level 1 the rest.
    const double v =
        is_last ? u : base::fmin(u, Interval::div(Interval::point(limit), Interval::point(length)).upper);
    if (!finite(w) || !finite(v) || !(w <= v)) continue;

    auto b = row_bounds(grid, i, phase, position);
    // Dropping one slice would leave values outside the hull, so the whole call gives up.
    if (!b) return std::nullopt;
    if (!is_last) {
      const auto upper_level = row_bounds(grid, i + 1, phase, position);
      if (!upper_level) return std::nullopt;
      const double top = limit / length;
      // Has to agree with the low computed in build_level_bands, or the blend fractions here would
      // differ from those of the classified read.
      const double start =
          i == 0 ? limit / static_cast<double>(grid[0].length) * 0.5 : limit / static_cast<double>(grid[i - 1].length);
      Interval t = Interval::zero();
      if (top - start > 0.0) {
        t = dsp::clamp_ends(Interval::div(Interval::sub({w, v}, Interval::point(start)),
                                          Interval::sub(Interval::point(top), Interval::point(start))),
                            0.0, 1.0);
      }
      *b = blend(*b, *upper_level, t);
    }
    result = result ? hull(*result, *b) : *b;
  }
  if (!result || !result->is_finite()) return std::nullopt;
  return result;
}

}  // namespace synth::read_enclosure
