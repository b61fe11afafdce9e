/*
 * Smooths four performance signals toward their targets, one step per read. The setters move
 * targets, while note_start and reset can also jump the current values. Three layers (global, per
 * note and an optional extra one) are summed for value_at and wide_value_at; a separate binary32
 * copy of the global signals feeds step_binary32. Since reading advances the state, an index
 * should be read once per sample.
 */
#include "synth/modular/performance/signals.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace {

// Moves current a fraction k of the way to target. If the difference overflows, as from -3e38 to
// 3e38 in float, the weighted form is used, whose two products stay finite.
template <typename F>
F smooth(F& current, F target, F k) noexcept {
  if (k == F(1)) {
    current = target;
  } else if (const F d = target - current; std::isfinite(d)) {
    current = current + k * d;
  } else {
    current = target * k + (F(1) - k) * current;
  }
  return current;
}

void check_index(std::size_t index) noexcept {
  if (index > 3) base::invariant_failure_abort("performance signal index within 0..3");
}

// Signal 0 may take any value; signals 1 to 3 are held to 0..1, after the layers are summed.
template <typename F>
F unipolar(std::size_t index, F x) noexcept {
  return index == 0 ? x : base::fclamp(x, F(0), F(1));
}

// a + b + d with the error of each addition carried, so that large terms
// that cancel leave the small one intact.
double compensated_sum(double a, double b, double d) noexcept {
  // Plain addition keeps the sign when all three are negative zero. For other input, 1e16 + 1 -
  // 1e16 gives 1 here, where plain addition gives 0.
  if (a == 0.0 && b == 0.0 && d == 0.0) return (a + b) + d;
  const DoubleDouble s = DoubleDouble::two_sum(a, b);
  const DoubleDouble t = DoubleDouble::two_sum(s.hi, d);
  const DoubleDouble u = DoubleDouble::two_sum(s.lo, t.lo);
  const DoubleDouble r = DoubleDouble::two_sum(t.hi, u.hi);
  return (r.lo + u.lo) + r.hi;
}

}  // namespace

PerformanceSignals::PerformanceSignals(float rate) noexcept {
  // A time constant of 5 ms: at 48000 that is 240 steps, and k is about 0.00416.
  k32_ = 1.0f - std::exp(-1.0f / (base::fmax(rate, 1.0f) * 0.005f));
  const double wide_rate = rate;
  // expm1 avoids the digits lost in subtracting from 1 when k is small. A rate that is not finite
  // gives 1, which makes smooth jump.
  k64_ = std::isfinite(wide_rate) ? -std::expm1(-1.0 / (base::fmax(wide_rate, 1.0) * 0.005)) : 1.0;
}

void PerformanceSignals::set_global(const Values& values) noexcept {
  // Stored unfiltered, so each later use of raw_global_ has to test for finite values itself.
  raw_global_ = values;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!std::isfinite(values[i])) continue;
    binary32_[i].target = values[i];
    layers_[0][i].target = values[i];
  }
}

void PerformanceSignals::set_note(const Values& values) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::isfinite(values[i])) layers_[1][i].target = values[i];
  }
}

void PerformanceSignals::set_note_layer(const Values& values, bool jump) noexcept {
  if (jump) {
    layer2_active_ = false;
    // A jump to all zeros switches the extra layer off; without a jump it is switched on even for
    // zeros.
    for (const float v : values) {
      if (v != 0.0f) layer2_active_ = true;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (std::isfinite(values[i])) layers_[2][i] = {values[i], values[i]};
    }
    return;
  }
  layer2_active_ = true;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::isfinite(values[i])) layers_[2][i].target = values[i];
  }
}

void PerformanceSignals::note_start(bool legato, const std::optional<Values>& per_note) noexcept {
  layers_[2] = {};
  layer2_active_ = false;
  if (!per_note) {
    reset(legato);
    return;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (legato) {
      // The global layer is already running in these cases and must not be restarted. per_note_ is
      // set only after this loop because the test needs its previous value.
      if (per_note_ || wide_) continue;
      // Continue from what the binary32 graph last heard.
      if (std::isfinite(binary32_[i].current)) layers_[0][i] = {binary32_[i].current, binary32_[i].current};
      if (std::isfinite(raw_global_[i])) layers_[0][i].target = raw_global_[i];
    } else if (std::isfinite(raw_global_[i])) {
      binary32_[i] = {raw_global_[i], raw_global_[i]};
      layers_[0][i] = {raw_global_[i], raw_global_[i]};
    }
  }
  per_note_ = true;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::isfinite((*per_note)[i])) layers_[1][i] = {(*per_note)[i], (*per_note)[i]};
  }
}

void PerformanceSignals::reset(bool legato) noexcept {
  layer2_active_ = false;
  per_note_ = false;
  layers_[1] = {};
  layers_[2] = {};
  // A legato note keeps the global signals gliding; otherwise they jump to the last finite global
  // values.
  if (legato) return;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!std::isfinite(raw_global_[i])) continue;
    binary32_[i] = {raw_global_[i], raw_global_[i]};
    layers_[0][i] = {raw_global_[i], raw_global_[i]};
  }
}

float PerformanceSignals::value_at(std::size_t index) noexcept {
  check_index(index);
  const double a = smooth(layers_[0][index].current, layers_[0][index].target, k64_);
  const double b = smooth(layers_[1][index].current, layers_[1][index].target, k64_);
  double sum = a + b;
  if (layer2_active_) sum += smooth(layers_[2][index].current, layers_[2][index].target, k64_);
  return unipolar(index, static_cast<float>(sum));
}

double PerformanceSignals::wide_value_at(std::size_t index) noexcept {
  check_index(index);
  const double a = smooth(layers_[0][index].current, layers_[0][index].target, k64_);
  // Without per-note values the other layers are neither heard nor advanced, unlike in value_at.
  if (!per_note_) return unipolar(index, a);
  const double b = smooth(layers_[1][index].current, layers_[1][index].target, k64_);
  const double d = layer2_active_ ? smooth(layers_[2][index].current, layers_[2][index].target, k64_) : 0.0;
  return unipolar(index, compensated_sum(a, b, d));
}

float PerformanceSignals::step_binary32(std::size_t index) noexcept {
  check_index(index);
  return smooth(binary32_[index].current, binary32_[index].target, k32_);
}

}  // namespace synth

