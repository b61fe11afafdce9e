/*
 * Produces phase-modulated sine samples in a float version and a double version. Each either
 * advances its own phase and evaluates a sine, or hands the sample to a reconstruction plan;
 * whether the plan pointer is set decides the path on later calls. Input 3 times control 4 is the
 * phase modulation, and control 3 is the output level. Construction fixes the path, so a
 * checkpoint can be copied only between states that took the same one.
 */
#include "synth/modular/nodes/sources/fm_operator.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "unreachable.hpp"

namespace synth {

namespace {

using base::kTwoPi;

[[noreturn]] void unreachable_now(const char* message) noexcept { base::invariant_failure_abort(message); }

}  // namespace

FmOperatorState FmOperatorNode::construct(PhaseSourceLaw law, double start_phase, float rate,
                                          const ReconstructionTablesRef* source) {
  FmOperatorState state;
  switch (law) {
    // Returning with block still null is what marks the point-sampled path for process and
    // restart.
    case PhaseSourceLaw::LegacyPoint: state.phase = unit_phase::wrap(start_phase); return state;
    case PhaseSourceLaw::Reconstructed20:
      if (source == nullptr) entered_unreachable("prepared reconstructed phase source plan");
      // The block carries a tuning cache beside the plan, and the cache in the state itself is
      // used only without a block.
      state.block = std::make_unique<FmPlanBlock>(FmPlanBlock{ReconstructedPhasePlan::prepare(rate, start_phase, *source), {}});
      return state;
    case PhaseSourceLaw::Moment20: break;
  }
  entered_unreachable("compiler restricts Moment20 to wavetables");
}

float FmOperatorNode::process(FmOperatorState& state, std::span<const float> inputs, std::span<const float> controls,
                              float rate) noexcept {
  // At 48000 Hz the limit is 21600 Hz in either direction.
  const float limit = 0.45f * rate;
  // Bound by reference so that the tuning law works on the cache kept in the state, not on a
  // temporary.
  TuningCache& cache = state.block ? state.block->tuning : state.tuning;
  // Negative frequencies run the phase backwards.
  const float f = base::fclamp(tuning_law::frequency_input(cache, inputs, controls), -limit, limit);
  const double pm = static_cast<double>(controls[4]) * static_cast<double>(inputs[3]);
  if (state.block) {
    // The initialiser begins with modulation and then frequency; the double version's wide call
    // takes them the other way round.
    return static_cast<float>(state.block->plan.render_sample({pm, f, controls[3], 0.0f}));
  }
  const double p = unit_phase::advance_scaled(state.phase, f, rate);
  // The phase p is in cycles and is scaled to radians, while pm is added as radians already. With
  // p 0 and pm of pi/2 the sine is 1. It is narrowed to float before the level multiplies it.
  return static_cast<float>(std::sin(pm + kTwoPi * p)) * controls[3];
}

void FmOperatorNode::restart(FmOperatorState& state, double start_phase) noexcept {
  // Only the phase is moved; the tuning cache survives a restart.
  if (state.block) {
    state.block->plan.reset_phase(start_phase);
  } else {
    state.phase = unit_phase::wrap(start_phase);
  }
}

void FmOperatorNode::copy_from_checkpoint(FmOperatorState& state, const FmOperatorState& twin) noexcept {
  // Needed before the branches, which test only this state's block and then dereference the
  // twin's.
  if (state.reconstructed() != twin.reconstructed()) {
    unreachable_now("internal error: entered unreachable code: checkpoint construction source law");
  }
  if (state.block) {
    state.block->plan.copy_from_checkpoint(twin.block->plan);
    state.block->tuning = twin.block->tuning;
  } else {
    state.phase = twin.phase;
    state.tuning = twin.tuning;
  }
}

NativeFmState NativeFmNode::construct(float rate, double start_phase, PhaseSourceLaw law,
                                      const ReconstructionTablesRef* source) {
  NativeFmState state;
  // Kept in the state because process takes no rate argument.
  state.rate = rate;
  // A non-finite start phase becomes 0 before either law sees it.
  const double start = std::isfinite(start_phase) ? start_phase : 0.0;
  switch (law) {
    case PhaseSourceLaw::LegacyPoint: state.phase = unit_phase::wrap(start); return state;
    case PhaseSourceLaw::Reconstructed20:
      if (source == nullptr) entered_unreachable("prepared native FM reconstruction plan");
      state.plan = std::make_unique<ReconstructedPhasePlan>(ReconstructedPhasePlan::prepare(rate, start, *source));
      return state;
    case PhaseSourceLaw::Moment20: break;
  }
  entered_unreachable("native FM does not grant Moment20");
}

namespace {

template <class Controls>
double native_sample(NativeFmState& state, std::span<const double> inputs, std::span<const Controls> controls,
                     double f) noexcept {
  // A frequency that overflowed plays A4 rather than silence.
  if (!std::isfinite(f)) f = 440.0;
  // The non-finite test above has to come first, since this clamp would turn an infinite frequency
  // into the limit.
  const double limit = 0.45 * static_cast<double>(state.rate);
  f = base::fclamp(f, -limit, limit);
  const double pm = inputs[3] * static_cast<double>(controls[4]);
  const double level = static_cast<double>(controls[3]);
  if (state.plan) return state.plan->render_sample_wide({f, pm, level, 0.0});
  const double p = unit_phase::advance_scaled(state.phase, f, state.rate);
  // Unlike the float version, sine and level are multiplied in double with no narrowing.
  return level * std::sin(kTwoPi * p + pm);
}

}  // namespace

double NativeFmNode::process(NativeFmState& state, std::span<const double> inputs,
                             std::span<const double> controls) noexcept {
  return native_sample(state, inputs, controls, tuning_law::frequency_input_wide(state.tuning, inputs, controls));
}

void NativeFmNode::restart(NativeFmState& state, double start_phase) noexcept {
  if (state.plan) {
    state.plan->reset_phase(start_phase);
  } else {
    state.phase = unit_phase::wrap(start_phase);
  }
}

void NativeFmNode::copy_from_checkpoint(NativeFmState& state, const NativeFmState& twin) noexcept {
  if (state.reconstructed() != twin.reconstructed()) {
    unreachable_now("internal error: entered unreachable code: checkpoint program binds native FM source law");
  }
  if (state.plan) {
    state.plan->copy_from_checkpoint(*twin.plan);
  } else {
    state.phase = twin.phase;
  }
  // Tuning and rate sit outside the plan under both laws here, so they are copied whichever branch
  // ran.
  state.tuning = twin.tuning;
  state.rate = twin.rate;
}

}  // namespace synth
