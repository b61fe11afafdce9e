/*
 * Creates, renders, rewinds and restores the state of a wavetable source. The state takes one of
 * two forms, fixed by construct: a bank with a running phase that is read point by point, or a
 * heap block holding a prepared moment source. Whether state.moment is set selects the path in the
 * methods that follow. process serves the point form alone, while process_checked serves both and
 * can return a failure cause instead of a sample.
 */
#include "synth/modular/nodes/sources/wavetable_node.hpp"

#include <cmath>
#include <string>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "unreachable.hpp"

namespace synth {

namespace {

using base::kTwoPi;

// The moment configuration: accuracy, boundary share, candidate, component
// and boundary-panel budgets, depth.
MixtureLimits moment_limits(bool use_avx2) noexcept { return {3.75e-7, 0.25, 16384, 81920, 64, 32, use_avx2}; }

}  // namespace

// start_phase matters to both laws, but bank is used by LegacyPoint alone, and rate and moment by
// Moment20 alone.
WavetableState WavetableNode::construct(std::shared_ptr<const WavetableBank> bank, double start_phase,
                                        PhaseSourceLaw law, float rate, const WavetableMomentResources& moment) {
  WavetableState state;
  switch (law) {
    case PhaseSourceLaw::LegacyPoint:
      if (bank == nullptr) entered_unreachable("prepared wavetable bank");
      state.bank = std::move(bank);
      state.phase = unit_phase::wrap(start_phase);
      return state;
    case PhaseSourceLaw::Moment20: {
      if (moment.reconstruction == nullptr) entered_unreachable("prepared source reconstruction");
      if (moment.prefilter == nullptr || *moment.prefilter == nullptr) entered_unreachable("prepared moment prefilter");
      if (moment.bank == nullptr) entered_unreachable("compiled moment bank");
      const MomentBankEntry& entry = *moment.bank;
      // The source is prepared from a raw pointer to the binding, while the block keeps its own
      // copy of the owning pointer. entry.failure is stored and not acted on here, so a failed
      // entry still constructs and process_checked then reports the failure on every call.
      state.moment = std::make_unique<WavetableMomentBlock>(WavetableMomentBlock{
          MomentSourceState::prepare(rate, start_phase, *moment.reconstruction, *moment.prefilter,
                                     moment_limits(moment.use_avx2), entry.binding.get(), true),
          entry.binding, entry.failure, {}});
      return state;
    }
    case PhaseSourceLaw::Reconstructed20: break;
  }
  entered_unreachable("compiler restricts Reconstructed20 to FM");
}

// The phase is advanced before the finiteness test, so a sample silenced by a bad modulation value
// does not hold the phase back.
float WavetableNode::point_sample(WavetableState& state, std::span<const float> inputs,
                                  std::span<const float> controls, float rate) noexcept {
  const float limit = 0.45f * rate;
  const float f = base::fclamp(tuning_law::frequency_input(state.tuning, inputs, controls), -limit, limit);
  const double p = unit_phase::advance_scaled(state.phase, f, rate);
  // input 3 times control 7 is a phase offset in radians, and dividing by 2π turns it into cycles:
  // a product of π shifts the read by half a cycle. The offset is not stored in state.phase.
  const double m = p + static_cast<double>(controls[7]) * static_cast<double>(inputs[3]) / kTwoPi;
  if (!std::isfinite(m) || !(rate > 0.0f) || !std::isfinite(rate)) return 0.0f;

  const WavetableBank& bank = *state.bank;
  const std::uint64_t levels = bank.level_count();
  const float g = std::fabs(f);
  std::uint64_t t = levels - 1;
  // Takes the first level whose highest harmonic stays under the limit, or the last level if none
  // does. At 48 kHz the limit is 21600 Hz, so at 440 Hz a level of 64 harmonics (28160 Hz) is
  // passed over and one of 32 (14080 Hz) is taken. The bank must have at least one level.
  for (std::uint64_t i = 0; i < levels; ++i) {
    if (limit >= bank.level(i).harmonic_limit * g) {
      t = i;
      break;
    }
  }
  const float v = controls[4] + inputs[4];
  float value = WavetableBank::read(bank.level(t).frames, m, v);
  if (t + 1 < levels) {
    // Crossfade toward the next level as the frequency nears this level's limit.
    const float b = bank.level(t).harmonic_limit;
    // c is where the previous level stops fitting, so the blend starts at 0 there and reaches 1 at
    // limit / b, which keeps level changes continuous. With limit 21600, b 32 and a previous limit
    // of 64, the blend runs from 337.5 to 675 Hz, and 440 Hz gives a weight of about 0.30. Level 0
    // has no predecessor and starts at half its upper end.
    const float c = t > 0 ? limit / bank.level(t - 1).harmonic_limit : 0.5f * limit / b;
    const float d = WavetableBank::read(bank.level(t + 1).frames, m, v);
    const float span = limit / b - c;
    const float weight = span > 0.0f ? base::fclamp((g - c) / span, 0.0f, 1.0f) : 0.0f;
    value = value + (d - value) * weight;
  }
  return value * controls[3];
}

float WavetableNode::process(WavetableState& state, std::span<const float> inputs, std::span<const float> controls,
                             float rate) noexcept {
  if (state.moment) base::invariant_failure_abort("internal error: entered unreachable code: Moment20 uses checked graph rendering");
  return point_sample(state, inputs, controls, rate);
}

std::expected<float, InstrumentRenderCause> WavetableNode::process_checked(WavetableState& state,
                                                                           std::span<const float> inputs,
                                                                           std::span<const float> controls,
                                                                           float rate,
                                                                           RenderWorkCounters& work) noexcept {
  if (!state.moment) return point_sample(state, inputs, controls, rate);
  WavetableMomentBlock& block = *state.moment;
  if (block.failure) return std::unexpected(InstrumentRenderCause{*block.failure});
  const float limit = 0.45f * rate;
  const float f = base::fclamp(tuning_law::frequency_input(block.tuning, inputs, controls), -limit, limit);
  // The phase offset is handed over undivided, in the unit of input 3 times control 7, whereas
  // point_sample divides by 2π itself.
  const PhaseControl control{static_cast<double>(inputs[3]) * static_cast<double>(controls[7]), f, controls[3],
                             controls[4] + inputs[4]};
  // The step checks the lookup rate and the floating-point control state
  // first and commits nothing unless it succeeds.
  const auto out = moment_source::render_step(block.source, control, work);
  if (!out) return std::unexpected(InstrumentRenderCause{out.error()});
  if (!std::isfinite(out->sample)) return std::unexpected(InstrumentRenderCause{InstrumentRenderCause::NonfiniteSample{}});
  return static_cast<float>(out->sample);
}

void WavetableNode::restart(WavetableState& state, double start_phase) noexcept {
  if (state.moment) {
    state.moment->source.reset_phase(start_phase);
  } else {
    state.phase = unit_phase::wrap(start_phase);
  }
}

// Copies only what changes while rendering. The live state keeps its own bank, or its own binding
// and failure, so both states must have been built for the same source.
void WavetableNode::copy_from_checkpoint(WavetableState& state, const WavetableState& twin) noexcept {
  if (state.moment_law() != twin.moment_law()) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint program binds source law");
  }
  if (!state.moment) {
    state.phase = twin.phase;
    state.tuning = twin.tuning;
    return;
  }
  MomentSourceState& live = state.moment->source;
  const MomentSourceState& from = twin.moment->source;
  // Both sides must agree here, because the alignment is later assigned through both optionals
  // without a further test of the twin's.
  if (live.alignment.has_value() != from.alignment.has_value()) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint alignment");
  }
  live.plan.copy_from_checkpoint(from.plan);
  live.points = from.points;
  live.bounds = from.bounds;
  live.decimator_bounds = from.decimator_bounds;
  if (live.alignment) *live.alignment = *from.alignment;
  state.moment->tuning = twin.moment->tuning;
}

}  // namespace synth
