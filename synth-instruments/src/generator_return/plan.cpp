/*
 * Brings oversampled generator output back to the base rate with FIR filters whose coefficients
 * sit in a plan and whose histories sit in a separate state. Fourfold input passes through a
 * halfband stage and then the return filter, twofold input takes only the latter, and base-rate
 * input passes straight through. The plan is only read while processing, whereas the state changes
 * and has to be kept from one call to the next.
 */
#include "synth/generator_return/plan.hpp"

#include <vector>

#include "base/invariant.hpp"
#include "fx/oversample/engine.hpp"

namespace synth {

std::array<double, 24> GeneratorReturnPlan::widen_halfband(std::span<const float, 24> taps) noexcept {
  std::array<double, 24> wide{};
  for (std::size_t k = 0; k < wide.size(); ++k) wide[k] = static_cast<double>(taps[k]);
  return wide;
}

GeneratorReturnPlan GeneratorReturnPlan::from_designs(std::span<const float, 24> halfband,
                                                      std::span<const float> return_design) {
  GeneratorReturnPlan plan;
  plan.halfband_taps = widen_halfband(halfband);
  // A design of another length is refused before any tap is copied, so the loop below never reads
  // past its end.
  if (return_design.size() != plan.return_taps.size()) base::invariant_failure("complete stored host return");
  for (std::size_t k = 0; k < plan.return_taps.size(); ++k) plan.return_taps[k] = static_cast<double>(return_design[k]);
  return plan;
}

GeneratorReturnPlan GeneratorReturnPlan::prepare() {
  // The designs never change: they are made once per process (the 79-tap
  // design needs a scratch block) and copied for each instrument, so that
  // preparing an instrument allocates only what it keeps.
  static const GeneratorReturnPlan designed = [] {
    std::array<float, 24> halfband{};
    fx::oversample::halfband_taps(std::span<float, 24>(halfband));
    const std::vector<float> design = fx::oversample::kaiser_fir_79();
    return from_designs(halfband, design);
  }();
  // Returns a copy, so changing one instrument's plan leaves the shared design untouched.
  return designed;
}

// Takes two samples, older first, and returns one, halving the rate.
double GeneratorReturn::halfband_step(GeneratorReturnState& state, const GeneratorReturnPlan& plan, double x_older,
                                      double x_newer) noexcept {
  auto& h = state.halfband_history;
  const std::uint64_t q = state.halfband_position;
  h[(q + 1) & 63] = x_older;
  h[(q + 2) & 63] = x_newer;
  const std::uint64_t n = (q + 2) & 63;
  state.halfband_position = n;
  double z = plan.halfband_taps[0] * h[n];
  // The centre tap, 23 samples back, is fixed at 0.5 and not stored. The stored taps fall on even
  // delays from 0 to 46, so a ring of 64 suffices. Masking handles unsigned wrap: (1 - 23) & 63 is
  // 42.
  z += 0.5 * h[(n - 23) & 63];
  for (std::uint64_t k = 1; k < 24; ++k) z += plan.halfband_taps[k] * h[(n - 2 * k) & 63];
  return z;
}

namespace {

double return_pair(GeneratorReturnState& state, const GeneratorReturnPlan& plan, double older, double newer) noexcept {
  auto& history = state.return_history;
  const std::uint64_t p = state.return_position;
  history[(p + 1) & 127] = older;
  history[(p + 2) & 127] = newer;
  const std::uint64_t newest = (p + 2) & 127;
  state.return_position = newest;
  // Negative zero is the true neutral start for a sum, as it preserves the sign of a zero result;
  // 0.0 would turn -0.0 into 0.0.
  double y = -0.0;
  for (std::uint64_t k = 0; k < 79; ++k) y += plan.return_taps[k] * history[(newest - k) & 127];
  return y;
}

}  // namespace

double GeneratorReturn::process(GeneratorReturnState& state, const GeneratorReturnPlan& plan, std::uint8_t mode,
                                std::span<const double> input) noexcept {
  const std::size_t expected = mode == 0 ? 1 : mode == 1 ? 2 : 4;
  if (input.size() != expected) base::invariant_failure_abort("generator return input matches its oversampling mode");
  if (mode == 0) return input[0];
  if (mode == 1) return return_pair(state, plan, input[0], input[1]);
  // The pairs must be filtered in time order, since both steps advance the same history.
  const double a = halfband_step(state, plan, input[0], input[1]);
  const double b = halfband_step(state, plan, input[2], input[3]);
  return return_pair(state, plan, a, b);
}

}  // namespace synth
