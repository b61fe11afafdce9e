/*
 * Derives a beat phase from the transport and writes it with a duty-cycle gate, the beat rate and
 * a running flag, plus sine and cosine when quadrature is on. The phase is computed afresh from
 * the transport for each sample, not accumulated here; only the start phase is cached, keyed on
 * anchor and ratio.
 */
#include "synth/modular/nodes/musical_clock/node.hpp"

#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "base/sanitize.hpp"
#include "synth/sync/laws/phase.hpp"

namespace synth {

namespace {

using base::kTwoPi;

}  // namespace

MusicalClockState musical_clock_node::construct(std::uint8_t quadrature) noexcept {
  MusicalClockState state;
  state.quadrature = quadrature != 0 ? 1 : 0;
  return state;
}

double musical_clock_node::start_phase(double anchor, double ratio) noexcept {
  const double x = anchor * ratio;
  // The fused multiply-add recovers the rounding error of x. Wrapping x first keeps that error
  // from being lost: near 2^40 doubles are 2^-12 apart, so a remainder below 2^-13 would vanish if
  // added directly.
  const double r = std::fma(anchor, ratio, -x);
  return sync_phase::wrapped(sync_phase::wrapped(x) + r);
}

double musical_clock_node::from_transport(MusicalClockState& s, const VoiceTransport& t, float multiplier,
                                          float offset) noexcept {
  const float ratio = base::fsanitize(multiplier, 1.0f, 0.015625f, 64.0f);
  // Keys are compared as bits, so a NaN anchor matches itself and does not force a recompute on
  // each sample.
  if (!s.cache_valid || std::bit_cast<std::uint64_t>(s.cache_anchor) != std::bit_cast<std::uint64_t>(t.anchor) ||
      std::bit_cast<std::uint32_t>(s.cache_ratio) != std::bit_cast<std::uint32_t>(ratio)) {
    s.cache_start = start_phase(t.anchor, static_cast<double>(ratio));
    s.cache_anchor = t.anchor;
    s.cache_ratio = ratio;
    s.cache_valid = true;
  }
  return trigger_clock::beat_phase(t, s.cache_start, static_cast<double>(ratio), offset);
}

void musical_clock_node::process(MusicalClockState& s, const VoiceTransport& t, std::span<const float> c,
                                 std::span<float> out) noexcept {
  if (c.size() < 3 || out.size() < 6) base::invariant_failure_abort("musical clock reads 3 controls and writes 6 outputs");
  const double phase = from_transport(s, t, c[0], c[1]);
  s.last_phase = phase;
  out[0] = static_cast<float>(phase);
  if (t.running == 1) {
    const double duty = static_cast<double>(base::fsanitize(c[2], 0.5f, 0.0f, 1.0f));
    // A duty of 0.25 holds the gate high while the phase is below 0.25. When the transport is not
    // running the gate is low, though the phase is still written.
    out[1] = duty > phase ? 1.0f : 0.0f;
    out[5] = 1.0f;
  } else {
    out[1] = 0.0f;
    out[5] = 0.0f;
  }
  out[4] = static_cast<float>(t.tempo / 60.0);
  // Without quadrature, outputs 2 and 3 are left untouched and probe_output works them out on
  // request from last_phase.
  if (s.quadrature != 0) {
    out[2] = static_cast<float>(std::sin(kTwoPi * phase));
    out[3] = static_cast<float>(std::cos(kTwoPi * phase));
  }
}

void musical_clock_node::reset(MusicalClockState& state) noexcept {
  state.cache_valid = false;
  state.last_phase = 0.0;
}

void musical_clock_node::copy_from_checkpoint(MusicalClockState& live, const MusicalClockState& twin) noexcept {
  live = twin;
}

double musical_clock_node::probe_output(const MusicalClockState& state, std::size_t output, double stored) noexcept {
  if (state.quadrature != 0 || (output != 2 && output != 3)) return stored;
  const double angle = kTwoPi * state.last_phase;
  // Rounding through float gives the same value process would have written.
  return static_cast<double>(static_cast<float>(output == 2 ? std::sin(angle) : std::cos(angle)));
}

}  // namespace synth
