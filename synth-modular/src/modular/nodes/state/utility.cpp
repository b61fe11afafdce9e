/*
 * Evaluates the utility nodes: voice signals, mixer, VCA, arithmetic, constant and stereo output.
 * process_as holds the expressions once for both float and double, and the public entry points
 * hand it two callables for the parts that differ, namely the voice frame outputs and the VCA. The
 * only state that changes while processing is the cached VCA curve, which set_curve must refresh
 * before shaped_gain reads it.
 */
#include "synth/modular/nodes/state/utility.hpp"

#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

// The VCA gain of control signal g under the state's curve, in binary64.
double shaped_gain(const UtilityState& state, double g) noexcept {
  // Zero, negative and NaN signals close the gain. Infinity also gives 0, not 1, because this test
  // comes before the one for g >= 1.
  if (!(g > 0.0) || !std::isfinite(g)) return 0.0;
  if (g >= 1.0) return 1.0;
  // Dividing by expm1(amount) makes the curve run from 0 at g = 0 to 1 at g = 1. With amount 4 and
  // g 0.5 this is 6.389 / 53.598, or about 0.119. set_curve keeps the divisor nonzero whenever the
  // amount is nonzero.
  if (state.curve_amount != 0.0f) return std::expm1(g * static_cast<double>(state.curve_amount)) / state.curve_factor;
  return g;
}

template <typename T>
T math_result(MathOperation op, T a, T b) noexcept {
  switch (op) {
    case MathOperation::Add: return a + b;
    case MathOperation::Subtract: return a - b;
    case MathOperation::Multiply: return a * b;
    // A NaN first operand yields b, so the result is NaN only if b is as well.
    case MathOperation::Minimum: return std::isnan(a) ? b : base::fmin(a, b);
    case MathOperation::Maximum: return std::isnan(a) ? b : base::fmax(a, b);
    case MathOperation::Absolute: return std::fabs(a);
    // The size of b is a symmetric bound and its sign is ignored: a = -3 with b = 2 or b = -2
    // gives -2.
    case MathOperation::Clamp: return base::fmin(std::fabs(b), base::fmax(-std::fabs(b), a));
  }
  // Reached only for a value outside the enumerators, which then acts as Add.
  return a + b;
}

// The families' expressions in the precision of the inputs; C is the
// controls' element type, widened where it is used.
template <typename T, typename C>
void process_as(UtilityState& state, std::span<const T> in, std::span<const C> c, std::span<T> out,
                auto&& performance, auto&& vca) noexcept {
  auto control = [&](std::size_t i) { return static_cast<T>(c[i]); };
  switch (state.kind) {
    case UtilityKind::Performance: performance(out); break;
    case UtilityKind::Mixer:
      // The parentheses fix the order of the additions; regrouping them could change the last bits
      // of the result.
      out[0] = ((in[0] * control(0) + in[1] * control(1)) + in[2] * control(2)) + in[3] * control(3);
      break;
    case UtilityKind::Vca: out[0] = vca(in, c); break;
    case UtilityKind::Math: out[0] = math_result(state.operation, in[0], in[1]) * control(0) + control(1); break;
    case UtilityKind::Constant: out[0] = control(0); break;
    case UtilityKind::Output:
      // The two squared pan factors add up to 2, so total power stays constant across the pan
      // range. Control 1 at 0 gives 1 on both sides, and at 1 gives 0 and about 1.414. It must lie
      // in -1 to 1, as the root is NaN beyond that.
      out[0] = (control(0) * in[0]) * std::sqrt(T(1) - control(1));
      out[1] = (control(0) * in[1]) * std::sqrt(T(1) + control(1));
      break;
  }
}

}  // namespace

std::optional<UtilityKind> utility_node::kind_of(NodeType type) noexcept {
  switch (type) {
    case NodeType::Performance: return UtilityKind::Performance;
    case NodeType::Mixer: return UtilityKind::Mixer;
    case NodeType::Vca: return UtilityKind::Vca;
    case NodeType::Math: return UtilityKind::Math;
    case NodeType::Constant: return UtilityKind::Constant;
    case NodeType::Output: return UtilityKind::Output;
    default: return std::nullopt;
  }
}

UtilityState utility_node::construct(NodeType type, MathOperation operation, std::span<const float> controls) noexcept {
  const auto kind = kind_of(type);
  if (!kind) base::invariant_failure_abort("internal error: entered unreachable code: construction bound an ordinary utility node");
  UtilityState state;
  state.kind = *kind;
  state.operation = operation;
  // Only a VCA reads controls here, and it needs at least three of them.
  if (state.kind == UtilityKind::Vca) set_curve(state, controls[2]);
  return state;
}

// Returns whether the curve changed. A non-finite k becomes 0, the linear gain, and others are
// clamped, so 12 is stored as 8. The bitwise comparison lets an unchanged amount skip the expm1
// call, which is why the VCA can call this for every sample.
bool utility_node::set_curve(UtilityState& state, float k) noexcept {
  const float amount = std::isfinite(k) ? base::fclamp(k, 0.0f, 8.0f) : 0.0f;
  if (std::bit_cast<std::uint32_t>(amount) == std::bit_cast<std::uint32_t>(state.curve_amount)) return false;
  state.curve_amount = amount;
  state.curve_factor = amount == 0.0f ? 0.0 : std::expm1(static_cast<double>(amount));
  return true;
}

void utility_node::process(UtilityState& state, std::span<const float> inputs, std::span<const float> controls,
                           const VoiceFrame& frame, std::span<float> outputs) noexcept {
  process_as<float, float>(
      state, inputs, controls, outputs,
      [&](std::span<float> out) {
        // The array order is the output port order, and signal0 comes after signal2, at index 6.
        // Fewer outputs receive the leading values, and outputs past the eighth are left
        // untouched.
        const float values[8] = {frame.frequency, frame.note_pitch, frame.gate,    frame.velocity,
                                 frame.signal1,   frame.signal2,    frame.signal0, frame.signal3};
        for (std::size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = values[i];
      },
      [&](std::span<const float> in, std::span<const float> c) {
        set_curve(state, c[2]);
        // The sum is formed in float and the gain is rounded back to float before it is applied.
        // The wide path keeps both in double, so the two can differ in the low bits.
        const float g = static_cast<float>(shaped_gain(state, static_cast<double>(in[1] + c[1])));
        return (in[0] * g) * c[0];
      });
}

namespace {

template <typename C>
void process_wide_as(UtilityState& state, std::span<const double> inputs, std::span<const C> controls,
                     const WideVoiceFrame& frame, std::span<double> outputs) noexcept {
  process_as<double, C>(
      state, inputs, controls, outputs,
      [&](std::span<double> out) {
        const double values[8] = {frame.frequency, frame.note_pitch, frame.gate,    frame.velocity,
                                  frame.signal1,   frame.signal2,    frame.signal0, frame.signal3};
        for (std::size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = values[i];
      },
      [&](std::span<const double> in, std::span<const C> c) {
        // The curve amount is narrowed to float even for double controls, because the cached state
        // holds a float.
        utility_node::set_curve(state, static_cast<float>(c[2]));
        const double g = shaped_gain(state, in[1] + static_cast<double>(c[1]));
        return (in[0] * g) * static_cast<double>(c[0]);
      });
}

}  // namespace

void utility_node::process_wide(UtilityState& state, std::span<const double> inputs, std::span<const float> controls,
                                const WideVoiceFrame& frame, std::span<double> outputs) noexcept {
  process_wide_as<float>(state, inputs, controls, frame, outputs);
}

void utility_node::process_wide(UtilityState& state, std::span<const double> inputs, std::span<const double> controls,
                                const WideVoiceFrame& frame, std::span<double> outputs) noexcept {
  process_wide_as<double>(state, inputs, controls, frame, outputs);
}

void utility_node::copy_from_checkpoint(UtilityState& live, const UtilityState& twin) noexcept {
  // The kind is fixed at construction and is compared but not copied. The curve amount and factor
  // are copied together, since shaped_gain relies on them matching.
  if (live.kind != twin.kind) base::invariant_failure_abort("internal error: entered unreachable code: checkpoint utility kind");
  live.operation = twin.operation;
  live.curve_amount = twin.curve_amount;
  live.curve_factor = twin.curve_factor;
}

}  // namespace synth
