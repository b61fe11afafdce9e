/*
 * Computes slice moments by reading the wavetable's cells directly along a straight phase path.
 * affine_reader::integrate turns each slice into a start and advance, lists the cells it crosses
 * for each active slot and fixes its error, all before reading. It then reads the block in batches
 * from prepared cell tables if possible, or slice by slice with read_moments, which may take long
 * runs from a moment tree and may be repeated without the shortcuts. Along a slice the pieces
 * share their end times, so together they cover slice time 0 to 1. finish_slice or its batched
 * equivalent widens the sums and accepts them.
 */
#include "synth/phase_reconstruction/integration/affine/reader.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/scratch.hpp"
#include "dsp/enclosure/packed.hpp"
#include "dsp/periodic/moment_tree.hpp"
#include "synth/phase_reconstruction/integration/mixture/route.hpp"
#include "enclosure.hpp"

namespace synth {

using dsp::Interval;

namespace {

// Cells are counted over the active slots of one slice.
constexpr std::uint32_t kSliceCellLimit = 16384;

ReadResult read_declined() noexcept { return {}; }
ReadResult read_failed(std::uint64_t slice, const PhaseMixtureWork& work) noexcept {
  return {AffineOutcome::Failed, {}, {PhaseMixtureFailure::WorkBudgetExceeded, slice, 0.0, 1.0, work}};
}

// clamp((boundary - c) / d, 0, 1) in slice time.
std::optional<Interval> crossing(double boundary, double c, double d) noexcept {
  // Solves c + d s = boundary for s. With c = 2.25, d = 1.5 and boundary 3 this gives 0.5. d is
  // not zero here, because a path at rest has one cell and no boundary to cross.
  const Interval s = Interval::div(Interval::sub(Interval::point(boundary), Interval::point(c)), Interval::point(d));
  if (!s.is_finite()) return std::nullopt;
  return dsp::clamp_ends(s, 0.0, 1.0);
}

std::array<Interval, 8> to_array(const dsp::BernsteinMoments& m) noexcept { return m.entries; }

// The parts of a slice's phase that depend only on the carrier's advance.
struct SliceAdvance {
  double delta;
  double b;  // |alpha - delta|, alpha the enclosure of advance / 32
};

// delta is the rounded advance per slice that the reader follows, and b records how far it can be
// from the true quotient. Neither depends on the slice, so integrate computes them once.
SliceAdvance slice_advance(const AffineCarrier& carrier) noexcept {
  const double d = carrier.advance;
  const Interval alpha = d == 0.0 ? Interval::zero() : Interval::div(Interval::point(d), Interval::point(32.0));
  const double delta = d * 0.03125;
  return {delta, Interval::magnitude(Interval::sub(alpha, Interval::point(delta)))};
}

// Gives the start of a slice as a fraction of a turn, with a radius that covers the whole slice.
// With base 2.75, advance 4 and slice 3, p is about 3.125, so the start is 0.125 and the advance
// 0.125. Whole turns can be dropped because the cells are later indexed modulo the table length.
std::optional<SlicePhase> slice_phase_of(const AffineCarrier& carrier, const SliceAdvance& step,
                                         std::uint64_t slice) noexcept {
  const double d = carrier.advance;
  const Interval p =
      Interval::add_or_identity(carrier.base, Interval::scale(Interval::point(d), static_cast<double>(slice) / 32.0));
  const double m = 0.5 * p.upper + 0.5 * p.lower;
  const double n = std::floor(m);
  const double t = m - n;
  // A start of exactly 1 must be allowed: a midpoint of -1e-20 has floor -1, and the difference
  // rounds to 1.0. cell_span accepts the matching position at the end of the table.
  if (!finite(t) || !(t <= 1.0)) return std::nullopt;
  if (!finite(step.delta)) return std::nullopt;
  // a covers the width of p and the rounding of t. Within the slice the advance error grows to at
  // most b, so a + b bounds the phase error at any time in it.
  const double a = Interval::magnitude(Interval::sub(Interval::sub(p, Interval::point(n)), Interval::point(t)));
  const double radius = Interval::add(Interval::point(a), Interval::point(step.b)).upper;
  if (!finite(radius)) return std::nullopt;
  return SlicePhase{t, step.delta, radius};
}

}  // namespace

namespace moment_reader {
namespace {

// Declined lets the caller try another way to read; Failed means a work counter is exhausted and
// no retry follows.
enum class ReadStop { Integrated, Declined, Failed };

ReadStop read_moments(std::array<Interval, 8>& moments, dsp::affine_moments::RuleCell& rule,
                      const std::array<ReaderSlot, 4>& slots, const SlicePhase& phase, const CellSpan* spans,
                      bool use_avx2, PhaseMixtureWork& work, bool first_attempt) noexcept;

// A slice crosses at most this many cells of a slot for the batched first
// reading: read_moments then tries no moment-tree block (it tries one only
// with eight cells left after the first).
constexpr std::uint32_t kBatchedCellRun = 9;
// The cell pieces evaluated together, at most.
constexpr std::size_t kPieceBatch = 64;

// The counts are kept apart from the shared work so that an abandoned batch charges nothing.
struct BatchedRead {
  bool finished = false;
  std::uint64_t boundaries = 0;
  std::uint64_t pieces = 0;
};

BatchedRead read_batched(BlockMoments& out, const std::array<ReaderSlot, 4>& slots, const CellSpan* spans,
                         const std::array<double, 32>& errors, std::uint64_t begin, std::uint64_t end, double accuracy,
                         bool use_avx2) noexcept;

}  // namespace
}  // namespace moment_reader

namespace affine_reader {

std::optional<SlicePhase> slice_phase(const AffineCarrier& carrier, std::uint64_t slice) noexcept {
  return slice_phase_of(carrier, slice_advance(carrier), slice);
}

// Lists the cells that a slice crosses, as a first cell, a direction and a count. The cells are
// unwrapped: they can be negative or reach past the length, and the readers reduce them. NaN and
// infinite inputs are refused, and the range tests keep the casts to integer within bounds.
std::optional<CellSpan> cell_span(double start, double advance, std::uint64_t length) noexcept {
  if (length < 8 || length > 65536 || !std::has_single_bit(length)) return std::nullopt;
  const double n = static_cast<double>(length);
  // The length is a power of two, so scaling by it is exact for the values accepted here and adds
  // no error to the phase radius.
  const double c = start * n;
  const double d = advance * n;
  if (!finite(c) || !finite(d) || !(c >= 0.0) || !(c <= n) || !(std::fabs(d) <= 128.0)) return std::nullopt;
  const double floor_c = std::floor(c);
  if (d == 0.0) return CellSpan{c, 0.0, static_cast<std::int64_t>(floor_c), 1, 1};
  const Interval e = Interval::add(Interval::point(c), Interval::point(d));
  if (!e.is_finite() || !(e.lower >= -129.0) || !(e.upper <= n + 129.0)) return std::nullopt;
  std::int64_t first = static_cast<std::int64_t>(floor_c);
  // A descending path that starts on a cell edge moves straight into the cell below: c = 5 and d =
  // -1.5 give first = 4 and last = 3, two cells.
  if (d < 0.0 && floor_c == c) first -= 1;
  // The outer end of the enclosure is used, so the cell holding the true end is not missed. An
  // ascending path that ends on an edge lists one more cell, whose piece has next to no length.
  const std::int64_t last = static_cast<std::int64_t>(std::floor(d > 0.0 ? e.upper : e.lower));
  const int step = d > 0.0 ? 1 : -1;
  const std::int64_t run = (last - first) * step;
  // A negative run means that first already lies beyond last in the direction of travel. The upper
  // test caps a span at 128 cells.
  if (run < 0 || run > 127) return std::nullopt;
  return CellSpan{c, d, first, step, static_cast<std::uint32_t>(run + 1)};
}

// Position inside cell u at slice time s. With c = 2.25, d = 1.5 and s = 0.5 it is 1 for cell 2
// and 0 for cell 3. The crossing times are enclosures, so the raw value can spill slightly over
// the cell's edges; the clamp brings it back into the cell.
std::optional<Interval> local_coordinate(double c, double d, Interval s, double u) noexcept {
  Interval x = Interval::add_or_identity(Interval::point(c), Interval::mul_or_zero(Interval::point(d), s));
  if (u != 0.0) x = Interval::sub(x, Interval::point(u));
  if (!x.is_finite()) return std::nullopt;
  return dsp::clamp_ends(x, 0.0, 1.0);
}

}  // namespace affine_reader

namespace {

// finish_slice's checks of the widened moments and its write.
bool accept_slice(SliceMoments& out, const std::array<Interval, 8>& enclosures, const std::array<double, 8>& centres,
                  const std::array<double, 8>& radii, double accuracy) noexcept {
  // Everything is tested before the first write, so a refused slice leaves out unchanged.
  for (std::size_t k = 0; k < 8; ++k) {
    if (!enclosures[k].is_finite()) return false;
    if (!finite(radii[k]) || !(radii[k] <= accuracy) || !finite(centres[k])) return false;
  }
  out.enclosures = enclosures;
  out.centres = centres;
  out.radii = radii;
  out.candidate_panels = 1;
  return true;
}

}  // namespace

namespace affine_reader {

// Takes the reading error as plus or minus error around each moment. The stored radius therefore
// includes it, and the accuracy test applies to the total.
bool finish_slice(SliceMoments& out, const std::array<Interval, 8>& moments, double error, double accuracy,
                  bool use_avx2) noexcept {
  if (!finite(error) || !(error >= 0.0)) return false;
  std::array<Interval, 8> enclosures;
  std::array<double, 8> centres;
  std::array<double, 8> radii;
  dsp::packed::widen_centre(use_avx2, {-error, error}, moments, enclosures, centres, radii);
  return accept_slice(out, enclosures, centres, radii, accuracy);
}

AffineStatus integrate(BlockMoments& out, const AffineCarrierContext& context, const AffineCarrier& carrier,
                       const MixtureGeometry& geometry, std::uint64_t begin, std::uint64_t end, double admission,
                       PhaseMixtureWork& work) noexcept {
  if (!work::bump(work.reader_affine_attempts))
    return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, begin, work);
  const WavetableRateBinding& plan = *context.plan;
  const WavetableTemplate& wavetable = *plan.wavetable;
  const double amplitude = carrier.amplitude;
  std::array<ReaderSlot, 4> slots{};
  // Slot c belongs to component c, with or without mass. Here a missing sample slice declines the
  // block, while a missing prepared reader only rules out the faster paths.
  for (std::size_t c = 0; c < geometry.count; ++c) {
    const MixtureComponent& m = geometry.components[c];
    ReaderSlot& slot = slots[c];
    slot.slice = plan.sample_slice(m.level, m.frame);
    if (!slot.slice) return AffineStatus::declined();
    const auto& frame = wavetable.level(m.level).frames[m.frame];
    slot.reader = frame.reader ? &*frame.reader : nullptr;
    // The amplitude is already in the slot's weight, so the moments must not be scaled by it
    // again.
    slot.weight = Interval::mul_or_zero(Interval::mul_or_zero(Interval::point(amplitude), m.frame_weight.offset),
                                        m.level_weight.offset);
    if (!slot.weight.is_finite()) return AffineStatus::declined();
  }

  const TemplateBounds& bounds = wavetable.bounds();
  const double accuracy = context.limits.accuracy;
  std::array<SlicePhase, 32> phases{};
  std::array<double, 32> errors{};
  // Entries of inactive slots are not written, so anything that reads spans must skip slots by the
  // same test as here.
  base::Scratch<CellSpan, 32 * 4> spans;  // each active slot's cells, slot c of slice i at 4 i + c
  std::uint32_t longest_run = 0;
  const SliceAdvance step = slice_advance(carrier);
  // The slices are all checked before the first is read, so a decline in this loop leaves out
  // unwritten.
  for (std::uint64_t i = begin; i < end; ++i) {
    const auto phase = slice_phase_of(carrier, step, i);
    if (!phase) return AffineStatus::declined();
    // A phase error moves the table value by at most the slope bound times the radius. With table
    // error 1e-6, slope 6 and radius 1e-7, c is 1.6e-6; amplitude 0.5 and no admission error give
    // e = 8e-7 and f = 1e-7.
    const Interval c = Interval::add(Interval::point(bounds.table_error_bound),
                                     Interval::mul(Interval::point(bounds.slope_bound), Interval::point(phase->radius)));
    const Interval e = Interval::add(Interval::point(admission), Interval::mul(Interval::point(std::fabs(amplitude)), c));
    const double f = e.is_exact_zero() ? 0.0 : Interval::mul(Interval::point(0.125), e).upper;
    // An error above the accuracy can be refused now, since the final radius would contain it.
    if (!finite(f) || !(f >= 0.0) || !(f <= accuracy)) return AffineStatus::declined();
    std::uint32_t cells = 0;
    for (std::size_t c = 0; c < slots.size(); ++c) {
      const ReaderSlot& slot = slots[c];
      if (!slot.slice || slot.weight.is_exact_zero()) continue;
      const auto span = cell_span(phase->start, phase->advance, slot.slice->count);
      if (!span) return AffineStatus::declined();
      spans.items[4 * i + c] = *span;
      cells += span->count;
      longest_run = span->count > longest_run ? span->count : longest_run;
    }
    if (cells > kSliceCellLimit) return AffineStatus::declined();
    phases[i] = *phase;
    errors[i] = f;
  }

  // retry tells whether a second reading could differ from the first: without a prepared reader in
  // any active slot it would repeat the same steps. prepared asks for more, namely a short run of
  // cells and a full cell table in each active slot.
  bool retry = false;
  bool prepared = longest_run <= moment_reader::kBatchedCellRun;
  for (const ReaderSlot& slot : slots) {
    if (!slot.slice || slot.weight.is_exact_zero()) continue;
    retry = retry || slot.reader != nullptr;
    prepared = prepared && slot.reader != nullptr && !slot.reader->cell_table.empty() &&
               slot.reader->cell_table.size() >= slot.slice->count;
  }

  const bool use_avx2 = context.use_avx2;
  // The first reading of every slice through the prepared cell tables, in
  // batches; when any slice would take another path, the per-slice loop
  // below reads the block from its start as if this had not run.
  bool finished = false;
  if (prepared) {
    const auto batched =
        moment_reader::read_batched(out, slots, spans.items, errors, begin, end, accuracy, use_avx2);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // The counters hold 32 bits, so the room is tested by subtraction before anything is added. If
    // it is too small, the per-slice loop runs and meets the limit through its own charges.
    finished = batched.finished && batched.boundaries <= kMax - work.reader_cell_boundaries &&
               batched.pieces <= kMax - work.reader_cell_pieces;
    if (finished) {
      work.reader_cell_boundaries += static_cast<std::uint32_t>(batched.boundaries);
      work.reader_cell_pieces += static_cast<std::uint32_t>(batched.pieces);
    }
  }

  if (!finished) {
    dsp::affine_moments::RuleCell rule;
    using moment_reader::ReadStop;
    std::array<Interval, 8> moments;
    for (std::uint64_t i = begin; i < end; ++i) {
      // Remembered to tell afterwards whether the first reading tried a moment-tree block, even
      // one whose evaluation was refused.
      const std::uint32_t blocks = work.reader_moment_blocks;
      const CellSpan* slice_spans = &spans.items[4 * i];
      ReadStop stop = moment_reader::read_moments(moments, rule, slots, phases[i], slice_spans, use_avx2, work, true);
      if (stop == ReadStop::Failed) return {AffineOutcome::Failed, read_failed(i, work).error};
      // The first reading can also fall short by being too wide for the accuracy, in which case
      // the second one gets its chance as well.
      if (stop == ReadStop::Integrated && finish_slice(out.slices[i], moments, errors[i], accuracy, use_avx2))
        continue;
      // A first reading that tried blocks is counted as a fallback. One that tried none is
      // repeated only if some slot has a prepared reader.
      if (work.reader_moment_blocks != blocks) {
        if (!work::bump(work.reader_moment_fallbacks))
          return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, i, work);
      } else if (!retry) {
        return AffineStatus::declined();
      }
      // The second reading goes cell by cell through the rule, without tree or cell table. It
      // starts from cleared moments, but the work of the first reading stays charged.
      stop = moment_reader::read_moments(moments, rule, slots, phases[i], slice_spans, use_avx2, work, false);
      if (stop == ReadStop::Failed) return {AffineOutcome::Failed, read_failed(i, work).error};
      if (stop != ReadStop::Integrated) return AffineStatus::declined();
      if (!finish_slice(out.slices[i], moments, errors[i], accuracy, use_avx2)) return AffineStatus::declined();
    }
  }
  if (!work::add(work.affine_admitted_intervals, end - begin) ||
      !work::add(work.reader_affine_admitted_intervals, end - begin))
    return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, begin, work);
  out.candidate_panels = work.candidate_panels;
  return AffineStatus::integrated();
}

}  // namespace affine_reader

namespace moment_reader {

// Adds weight times each moment to acc. When it returns false acc has already been changed, so the
// caller has to drop the whole sum.
bool accumulate(std::array<Interval, 8>& acc, Interval weight, const std::array<Interval, 8>& m,
                bool use_avx2) noexcept {
  dsp::packed::accumulate_scaled(use_avx2, weight, m, acc);
  bool ok = true;
  for (const Interval& a : acc) ok = ok && a.is_finite();
  return ok;
}

namespace {

// The body of read_slice, summing into `moments`; a slice's result or
// failure is built from the stop only when it is needed.
ReadStop read_moments(std::array<Interval, 8>& moments, dsp::affine_moments::RuleCell& rule,
                      const std::array<ReaderSlot, 4>& slots, const SlicePhase& phase, const CellSpan* spans,
                      bool use_avx2, PhaseMixtureWork& work, bool first_attempt) noexcept {
  moments.fill(Interval::zero());
  for (std::size_t slot_index = 0; slot_index < slots.size(); ++slot_index) {
    const ReaderSlot& slot = slots[slot_index];
    if (!slot.slice || slot.weight.is_exact_zero()) continue;
    const std::uint64_t n = slot.slice->count;
    // With spans given, the cells were found once for the block; a single-slice reading finds its
    // own.
    const auto span = spans ? std::optional<CellSpan>(spans[slot_index])
                            : affine_reader::cell_span(phase.start, phase.advance, n);
    if (!span) return ReadStop::Declined;
    const double c = span->position;
    const double d = span->advance;
    const auto len = static_cast<std::int64_t>(n);
    Interval s_start = Interval::zero();
    std::uint32_t k = 0;
    // At the top of each turn the first k cells are summed and s_start is the time at which they
    // end.
    while (k < span->count) {
      const std::int64_t u = span->first + static_cast<std::int64_t>(k) * span->step;
      // C++ remainders keep the sign of u, so the length is added before the second remainder: u =
      // -1 with length 8 gives 7.
      const auto index = static_cast<std::uint64_t>(((u % len) + len) % len);
      const std::uint32_t left = span->count - 1 - k;
      // The first and last cells are usually crossed in part, so blocks are limited to the cells
      // between. left leaves out the last cell, because it equals the number of cells from this
      // one up to the one before it.
      if (first_attempt && k != 0 && left >= 8 && slot.reader != nullptr) {
        std::optional<dsp::moment_tree::Block> block;
        if (span->step > 0) {
          // A block may not run past the end of the table, so the room also stops at the wrap.
          const std::uint64_t room = n - index < left ? n - index : left;
          block = dsp::moment_tree::descend(slot.reader->tree, index, room);
        } else {
          // Going down, the block must end at this cell. Its size is the largest power of two that
          // divides h and fits the limit: index 47 and left 20 give h = 48, q = 4 and the block of
          // cells 32 to 47. Sizes below 8 are not tried.
          const std::uint64_t h = index + 1;
          const std::uint64_t limit = h < left ? h : left;
          const int q0 = std::countr_zero(h);
          const int q1 = std::bit_width(limit) - 1;
          const int q = q0 < q1 ? q0 : q1;
          if (q > 2) {
            const std::uint64_t size = std::uint64_t{1} << q;
            block = dsp::moment_tree::descend(slot.reader->tree, h - size, size);
          }
        }
        if (block) {
          const auto length = static_cast<std::int64_t>(block->span);
          if (!work::bump(work.reader_cell_boundaries)) return ReadStop::Failed;
          // The far edge in the direction of travel: from u = 47 down over 16 cells it is 32.
          const std::int64_t boundary = span->step > 0 ? u + length : u + 1 - length;
          const auto s_end = crossing(static_cast<double>(boundary), c, d);
          if (!s_end) return ReadStop::Declined;
          // Charged before the evaluation, so integrate sees that a block was tried even when it
          // yields no moments.
          if (!work::bump(work.reader_moment_blocks)) return ReadStop::Failed;
          const auto m = dsp::moment_tree::evaluate_moments(*block->node, s_start, *s_end, span->step < 0);
          if (m) {
            if (!work::add(work.reader_moment_cells, block->span)) return ReadStop::Failed;
            if (!accumulate(moments, slot.weight, to_array(*m), use_avx2)) return ReadStop::Declined;
            s_start = *s_end;
            k += static_cast<std::uint32_t>(block->span);
            continue;
          }
          // A refused block leaves s_start and k as they were, so this cell is read on its own
          // below and the next cell may try a block again.
          if (!work::bump(work.reader_moment_fallbacks)) return ReadStop::Failed;
        }
      }
      // The last cell ends at exactly 1, so the pieces close the slice without a computed
      // crossing.
      Interval s_end{1.0, 1.0};
      if (left != 0) {
        if (!work::bump(work.reader_cell_boundaries)) return ReadStop::Failed;
        // The edge being left is the upper one when ascending and the lower one when descending.
        const auto e = crossing(static_cast<double>(u + (span->step > 0 ? 1 : 0)), c, d);
        if (!e) return ReadStop::Declined;
        s_end = *e;
      }
      const auto u0 = affine_reader::local_coordinate(c, d, s_start, static_cast<double>(u));
      const auto u1 = affine_reader::local_coordinate(c, d, s_end, static_cast<double>(u));
      if (!u0 || !u1) return ReadStop::Declined;
      if (!work::bump(work.reader_cell_pieces)) return ReadStop::Failed;
      const dsp::affine_moments::Cell cell{slot.slice->cells[index]};
      std::optional<dsp::BernsteinMoments> m;
      if (first_attempt && slot.reader != nullptr && !slot.reader->cell_table.empty()) {
        m = dsp::affine_moments::evaluate_cells(cell, slot.reader->cell_table[index], *u0, *u1, s_start, s_end,
                                                use_avx2);
      }
      // Used when there is no prepared table, when the fast evaluation gives no result, and
      // throughout a second reading.
      if (!m) m = dsp::affine_moments::evaluate_cell(rule.get(), cell, *u0, *u1, s_start, s_end, use_avx2);
      if (!m) return ReadStop::Declined;
      if (!accumulate(moments, slot.weight, to_array(*m), use_avx2)) return ReadStop::Declined;
      // Handing on the same enclosure makes the next piece start where this one ends, with no gap
      // or overlap.
      s_start = s_end;
      ++k;
    }
  }
  return ReadStop::Integrated;
}

// The first reading of slices begin..end - 1 when every active slot has a
// prepared cell table and crosses at most kBatchedCellRun cells a slice:
// read_moments's steps in its order, with the cell pieces of consecutive
// slices evaluated as one batch, and each slice finished as the per-slice
// loop finishes it. It stops at the first slice that would take any other
// path (a declined crossing or coordinate, a piece the fast evaluator
// refuses, a sum or a finish that fails); every slice before that one holds
// what the per-slice loop writes there. The work is counted, not added.
BatchedRead read_batched(BlockMoments& out, const std::array<ReaderSlot, 4>& slots, const CellSpan* spans,
                         const std::array<double, 32>& errors, std::uint64_t begin, std::uint64_t end, double accuracy,
                         bool use_avx2) noexcept {
  BatchedRead read;
  base::Scratch<dsp::affine_moments::CellPiece, kPieceBatch> pieces;
  base::Scratch<dsp::BernsteinMoments, kPieceBatch> results;
  base::Scratch<bool, kPieceBatch> given;
  base::Scratch<std::uint8_t, kPieceBatch> piece_slot;
  base::Scratch<std::size_t, 33> slice_end;  // pieces of pending slice j end at slice_end[j - pending]
  std::size_t count = 0;
  std::uint64_t pending = begin;  // the first slice gathered but not finished
  base::Scratch<dsp::packed::WeightedRow, 4 * kBatchedCellRun> rows;
  std::array<Interval, 8> enclosures;
  std::array<double, 8> centres;
  std::array<double, 8> radii;

  // Evaluates the gathered pieces and finishes slices pending..i - 1: each
  // slice's weighted sum and its widening at once, which gives the bits of
  // accumulate per piece and finish_slice (a sum that is not finite at the
  // end was not finite after some piece, and stays so).
  const auto finish_pending = [&](std::uint64_t i) noexcept {
    // One call evaluates pieces from several slices and slots. given marks the ones with a result;
    // a piece without one stops the batch at its slice.
    dsp::affine_moments::evaluate_cells(std::span(pieces.items, count), std::span(results.items, count),
                                        std::span(given.items, count), use_avx2);
    // p is not reset between slices, since the pieces lie in slice order and each slice takes
    // those up to its slice_end.
    std::size_t p = 0;
    for (std::uint64_t j = pending; j < i; ++j) {
      std::size_t terms = 0;
      for (const std::size_t last = slice_end.items[j - pending]; p < last; ++p) {
        if (!given.items[p]) return false;
        rows.items[terms++] = {slots[piece_slot.items[p]].weight, results.items[p].entries.data()};
      }
      const double error = errors[j];
      if (!finite(error) || !(error >= 0.0)) return false;
      if (!dsp::packed::weighted_rows_widen(use_avx2, std::span(rows.items, terms), {-error, error}, enclosures,
                                            centres, radii))
        return false;
      if (!accept_slice(out.slices[j], enclosures, centres, radii, accuracy)) return false;
    }
    count = 0;
    pending = i;
    return true;
  };

  for (std::uint64_t i = begin; i < end; ++i) {
    std::size_t need = 0;
    for (std::size_t c = 0; c < slots.size(); ++c) {
      if (slots[c].slice && !slots[c].weight.is_exact_zero()) need += spans[4 * i + c].count;
    }
    // A slice's pieces are kept in one batch. Four slots of at most 9 cells need 36 places, so any
    // slice fits once the batch is empty.
    if (count + need > kPieceBatch && !finish_pending(i)) return read;
    for (std::size_t slot_index = 0; slot_index < slots.size(); ++slot_index) {
      const ReaderSlot& slot = slots[slot_index];
      if (!slot.slice || slot.weight.is_exact_zero()) continue;
      const CellSpan& span = spans[4 * i + slot_index];
      const double c = span.position;
      const double d = span.advance;
      // For a power of two the mask gives the same index as the two remainders in read_moments: -1
      // & 7 is 7.
      const std::uint64_t wrap = slot.slice->count - 1;  // the count is a power of two (cell_span)
      Interval s_start = Interval::zero();
      for (std::uint32_t k = 0; k < span.count; ++k) {
        const std::int64_t u = span.first + static_cast<std::int64_t>(k) * span.step;
        const std::uint64_t index = static_cast<std::uint64_t>(u) & wrap;
        Interval s_end{1.0, 1.0};
        if (k + 1 != span.count) {
          // Counted before the crossing is tested, as read_moments does, so a completed batch
          // charges what the per-slice loop would.
          ++read.boundaries;
          const auto e = crossing(static_cast<double>(u + (span.step > 0 ? 1 : 0)), c, d);
          if (!e) return read;
          s_end = *e;
        }
        const auto u0 = affine_reader::local_coordinate(c, d, s_start, static_cast<double>(u));
        const auto u1 = affine_reader::local_coordinate(c, d, s_end, static_cast<double>(u));
        if (!u0 || !u1) return read;
        ++read.pieces;
        // The table entry can be used without a test because integrate comes here only when each
        // active slot has a table at least as long as its slice.
        pieces.items[count] = {*u0, *u1, s_start, s_end, slot.reader->cell_table[index],
                               slot.slice->cells[index].data()};
        piece_slot.items[count] = static_cast<std::uint8_t>(slot_index);
        ++count;
        s_start = s_end;
      }
    }
    // When the batch was just flushed, pending equals i, so the ends start again at index 0.
    slice_end.items[i - pending] = count;
  }
  // The pieces still gathered belong to the last slices, and the reading counts as finished only
  // if these pass too.
  read.finished = finish_pending(end);
  return read;
}

}  // namespace

// Reads one slice outside a block, finding its cells from the phase. The moments are summed
// straight into the result, so on a decline or failure the whole result is replaced and no partial
// sum reaches the caller.
ReadResult read_slice(dsp::affine_moments::RuleCell& rule, const std::array<ReaderSlot, 4>& slots,
                      const SlicePhase& phase, std::uint64_t slice, bool use_avx2, PhaseMixtureWork& work,
                      bool first_attempt) noexcept {
  ReadResult result;
  const ReadStop stop = read_moments(result.moments, rule, slots, phase, nullptr, use_avx2, work, first_attempt);
  if (stop == ReadStop::Declined) {
    result = read_declined();
  } else if (stop == ReadStop::Failed) {
    result = read_failed(slice, work);
  } else {
    result.outcome = AffineOutcome::Integrated;
  }
  return result;
}

}  // namespace moment_reader
}  // namespace synth
