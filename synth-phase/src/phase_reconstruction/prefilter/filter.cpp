/*
 * Advances a moment source by one step, from a control update to one output value with its
 * enclosure. run_step pushes the controls into a copied history, integrates 32 slices into eight
 * moments each, filters those into 32 samples and 32 intervals, aligns them if the source has an
 * alignment history, and runs the decimating cascade. process_step gives it copies of the cascade
 * states and leaves the source untouched. render_step runs the cascade on the live states, undoes
 * it on failure, and commits the rest only after success.
 */
#include "synth/phase_reconstruction/prefilter/filter.hpp"

#include <span>

// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "base/scratch.hpp"
#include "dsp/enclosure/packed.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator.hpp"
#include "enclosure.hpp"

namespace synth {

using dsp::Interval;

namespace {

void check_index(std::uint64_t index) noexcept {
  // Ring accesses are reduced modulo 8, so an index out of range would otherwise go unnoticed.
  if (index >= 8) base::invariant_failure_abort("moment prefilter: history rotation index out of range");
}

// Node k takes history record k; the phase is unwrapped from record 9's.
ControlTrajectory trajectory_of(const ControlHistory& history, double advance) noexcept {
  ControlTrajectory t{};
  const auto& r = history.records;
  bool uniform = true;
  for (std::size_t k = 0; k < kTrajectoryNodes; ++k) {
    t.nodes[k][1] = r[k].phase_modulation;
    t.nodes[k][2] = r[k].amplitude;
    t.nodes[k][3] = r[k].position;
    t.nodes[k][4] = r[k].frequency;
    // Exact equality on purpose of the flag: a single increment that differs in the last bit, or
    // is NaN, clears it.
    uniform = uniform && r[k].increment == advance;
  }
  t.nodes[9][0] = r[9].phase;
  // An increment leads from its own node to the next, so the walk back subtracts r[k] and the walk
  // forward adds it. With phase 0.5 at node 9 and increments of 0.125, node 8 is 0.375 and node 10
  // is 0.625. Nothing is wrapped.
  for (std::size_t k = 9; k-- > 0;) t.nodes[k][0] = t.nodes[k + 1][0] - r[k].increment;
  for (std::size_t k = 9; k < 19; ++k) t.nodes[k + 1][0] = t.nodes[k][0] + r[k].increment;
  t.uniform_advance = uniform ? 1 : 0;
  t.advance = advance;
  return t;
}

MomentSourceError bounds_error(MomentBoundFailure::Kind kind, const PhaseMixtureWork& work) noexcept {
  return {MomentSourceError::Bounds{MomentBoundFailure{kind}, work}};
}

}  // namespace

namespace {

// Moment j of slices -7..31 in one run each: the history's seven newest rows
// (the previous step's slices 25..31), then this step's 32; every tap of the
// prefilter then reads its 32 inputs contiguously.
template <class T>
using SliceRuns = std::array<std::array<T, 39>, 8>;

// The member pointer selects centres or enclosures, so point and interval filters share one
// layout: runs[j][7 + n] is moment j of slice n.
template <class T>
void slice_runs(SliceRuns<T>& runs, const std::array<std::array<T, 8>, 8>& rows, std::uint64_t index,
                const BlockMoments& block, std::array<T, 8> SliceMoments::*moments) noexcept {
  for (std::uint64_t t = 0; t < 7; ++t) {
    // index marks the oldest row, which no tap reaches and which is skipped. For index 3 the rows
    // are taken in the order 4, 5, 6, 7, 0, 1, 2.
    const auto& row = rows[(index + 1 + t) % 8];
    for (std::size_t j = 0; j < 8; ++j) runs[j][t] = row[j];
  }
  for (std::size_t n = 0; n < 32; ++n) {
    const auto& m = block.slices[n].*moments;
    for (std::size_t j = 0; j < 8; ++j) runs[j][7 + n] = m[j];
  }
}

using PointRuns = SliceRuns<double>;

// y_n = sum over r then j of tap[r][j] * moment j of slice n - r, in that order.
void point_sums_scalar(std::array<double, 32>& y, const PointRuns& runs, const PrefilterKernel& kernel) noexcept {
  for (std::size_t n = 0; n < 32; ++n) {
    double acc = 0.0;
    // The position n + 7 - r runs from 0 (slice 0, tap 7) to 38 (slice 31, tap 0), exactly the 39
    // entries of a run.
    for (std::size_t r = 0; r < 8; ++r)
      for (std::size_t j = 0; j < 8; ++j) acc = acc + kernel.point_taps[r][j] * runs[j][n + 7 - r];
    y[n] = acc;
  }
}

// The same sums, four slices to a vector; every lane adds in the scalar order.
__attribute__((target("avx"))) void point_sums_avx(std::array<double, 32>& y, const PointRuns& runs,
                                                   const PrefilterKernel& kernel) noexcept {
  for (std::size_t n = 0; n < 32; n += 8) {
    __m256d a = _mm256_setzero_pd();
    __m256d b = a;
    for (std::size_t r = 0; r < 8; ++r) {
      for (std::size_t j = 0; j < 8; ++j) {
        const __m256d tap = _mm256_set1_pd(kernel.point_taps[r][j]);
        // Two vectors cover slices n to n + 7. The furthest read, at n = 24 and r = 0, ends on
        // entry 38, the last one.
        const double* x = runs[j].data() + n + 7 - r;
        a = _mm256_add_pd(a, _mm256_mul_pd(tap, _mm256_loadu_pd(x)));
        b = _mm256_add_pd(b, _mm256_mul_pd(tap, _mm256_loadu_pd(x + 4)));
      }
    }
    _mm256_storeu_pd(y.data() + n, a);
    _mm256_storeu_pd(y.data() + n + 4, b);
  }
}

}  // namespace

// On a sample that is not finite it returns that slice's number and leaves out and history as they
// were; both are written only after all 32 samples pass.
std::expected<void, std::uint64_t> MomentPrefilter::point_samples(std::array<double, 32>& out, PointHistory& history,
                                                                  const BlockMoments& block,
                                                                  const PrefilterKernel& kernel) noexcept {
  check_index(history.index);
  PointRuns runs;
  slice_runs(runs, history.rows, history.index, block, &SliceMoments::centres);
  std::array<double, 32> y;
  if (kernel.avx2) {
    point_sums_avx(y, runs, kernel);
  } else {
    point_sums_scalar(y, runs, kernel);
  }
  for (std::uint64_t n = 0; n < 32; ++n)
    if (!finite(y[n])) return std::unexpected(n);
  // From here on nothing can fail. The ring takes slices 24 to 31, with slice 24 going into the
  // row at index as the new oldest.
  out = y;
  // 32 slices turn the ring four times: the oldest row stays where it was.
  for (std::uint64_t k = 0; k < 8; ++k) history.rows[(history.index + k) % 8] = block.slices[24 + k].centres;
  return {};
}

// The interval counterpart of point_samples. It does not change the history it reads; the new ring
// goes into out.next for the caller to commit. On failure out may be partly written.
std::expected<void, std::uint64_t> MomentPrefilter::frame_bounds(FrameBounds& out, const BoundHistory& history,
                                                                 const BlockMoments& block,
                                                                 const PrefilterKernel& kernel) noexcept {
  check_index(history.index);
  // The sums below accumulate into bounds, so they have to start from zero.
  out.bounds.fill(Interval::zero());
  // Both are written in full before they are read.
  base::Scratch<SliceRuns<Interval>, 1> runs;
  slice_runs(runs.items[0], history.rows, history.index, block, &SliceMoments::enclosures);
  base::Scratch<dsp::packed::ScaledRun, 64> terms;
  std::size_t count = 0;
  for (std::uint64_t r = 0; r < 8; ++r) {
    for (std::size_t j = 0; j < 8; ++j) {
      const Interval tap = kernel.interval_taps[r][j];
      // At most 64 taps remain, which is the capacity of terms.
      if (tap.is_exact_zero()) continue;
      // Starting at 7 - r lines entry n up with slice n - r: for r = 2 the run begins at entry 5,
      // which is slice -2.
      terms.items[count++] = {tap, std::span<const Interval>(runs.items[0][j].data() + 7 - r, 32)};
    }
  }
  dsp::packed::accumulate_runs(kernel.avx2, std::span(terms.items, count), out.bounds);
  for (std::uint64_t n = 0; n < 32; ++n) {
    // Checked in addition to the sums, because zero taps were left out above and a moment that is
    // not finite need not reach any sum.
    for (const Interval& e : block.slices[n].enclosures)
      if (!e.is_finite()) return std::unexpected(n);
    if (!out.bounds[n].is_finite()) return std::unexpected(n);
  }
  out.next.index = history.index;
  for (std::uint64_t k = 0; k < 8; ++k) out.next.rows[(history.index + k) % 8] = block.slices[24 + k].enclosures;
  return {};
}

namespace {

// The step with its return cascade on `decimator` and `decimator_bounds`,
// which the caller has either copied from the state or will undo on failure;
// every other state is only read.
std::expected<void, MomentSourceError> run_step(MomentStepOutcome& out, ReturnValue& cascade,
                                                HalfbandDecimator& decimator, DecimatorBounds& decimator_bounds,
                                                const MomentSourceState& state, const PhaseControl& controls,
                                                const MixtureLimits& limits,
                                                const WavetableRateBinding& plan) noexcept {
  // push works on these copies, so a step that fails later leaves the source's history and phase
  // alone.
  out.history = state.plan.history();
  out.phase = state.plan.phase();
  const double advance = out.history.push(out.phase, state.plan.rate(), controls);
  const ControlTrajectory trajectory = trajectory_of(out.history, advance);

  out.work = PhaseMixtureWork{};
  BlockMoments block;
  const auto integrated = mixture::integrate_block(block, limits, trajectory, plan, out.work);
  if (!integrated) return std::unexpected(MomentSourceError{MomentSourceError::Integration{integrated.error()}});
  const PhaseMixtureWork& work = out.work;

  const PrefilterKernel& kernel = *state.kernel;
  std::array<double, 32> samples{};
  // Copied first because point_samples updates the ring in place.
  out.points = state.points;
  if (auto p = MomentPrefilter::point_samples(samples, out.points, block, kernel); !p)
    return std::unexpected(MomentSourceError{MomentSourceError::Prefilter{p.error(), work}});

  FrameBounds frame;
  if (auto b = MomentPrefilter::frame_bounds(frame, state.bounds, block, kernel); !b)
    return std::unexpected(bounds_error(MomentBoundFailure::Prefilter{b.error()}, work));
  out.bounds = frame.next;

  const std::array<double, 32>* dense_samples = &samples;
  const std::array<Interval, 32>* dense_bounds = &frame.bounds;
  // Declared outside the branch, since the pointers above may be set to its members and are read
  // after the branch ends.
  AlignedDense aligned;
  out.alignment = state.alignment;
  if (state.alignment) {
    auto a = DenseAlignmentHistory::align(*state.alignment, samples, frame.bounds);
    if (!a) {
      const PhaseReturnFailure f{PhaseReturnStage::Input, a.error().index};
      // Kind 0 becomes a Return error and any other kind a bounds error; the cascade's failures
      // below are sorted the same way.
      if (a.error().kind == 0) return std::unexpected(MomentSourceError{MomentSourceError::Return{f, work}});
      return std::unexpected(bounds_error(MomentBoundFailure::Return{f}, work));
    }
    aligned = *a;
    out.alignment = aligned.next;
    dense_samples = &aligned.samples;
    dense_bounds = &aligned.bounds;
  }

  const auto r = moment_return::run(decimator, decimator_bounds, state.plan.decimator().tables()->decimator,
                                    *dense_samples, *dense_bounds);
  if (!r) {
    if (r.error().kind == 0) return std::unexpected(MomentSourceError{MomentSourceError::Return{r.error().failure, work}});
    return std::unexpected(bounds_error(MomentBoundFailure::Return{r.error().failure}, work));
  }
  cascade = *r;

  const double v = r->value;
  const double a = r->lower;
  const double b = r->upper;
  if (!finite(v) || !finite(a) || !finite(b)) return std::unexpected(bounds_error(MomentBoundFailure::Output{}, work));
  // The radius is the greatest distance from v to a point of [a, b]. For v = 1 and [0.5, 1.25] the
  // difference is [-0.25, 0.5], giving 0.5. When all three agree it is set to 0 without any
  // arithmetic.
  const double radius =
      (v == a && v == b) ? 0.0 : Interval::magnitude(Interval::sub(Interval::point(v), Interval{a, b}));
  if (!finite(radius)) return std::unexpected(bounds_error(MomentBoundFailure::Output{}, work));
  // The value may lie outside its enclosure, so the third member stretches the interval to include
  // it: v = 2 with [0, 1] gives [0, 2].
  out.output = {v, {a, b}, {v < a ? v : a, v > b ? v : b}, radius};
  return {};
}

}  // namespace

// Works on copies of both cascade states held in out, so state is unchanged whatever happens.
// After a failure out is partly filled and must not be committed.
std::expected<void, MomentSourceError> MomentPrefilter::process_step(MomentStepResult& out,
                                                                     const MomentSourceState& state,
                                                                     const PhaseControl& controls,
                                                                     const MixtureLimits& limits,
                                                                     const WavetableRateBinding& plan) noexcept {
  out.cascade.decimator = state.plan.decimator().state();
  out.cascade.bounds = state.decimator_bounds;
  return run_step(out, out.cascade, out.cascade.decimator, out.cascade.bounds, state, controls, limits, plan);
}

namespace moment_source {

// The arithmetic and rate checks come before any state is touched, and each failure is also
// counted in tally. On success the live cascade has already advanced; the other states are then
// copied over from the result.
std::expected<MomentOutput, MomentSourceError> render_step(MomentSourceState& state, const PhaseControl& controls,
                                                           RenderWorkCounters& tally) noexcept {
  const double expected_rate = 32.0 * static_cast<double>(state.plan.rate());
  const double actual_rate = state.wavetable != nullptr ? state.wavetable->rate : 0.0;
  // The table must run at 32 times the source rate, so 48000 needs 1536000. A missing table counts
  // as rate 0, and the negated comparison also refuses NaN.
  if (!(actual_rate == expected_rate)) {
    const MomentSourceError e{MomentSourceError::LookupRateMismatch{expected_rate, actual_rate}};
    tally.add_failed_block(e);
    return std::unexpected(e);
  }
  // Interval ends depend on the processor's rounding mode, so the step refuses to run under
  // changed floating-point settings.
  if (!base::fp_control_state_is_default()) {
    const MomentSourceError e{MomentSourceError::UnsupportedArithmetic{}};
    tally.add_failed_block(e);
    return std::unexpected(e);
  }
  // The cascade runs on the live states; the slots it may overwrite are
  // saved first, so a failed step puts them back and commits nothing.
  HalfbandDecimator& decimator = MomentSourceAccess::decimator(state.plan);
  CascadeUndo decimator_undo;
  CascadeBoundsUndo bounds_undo;
  decimator.save_step(decimator_undo);
  state.decimator_bounds.save_step(bounds_undo);
  MomentStepOutcome result;
  ReturnValue cascade;
  const auto done =
      run_step(result, cascade, decimator, state.decimator_bounds, state, controls, state.limits, *state.wavetable);
  // Both cascade states are put back together, since samples and bounds must describe the same
  // step.
  if (!done) {
    decimator.undo(decimator_undo);
    state.decimator_bounds.undo(bounds_undo);
    tally.add_failed_block(done.error());
    return std::unexpected(done.error());
  }
  MomentSourceAccess::history(state.plan) = result.history;
  MomentSourceAccess::phase(state.plan) = result.phase;
  state.points = result.points;
  state.bounds = result.bounds;
  // A source without an alignment history stays without one.
  if (state.alignment) state.alignment = result.alignment;
  tally.add_phase_mixture_work(result.work);
  return result.output;
}

}  // namespace moment_source
}  // namespace synth
