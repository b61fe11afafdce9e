/*
 * Runs one sample through a filter bank, weights each band and writes a dry/wet mix to output 0
 * and the weighted bands to the outputs after it. Parameters are prepared before the sample is
 * processed, and the output gain is cached in the state.
 */
#include "synth/modular/nodes/filters/bank.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

FilterBankNodeState filter_bank_node::construct(float sample_rate) noexcept {
  FilterBankNodeState st;
  st.bank = filter::FilterBank::create(sample_rate);
  return st;
}

void filter_bank_node::process(FilterBankNodeState& st, std::span<const float> controls, std::span<const float> inputs,
                               float note, std::span<float> outputs) noexcept {
  if (controls.size() != 34) {
    base::invariant_failure_abort(
        "internal error: entered unreachable code: compiled node control storage matches its catalog");
  }
  if (inputs.size() < 18 || outputs.size() < 15) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled filter bank ports");
  }
  filter::FilterBankParameters p;
  for (std::size_t i = 0; i < 12; ++i) p[i] = controls[22 + i];
  // Key tracking is centred on note 60: note 72 with controls[7] at 0.5 adds 6.
  p[12] = (note - 60.0f) * controls[7] + (controls[0] + inputs[1]);
  p[13] = controls[1] + inputs[2];
  p[14] = controls[2];
  p[15] = controls[3];
  p[16] = controls[4];
  filter::bank_prepare(st.bank, p);

  if (!(controls[5] == st.gain_db)) {
    st.gain_db = controls[5];
    st.gain = std::pow(10.0f, controls[5] / 20.0f);
  }
  const float gain = st.gain;

  const std::array<float, filter::kBankBands> bands = st.bank.process_sample(inputs[0]);
  const float x = inputs[0];
  float sum = 0.0f;
  for (std::size_t k = 0; k < bands.size(); ++k) {
    // The index ranges leave room for fourteen bands: controls 8 to 21, inputs 4 to 17 and outputs
    // 1 to 14.
    const float raw = controls[8 + k] + inputs[4 + k];
    const float level = std::isfinite(raw) ? base::fclamp(raw, -4.0f, 4.0f) : 0.0f;
    const float w = bands[k] * level;
    sum += w;
    outputs[1 + k] = w * gain;
  }
  const float mix = base::fclamp(controls[6] + inputs[3], 0.0f, 1.0f);
  // Mix 0 gives the dry input and 1 the band sum; x = 0.2, sum = 0.6 and mix 0.5 give 0.4 before
  // gain.
  outputs[0] = ((sum - x) * mix + x) * gain;
}

void filter_bank_node::clear(FilterBankNodeState& st) noexcept { filter::bank_reset(st.bank); }

}  // namespace synth
