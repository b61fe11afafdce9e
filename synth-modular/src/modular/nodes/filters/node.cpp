/*
 * Adapts three kinds of filter node to the underlying filter routines: a single-output filter, a
 * multi-output state-variable filter and a ladder. A process call checks its port counts, derives
 * the cutoff from key tracking, updates the filter coefficients and only then runs the sample,
 * since the filter step reads those coefficients from the state. The multi-output kinds then scale
 * their results by a decibel gain. Key and gain factors are cached in the node state, so steady
 * controls avoid repeated exponentials. The precise entry points run the same stages on binary64
 * signals.
 */
#include "synth/modular/nodes/filters/node.hpp"

#include <array>
#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "filter/ladder/response.hpp"

namespace synth {

namespace {

[[noreturn]] void broken_storage() noexcept {
  base::invariant_failure_abort("internal error: entered unreachable code: compiled node control storage matches its catalog");
}

// The cutoff multiplier of key tracking around MIDI 60 plus the semitone
// offset of input 1, recomputed only when the semitone value changes bit
// for bit.
template <class T>
T key_multiplier(CachedFactor<T>& cache, T note, T tracking, T offset) noexcept {
  // One octave doubles the cutoff: note 72 with tracking 1 and no offset gives s = 12 and a factor
  // of 2. The limit of 192 semitones is 16 octaves, which keeps the factor between 2^-16 and 2^16.
  const T s = base::fclamp((note - T(60)) * tracking + offset, T(-192), T(192));
  // Comparing bits instead of values lets a repeated NaN match itself, while 0.0 and -0.0 count as
  // a change and merely recompute.
  if (std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(s) !=
      std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(cache.argument)) {
    cache.argument = s;
    cache.factor = std::exp2(s / T(12));
  }
  return cache.factor;
}

// The binary32 kinds keep their binary32 cache in the binary64 pair (every
// binary32 value widens exactly).
float key_multiplier(CachedFactor<double>& cache, float note, float tracking, float offset) noexcept {
  CachedFactor<float> narrow{static_cast<float>(cache.argument), static_cast<float>(cache.factor)};
  const float m = key_multiplier<float>(narrow, note, tracking, offset);
  // Argument and factor go back together, so the stored factor stays the one that belongs to the
  // stored argument.
  cache = {narrow.argument, narrow.factor};
  return m;
}
double key_multiplier(CachedFactor<double>& cache, double note, double tracking, double offset) noexcept {
  // The explicit template argument is required: without it, overload resolution would prefer this
  // non-template function and it would call itself without end.
  return key_multiplier<double>(cache, note, tracking, offset);
}

// A dB value to its amplitude factor, recomputed only when the value
// changes; non-finite values count as 0 and the value is clamped.
template <class T>
T db_factor(CachedFactor<T>& cache, T db, T lo, T hi) noexcept {
  const T v = base::fsanitize(db, T(0), lo, hi);
  if (!(v == cache.argument)) {
    cache.argument = v;
    // Amplitude decibels: 20 dB gives 10, 0 dB gives 1 and -20 dB gives 0.1.
    cache.factor = std::pow(T(10), v / T(20));
  }
  return cache.factor;
}

// Shared body of the float and double state-variable nodes. Controls 0 to 2 are cutoff, resonance
// and key tracking, 3 to 5 the low, band and high mix weights, and 6 and 7 the input and output
// gain in dB. Inputs 1 to 3 offset the pitch, the resonance and the input gain.
template <class Out, class In, class Control>
void state_variable(StateVariableNodeState& st, std::span<const In> inputs, std::span<const Control> controls,
                    Control note, std::span<Out> outputs) noexcept {
  if (controls.size() != 8) broken_storage();
  if (inputs.size() < 4) base::invariant_failure_abort("internal error: entered unreachable code: compiled filter ports");
  using C = Control;
  const C mult = key_multiplier(st.key, note, controls[2], static_cast<C>(inputs[1]));
  const C cutoff = controls[0] * mult;
  const C q = controls[1] + static_cast<C>(inputs[2]);
  filter::tpt_f64(st.section, static_cast<double>(cutoff), static_cast<double>(q));
  // The gains are converted in binary64 in both kinds.
  CachedFactor<double> in_cache = st.input_gain;
  const double in_factor =
      db_factor<double>(in_cache, static_cast<double>(controls[6] + static_cast<C>(inputs[3])), -96.0, 24.0);
  st.input_gain = in_cache;
  const double out_factor = db_factor<double>(st.output_gain, static_cast<double>(controls[7]), -96.0, 24.0);

  // A non-finite signal counts as 0, so the integrators stay finite.
  const double x = (std::isfinite(inputs[0]) ? static_cast<double>(inputs[0]) : 0.0) * in_factor;
  const filter::SvfOutput<double> r = filter::svf_tick(st.section, x);
  // Reads the k that tpt_f64 set for this sample, so the scaled band output follows the current
  // resonance.
  const double n = st.section.k * r.band;
  std::array<Out, 7> v;
  // The filter itself runs in binary64 in both kinds. For float outputs its results are narrowed
  // first and then mixed and scaled in binary32, so the two branches can round differently.
  if constexpr (sizeof(Out) == 4) {
    const float lp = static_cast<float>(r.low), bp = static_cast<float>(r.band), hp = static_cast<float>(r.high);
    const float nn = static_cast<float>(n);
    const float f = static_cast<float>(out_factor);
    const float mix = static_cast<float>(controls[5]) * hp +
                      (static_cast<float>(controls[3]) * lp + static_cast<float>(controls[4]) * bp);
    v = {mix * f, lp * f, bp * f, hp * f, (lp + hp) * f, (lp + hp - nn) * f, nn * f};
  } else {
    const double lp = r.low, bp = r.band, hp = r.high;
    const double mix = static_cast<double>(controls[5]) * hp +
                       (static_cast<double>(controls[3]) * lp + static_cast<double>(controls[4]) * bp);
    const double f = out_factor;
    v = {mix * f, lp * f, bp * f, hp * f, (lp + hp) * f, (lp + hp - n) * f, n * f};
  }
  // A node with fewer ports gets the leading outputs, starting with the mix; ports beyond the
  // seventh are left untouched.
  const std::size_t count = outputs.size() < v.size() ? outputs.size() : v.size();
  for (std::size_t i = 0; i < count; ++i) outputs[i] = v[i];
}

// Builds the ladder's parameters in the signal's own precision and refreshes the key cache in st
// on the way. Control 2 is used up as the tracking amount; controls 6 and 7 are left for the
// output stage.
template <class T>
filter::LadderParametersT<T> ladder_parameters(LadderNodeState& st, std::span<const T> inputs,
                                               std::span<const T> controls, T note) noexcept {
  const T mult = key_multiplier(st.key, note, controls[2], inputs[1]);
  return {controls[0] * mult, controls[1] + inputs[2], controls[3] + inputs[3], controls[4], controls[5]};
}

template <class T, class Response>
void ladder_outputs(LadderNodeState& st, const Response& r, T slope, T factor, std::span<T> outputs) noexcept {
  // st.group picks between these two rows, 0 for lowpass and 1 for highpass, so it must stay
  // within that pair; construct_ladder stores no other value. The slope reaches only the tap on
  // output 0, while the other seven outputs are fixed responses.
  const std::array<std::array<T, 4>, 2> rows{r.lp, r.hp};
  const T tap = filter::ladder_response::tap_gain<T>(rows, st.group, slope).value;
  const std::array<T, 8> v{tap, r.lp[0], r.lp[1], r.lp[2], r.lp[3], r.hp[3], r.bp2, r.bp4};
  const std::size_t count = outputs.size() < v.size() ? outputs.size() : v.size();
  for (std::size_t i = 0; i < count; ++i) outputs[i] = v[i] * factor;
}

void check_ladder(std::size_t inputs, std::size_t controls, std::size_t outputs) noexcept {
  if (controls != 8) broken_storage();
  if (inputs < 4 || outputs != 8) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled filter ports");
  }
}

template <class Control>
void ladder_precise(LadderNodeState& st, std::span<const double> inputs, std::span<const Control> controls,
                    double note, std::span<double> outputs) noexcept {
  check_ladder(inputs.size(), controls.size(), outputs.size());
  std::array<double, 8> c;
  // Widening before the parameters are built makes the sums of control and input binary64 as well.
  // check_ladder has already confirmed that there are eight controls to read.
  for (std::size_t i = 0; i < 8; ++i) c[i] = static_cast<double>(controls[i]);
  filter::ladder_f64(st.ladder, ladder_parameters<double>(st, inputs, c, note));
  const filter::LadderOutput r = filter::ladder_stages_f64(st.ladder, inputs[0]);
  const double factor = db_factor<double>(st.output_gain, c[7], -36.0, 12.0);
  ladder_outputs<double>(st, r, c[6], factor, outputs);
}

}  // namespace

FilterNodeState filter_node::construct_filter(float sample_rate, std::uint8_t mode) noexcept {
  FilterNodeState st;
  st.section = filter::svf_init(sample_rate);
  // Modes 0, 1 and 2 select the low, band and high outputs in process; anything larger becomes
  // lowpass.
  st.mode = mode <= 2 ? mode : 0;
  return st;
}

StateVariableNodeState filter_node::construct_state_variable(float sample_rate) noexcept {
  StateVariableNodeState st;
  st.section = filter::tpt_f64_rate(sample_rate);
  return st;
}

LadderNodeState filter_node::construct_ladder(float sample_rate, std::uint8_t mode) noexcept {
  LadderNodeState st;
  st.ladder = filter::ladder_init(sample_rate);
  st.group = mode == 1 ? 1 : 0;
  return st;
}

float filter_node::process(FilterNodeState& st, std::span<const float> inputs, std::span<const float> controls,
                           float note) noexcept {
  if (controls.size() < 3 || inputs.size() < 3) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled filter ports");
  }
  const float mult = key_multiplier<float>(st.key, note, controls[2], inputs[1]);
  filter::svf_prewarp(st.section, controls[0] * mult, controls[1] + inputs[2]);
  // A non-finite input is replaced by 0 before it can enter the filter's state, where it would
  // otherwise persist from sample to sample.
  const filter::SvfOutput<float> r = filter::svf_process(st.section, std::isfinite(inputs[0]) ? inputs[0] : 0.0f);
  return st.mode == 0 ? r.low : st.mode == 1 ? r.band : r.high;
}

void filter_node::process(StateVariableNodeState& st, std::span<const float> inputs, std::span<const float> controls,
                          float note, std::span<float> outputs) noexcept {
  state_variable<float, float, float>(st, inputs, controls, note, outputs);
}

void filter_node::process(LadderNodeState& st, std::span<const float> inputs, std::span<const float> controls,
                          float note, std::span<float> outputs) noexcept {
  check_ladder(inputs.size(), controls.size(), outputs.size());
  filter::ladder_f32(st.ladder, ladder_parameters<float>(st, inputs, controls, note));
  const filter::LadderOutput32 r = filter::ladder_stages_f32(st.ladder, inputs[0]);
  // The gain cache is stored in binary64 for both precisions. Here it is narrowed, used and
  // widened back; widening is exact, so an unchanged gain still matches on the next call.
  CachedFactor<float> cache{static_cast<float>(st.output_gain.argument), static_cast<float>(st.output_gain.factor)};
  const float factor = db_factor<float>(cache, controls[7], -36.0f, 12.0f);
  st.output_gain = {cache.argument, cache.factor};
  ladder_outputs<float>(st, r, controls[6], factor, outputs);
}

void filter_node::process_precise(StateVariableNodeState& st, std::span<const double> inputs,
                                  std::span<const double> controls, double note, std::span<double> outputs) noexcept {
  state_variable<double, double, double>(st, inputs, controls, note, outputs);
}

void filter_node::process_precise(LadderNodeState& st, std::span<const double> inputs, std::span<const double> controls,
                                  double note, std::span<double> outputs) noexcept {
  ladder_precise<double>(st, inputs, controls, note, outputs);
}

void filter_node::clear(FilterNodeState& st) noexcept {
  // Only the two integrator states are zeroed. The coefficients, the mode and the cached key
  // factor stay, since they follow from the settings and not from past signal.
  st.section.state1 = 0.0f;
  st.section.state2 = 0.0f;
}

void filter_node::clear(StateVariableNodeState& st) noexcept {
  st.section.state1 = 0.0;
  st.section.state2 = 0.0;
}

void filter_node::clear(LadderNodeState& st) noexcept {
  // Resets the ladder's running values, including the solver's residual and iteration count, but
  // keeps the row choice and both cached factors.
  st.ladder.s = {};
  st.ladder.y = {};
  st.ladder.residual = 0.0;
  st.ladder.iterations = 0;
}

}  // namespace synth
