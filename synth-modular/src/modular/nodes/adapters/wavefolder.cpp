/*
 * Folds a driven signal into a triangle and outputs the mean of the fold between the previous and
 * the present argument, which softens the aliasing of sharp corners. process sanitizes the
 * settings, forms the argument, calls folded_mean and blends the result with a dry signal averaged
 * over the same two frames. The state carries the last input and argument, so frames must be
 * processed in order.
 */
#include "synth/modular/nodes/adapters/wavefolder.hpp"

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

constexpr std::array<float, 6> kDefault{2.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
constexpr std::array<float, 6> kLo{0.0f, -8.0f, 0.01f, 0.0f, -4.0f, -4.0f};
constexpr std::array<float, 6> kHi{32.0f, 8.0f, 4.0f, 1.0f, 4.0f, 4.0f};

// T on y in (-4, 4).
double fold_reduced(double y) noexcept {
  if (y >= -1.0 && y < 1.0) return y;
  if (y >= 1.0 && y < 3.0) return 2.0 - y;
  if (y >= 3.0) return y - 4.0;
  if (y >= -3.0) return -2.0 - y;
  return y + 4.0;
}

// The slope sign of T at y in (-4, 4).
double slope_at(double y) noexcept { return (y >= -1.0 && y < 1.0) || y < -3.0 || y >= 3.0 ? 1.0 : -1.0; }

}  // namespace

// The triangle has period 4 and peaks of 1 and -1, so 2.5 gives -0.5. fmod keeps the sign of x,
// hence the negative branches in fold_reduced.
double wavefolder::fold(double x) noexcept { return fold_reduced(std::fmod(x, 4.0)); }

// An antiderivative of fold that is 0 at 0. It is even and repeats every 4, because the triangle
// averages to zero over a period; this allows the absolute value and the fmod.
double wavefolder::fold_integral(double x) noexcept {
  const double z = std::fabs(std::fmod(x, 4.0));
  if (z <= 1.0) return z * z / 2.0;
  if (z <= 3.0) return 1.0 - (z - 2.0) * (z - 2.0) / 2.0;
  return (z - 4.0) * (z - 4.0) / 2.0;
}

double wavefolder::folded_mean(double g, double r) noexcept {
  // Equal ends would divide zero by zero below, so the mean becomes the value at that point, or 0
  // for an infinity.
  if (r == g) return std::isfinite(r) ? fold(r) : 0.0;
  const double lo = base::fmin(g, r);
  const double hi = base::fmax(g, r);
  const double width = hi - lo;
  // Wide spans use the integral difference: 0 to 2 gives (1 - 0) / 2 = 0.5. Narrow ones avoid it,
  // since subtracting nearly equal integrals loses precision.
  if (width >= 2.0) return (fold_integral(hi) - fold_integral(lo)) / width;
  // At most one corner of the triangle lies between lo and hi.
  const double y = std::fmod(lo, 4.0);
  const double c = y < -3.0 ? -3.0 : y < -1.0 ? -1.0 : y < 1.0 ? 1.0 : y < 3.0 ? 3.0 : 5.0;
  const double s = slope_at(y);
  const double t0 = std::isfinite(lo) ? fold_reduced(y) : 0.0;
  const double d = c - y;
  // The span crosses a corner, where the triangle's value equals the incoming slope sign s. Both
  // straight pieces are averaged and weighted by length: from 0.5 to 1.5 each averages 0.75, and
  // so does the whole.
  if (d < width) {
    return ((width - d) / width) * (s - 0.5 * s * (width - d)) + (d / width) * (t0 + 0.5 * s * d);
  }
  return t0 + 0.5 * s * width;
}

WavefolderSettings wavefolder::form_settings(std::span<const float> controls, std::span<const float> inputs) noexcept {
  return {inputs[1] + controls[0], inputs[2] + controls[1], inputs[3] + controls[2],
          inputs[4] + controls[3], controls[4],             controls[5]};
}

WavefolderSettings wavefolder::sanitize_settings(const WavefolderSettings& raw) noexcept {
  WavefolderSettings out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = base::fsanitize(raw[i], kDefault[i], kLo[i], kHi[i]);
  return out;
}

WavefolderState wavefolder_node::construct(std::span<const float> controls) noexcept {
  if (controls.size() < 7) base::invariant_failure_abort("wavefolder reads seven controls");
  // With zero inputs the first settings come from the controls alone.
  constexpr std::array<float, 6> zero{};
  WavefolderState state;
  state.settings = wavefolder::sanitize_settings(wavefolder::form_settings(controls, zero));
  return state;
}

void wavefolder_node::process(WavefolderState& state, std::span<const float> inputs, std::span<const float> controls,
                              std::span<float> outputs) noexcept {
  if (inputs.size() < 6 || controls.size() < 7 || outputs.size() != 4) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled wavefolder ports");
  }
  const bool trigger = inputs[5] >= 0.5f;
  // The history is cleared before g is read, so the frame with the reset edge already starts from
  // 0.
  if (trigger && state.reset_latch == 0) {
    state.previous_input = 0.0;
    state.previous_argument = 0.0;
  }
  state.reset_latch = trigger ? 1 : 0;
  const double g = state.previous_argument;

  state.settings = wavefolder::sanitize_settings(wavefolder::form_settings(controls, inputs));
  const double drive = state.settings[0];
  const double bias = state.settings[1];
  const double threshold = state.settings[2];
  const double mix = state.settings[3];
  const double gain = state.settings[4];
  const double offset = state.settings[5];

  const double x = std::isfinite(inputs[0]) ? static_cast<double>(inputs[0]) : 0.0;
  // The lower limit of 0.01 on the threshold keeps this division away from zero. Drive 2, bias 0,
  // threshold 1 and x 0.75 give 1.5; coming from 0, the mean is about 0.583.
  const double r = (bias + drive * x) / threshold;
  const double e = wavefolder::folded_mean(g, r);

  // Averaging gives the dry path the same half-frame delay as the folded mean, so the two line up
  // when mixed.
  const double dry = (state.previous_input + x) / 2.0;
  state.previous_input = x;
  state.previous_argument = r;

  const double slope = slope_at(std::fmod(r, 4.0));
  constexpr double kLargest = std::numeric_limits<float>::max();
  const double mixed = offset + gain * ((1.0 - mix) * dry + e * threshold * mix);
  // Gain can lift a finite input beyond the float range, so the sum is limited before narrowing.
  outputs[0] = static_cast<float>(base::fclamp(mixed, -kLargest, kLargest));
  outputs[1] = static_cast<float>(e * threshold);
  outputs[2] = static_cast<float>(dry);
  outputs[3] = static_cast<float>(slope);
}

void wavefolder_node::clear(WavefolderState& state) noexcept {
  state.previous_input = 0.0;
  state.previous_argument = 0.0;
  state.reset_latch = 0;
}

}  // namespace synth
