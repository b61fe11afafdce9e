/*
 * Works out the parameter value a node should run with, and moves a value toward a target under a
 * slew limit. A value starts as authored, gains the depth times macro value of each route aimed at
 * its node and slot, and is clamped last by the domain from the node's catalogue. The patch's
 * mapping precision picks one of two summing routines. The slew step is separate and keeps its
 * state in arguments the caller holds.
 */
#include "synth/modular/control/control_law.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {
namespace {

// Orders by node first and slot second, so (2, 9) comes before (3, 0). The binary search in
// sum_binary64 needs each macro's routes sorted this way.
bool key_below(const CompiledMacroRoute& route, std::size_t node, std::size_t slot) noexcept {
  return route.node_index != node ? route.node_index < node : route.parameter_slot < slot;
}

// Scans all routes, so their order affects only rounding. Macro values and depths are narrowed to
// binary32, but multiplied and added in double.
double sum_binary32(const CompiledPatch& patch, double s, const MacroValues& macros, std::size_t node,
                    std::size_t slot) noexcept {
  for (const CompiledMacro& macro : patch.macros) {
    const double value = static_cast<double>(macros.get(macro.slot).as_f32());
    for (const CompiledMacroRoute& route : macro.routes) {
      if (route.node_index != node || route.parameter_slot != slot) continue;
      s += static_cast<double>(route.depth.as_f32()) * value;
    }
  }
  return s;
}

double sum_binary64(const CompiledPatch& patch, double authored, const MacroValues& macros, std::size_t node,
                    std::size_t slot) noexcept {
  DoubleDouble sum{authored, 0.0};
  for (const CompiledMacro& macro : patch.macros) {
    const double value = macros.get(macro.slot).value;
    // The two searches bracket the routes with an equal key, so duplicates all contribute. The 0
    // is a placeholder that the comparators ignore.
    const auto first = std::lower_bound(
        macro.routes.begin(), macro.routes.end(), 0,
        [&](const CompiledMacroRoute& route, int) { return key_below(route, node, slot); });
    const auto last = std::upper_bound(first, macro.routes.end(), 0, [&](int, const CompiledMacroRoute& route) {
      return route.node_index != node ? node < route.node_index : slot < route.parameter_slot;
    });
    for (auto route = first; route != last; ++route) {
      sum = DoubleDouble::accumulate_product(sum, value, route->depth.value);
    }
  }
  // Skipping a zero low part preserves a negative zero, which adding 0.0 would turn positive.
  return sum.lo == 0.0 ? sum.hi : sum.hi + sum.lo;
}

}  // namespace

// Both indices must be valid; a bad one aborts, as there is no error result to return.
ParameterValue control_law::effective_value(const CompiledPatch& patch, ParameterValue authored,
                                            const MacroValues& macros, float sample_rate, std::size_t node_index,
                                            std::size_t parameter_slot) noexcept {
  if (node_index >= patch.nodes.size()) base::invariant_failure_abort("control law node index within the patch");
  const auto catalogue = parameter_descriptors(patch.nodes[node_index].kind);
  if (parameter_slot >= catalogue.size()) {
    base::invariant_failure_abort("control law parameter slot within its catalogue");
  }
  const ParameterDomain& domain = catalogue[parameter_slot];
  if (patch.precision.mappings == ValuePrecision::Binary64) {
    const double sum = sum_binary64(patch, authored.value, macros, node_index, parameter_slot);
    // The result keeps the authored value's width, and narrowing waits until the whole sum is
    // done.
    const ParameterValue typed =
        authored.is_binary64() ? ParameterValue::binary64(sum) : ParameterValue::binary32(static_cast<float>(sum));
    return domain.clamp_checked(typed, sample_rate);
  }
  const double sum = sum_binary32(patch, authored.value, macros, node_index, parameter_slot);
  if (authored.is_binary64()) return domain.clamp_checked(ParameterValue::binary64(sum), sample_rate);
  return ParameterValue::binary32(domain.clamp_at_rate(static_cast<float>(sum), sample_rate));
}

MacroValues control_law::initial_macros(const CompiledPatch& patch) noexcept {
  MacroValues values(patch.precision.mappings);
  for (const CompiledMacro& macro : patch.macros) values.set(macro.slot, macro.initial);
  return values;
}

// The row picks both the column and the node, so columns must be in the patch's node order.
ParameterValue apply_at(std::span<const ParameterValueColumn> columns, std::size_t row, std::size_t slot,
                        const CompiledPatch& patch, const MacroValues& macros, float sample_rate) {
  if (row >= columns.size()) column_index_failure(row, columns.size());
  return control_law::effective_value(patch, columns[row].value_at(slot), macros, sample_rate, row, slot);
}

}  // namespace synth

namespace synth::control_law {

// In exponential mode the coefficient is the fraction of the distance to cover; otherwise it is
// the largest move per call. From 0 to 1 with 0.3, linear calls give about 0.3, 0.6 and 0.9, then
// exactly 1.
double clamp_range_f64(double coefficient, SlewMode mode, double current, double target,
                       double& compensation) noexcept {
  const double d = target - current;
  if (d == 0.0) return target;
  const double lo = base::fmin(current, target);
  const double hi = base::fmax(current, target);
  if (mode == SlewMode::Exponential) return base::fclamp(current + d * coefficient, lo, hi);
  if (coefficient == 0.0) return current;
  if (coefficient >= std::fabs(d)) {
    compensation = 0.0;
    return target;
  }
  // The rounding error of the previous step is taken off this one, so that many tiny steps do not
  // drift. The caller must pass the same compensation back each time.
  const double step = std::copysign(coefficient, d) - compensation;
  const double next = current + step;
  compensation = (next - current) - step;
  const double kept = base::fclamp(next, lo, hi);
  // After arrival or a clamp, the recorded error belongs to a move that was not kept, so it is
  // dropped.
  if (kept == target || kept != next) compensation = 0.0;
  return kept;
}

}  // namespace synth::control_law
