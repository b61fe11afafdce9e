/*
 * Integrates one block of 32 slices into a BlockMoments, trying a fast affine route first and a
 * slice-by-slice completion second. The control trajectory is validated, then turned into
 * polynomials, and both routes work from those polynomials. A refusal at either of these steps
 * becomes an InvalidTrajectory error, while a route that fails reports its own error. One
 * PhaseMixtureWork record runs through the whole call, so what a declined fast attempt counted is
 * still there when the completion starts.
 */
#include "synth/phase_reconstruction/integration/mixture/integrator.hpp"

#include "base/invariant.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/controls/validated/controls.hpp"
#include "synth/phase_reconstruction/integration/taylor/series.hpp"

namespace synth::mixture {

using dsp::Interval;

namespace {

// Carries an empty work record, so counts gathered before the refusal appear only in the caller's
// work argument.
PhaseMixtureIntegrationError refused() noexcept {
  return {PhaseMixtureFailure::InvalidTrajectory, 0, 0.0, 1.0, PhaseMixtureWork{}};
}

}  // namespace

std::expected<void, PhaseMixtureIntegrationError> integrate_block(BlockMoments& out, const MixtureLimits& limits,
                                                                  const ControlTrajectory& trajectory,
                                                                  const WavetableRateBinding& plan,
                                                                  PhaseMixtureWork& work) noexcept {
  // Counts start from zero on each call; whatever the caller left in work is discarded.
  work = PhaseMixtureWork{};
  const auto cardinal = CardinalTrajectory::validate(trajectory);
  if (!cardinal) return std::unexpected(refused());
  // Tested after the trajectory, so an invalid trajectory yields an error even when the plan is
  // unusable too. A plan without a first frame aborts instead, because the next line dereferences
  // that frame.
  if (!plan.wavetable || plan.wavetable->level_count() == 0 || plan.wavetable->level(0).frames.empty())
    base::invariant_failure_abort("mixture integrator: the plan's wavetable has no first frame");
  const FrameHarmonics& first = plan.wavetable->level(0).frames[0].harmonics;
  PhaseMixtureIntegrationError error{};
  switch (drive_block(out, error, *cardinal, first, plan, limits, trajectory, work)) {
    case DriveOutcome::Completed: return {};
    case DriveOutcome::Failed: return std::unexpected(error);
    // A refusal leaves error unset, so control drops to the fixed refused() value below.
    case DriveOutcome::Refused: break;
  }
  return std::unexpected(refused());
}

DriveOutcome drive_block(BlockMoments& out, PhaseMixtureIntegrationError& error, const CardinalTrajectory& cardinal,
                         const FrameHarmonics& first_frame, const WavetableRateBinding& plan,
                         const MixtureLimits& limits, const ControlTrajectory& trajectory,
                         PhaseMixtureWork& work) noexcept {
  const auto polynomial = PolynomialTrajectory::build(cardinal);
  if (!polynomial) return DriveOutcome::Refused;
  // The first test rejects negatives and NaN. The second rejects infinity, since inf - inf is NaN
  // and NaN differs from 0.0.
  for (double v : first_frame.bounds)
    if (!(v >= 0.0) || v - v != 0.0) return DriveOutcome::Refused;
  AffineCarrierContext context;
  context.plan = &plan;
  // The context borrows the local polynomial, the plan and the first frame by pointer, so it must
  // not outlive this call.
  context.trajectory = &*polynomial;
  context.first_frame = &first_frame;
  context.limits = limits;
  context.use_avx2 = limits.use_avx2;
  // Covers slices 0 to 32 in one attempt. Only Declined falls through to the completion; a Failed
  // outcome is final and is not retried there.
  const AffineStatus fast = affine_carrier::integrate(out, context, trajectory, 0, 32, work);
  switch (fast.outcome) {
    case AffineOutcome::Failed: error = fast.error; return DriveOutcome::Failed;
    case AffineOutcome::Integrated: return DriveOutcome::Completed;
    case AffineOutcome::Declined: break;
  }
  const auto done = complete_block(out, context, trajectory, work);
  if (done) return DriveOutcome::Completed;
  error = done.error();
  return DriveOutcome::Failed;
}

// Builds the controls for the slower route from the context that the affine attempt has already
// used. The controls point into the polynomial, the product tables and the rows slot, the last two
// being locals here, so complete_intervals has to finish with them before this returns.
std::expected<void, PhaseMixtureIntegrationError> complete_block(BlockMoments& out, AffineCarrierContext& context,
                                                                 const ControlTrajectory& trajectory,
                                                                 PhaseMixtureWork& work) noexcept {
  std::array<ChannelProducts, 4> tables{};
  const PolynomialTrajectory& poly = *context.trajectory;
  validated_controls::seed_products(tables, poly, context.amplitude_cells);
  SharedRowsSlot rows;
  IntegrationControls controls;
  for (std::size_t j = 0; j < 4; ++j)
    controls.channels[j] = {poly.polynomials[j].coefficients.data(), &tables[j], poly.polynomials[j].degree};
  controls.tolerances = poly.tolerances;
  controls.rows_slot = &rows;
  controls.packed = IntegrationControls::usable_packed_flag(context.use_avx2);
  CompletionContext completion_context{context.plan, &controls, context.limits};
  return complete_intervals(out, completion_context, trajectory, work);
}

std::expected<void, PhaseMixtureIntegrationError> complete_intervals(BlockMoments& out,
                                                                     const CompletionContext& context,
                                                                     const ControlTrajectory& trajectory,
                                                                     PhaseMixtureWork& work) noexcept {
  MixtureWorkspace workspace;
  // Slice 16 at offset 0 is block time 16 / 32 = 0.5, the middle of the block. If no value can be
  // had there, the workspace starts with a default interval and a false flag.
  const auto anchor = context.controls->leading_values_at(16, 0.0, 0.0, 1.0);
  workspace.begin_step(anchor.has_value(), anchor ? Interval::point((*anchor)[0].lower) : Interval{});
  // Read before the loop adds to work, so it spreads only the panels already counted by the affine
  // attempt. With 64 counted, each slice is credited 2 on top of its own.
  const std::uint32_t share = work.candidate_panels / 32;
  BlockMoments block;
  for (std::uint64_t i = 0; i < 32; ++i) {
    auto slice = completion::integrate_slice(context, trajectory, i, work, workspace);
    if (!slice) return std::unexpected(slice.error());
    block.slices[i] = *slice;
    block.slices[i].candidate_panels += share;
  }
  block.candidate_panels = work.candidate_panels;
  // Written once all 32 slices have succeeded, so a failing slice returns without this function
  // having stored a partial block.
  out = block;
  return {};
}

}  // namespace synth::mixture
