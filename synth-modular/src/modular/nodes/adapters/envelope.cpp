/*
 * Runs an ADSR envelope as a node that yields one value per kernel call. The gate input starts and
 * releases the envelope on its edges, and the fifth control scales the result. The state remembers
 * the four settings last applied, so the envelope is reconfigured only after one of them changes.
 */
#include "synth/modular/nodes/adapters/envelope.hpp"

#include <bit>

#include "base/invariant.hpp"

namespace synth {

namespace {

void require_controls(std::span<const float> controls) noexcept {
  if (controls.size() < 5) base::invariant_failure_abort("envelope node reads five controls");
}

std::array<float, 4> settings_controls(std::span<const float> c) noexcept { return {c[0], c[1], c[2], c[3]}; }

AdsrSettings envelope_settings_of(const std::array<float, 4>& s) noexcept { return {s[0], s[1], s[2], s[3]}; }

// Comparing bits rather than values lets a NaN setting equal itself, so it does not force a
// reconfigure on every call; 0.0 and -0.0 count as different.
bool same_envelope_bits(const std::array<float, 4>& x, const std::array<float, 4>& y) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::bit_cast<std::uint32_t>(x[i]) != std::bit_cast<std::uint32_t>(y[i])) return false;
  }
  return true;
}

}  // namespace

EnvelopeNodeState EnvelopeNodeState::create(float rate, std::span<const float> controls, AccuracyLaw law) noexcept {
  require_controls(controls);
  const std::array<float, 4> applied = settings_controls(controls);
  return {envelope_law::construct(rate, envelope_settings_of(applied), law), applied, false};
}

float envelope_node::kernel(EnvelopeNodeState& state, float gate, std::span<const float> controls, bool overlay) noexcept {
  require_controls(controls);
  // Without overlay the first four controls are ignored here, though the level in controls[4] is
  // still read live.
  if (overlay) {
    const std::array<float, 4> now = settings_controls(controls);
    if (!same_envelope_bits(now, state.applied)) {
      envelope_law::reconfigure(state.envelope, envelope_settings_of(now));
      state.applied = now;
    }
  }
  const bool high = gate >= 0.5f;
  // Acting on edges keeps a held gate from restarting the envelope on each call.
  if (high && !state.gate) {
    state.envelope.start();
  } else if (!high && state.gate) {
    state.envelope.release();
  }
  state.gate = high;
  return static_cast<float>(envelope_law::step(state.envelope)) * controls[4];
}

}  // namespace synth
