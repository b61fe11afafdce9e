/*
 * Runs a gated envelope one sample at a time over a ContourStages machine. A rising gate, found by
 * the kernel or given by a note start, opens the delay stage; a falling gate starts the release.
 * Controls 0 to 8 are the stage settings, 9 is the reset switch and 10 the output gain, so a span
 * shorter than eleven aborts.
 */
#include "synth/modular/nodes/contour/contour_adapter.hpp"

#include <array>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

constexpr int kMaxAdvances = 5;

std::array<float, 9> stage_controls(std::span<const float> controls) noexcept {
  std::array<float, 9> raw{};
  for (std::size_t i = 0; i < 9; ++i) raw[i] = controls[i];
  return raw;
}

void require_controls(std::span<const float> controls) noexcept {
  if (controls.size() < 11) base::invariant_failure_abort("contour envelope reads eleven controls");
}

bool differs(const ContourEnvelopeSettings& s, const std::array<float, 9>& raw) noexcept {
  const std::array<float, 9> held{s.delay_ms,  s.attack_ms,        s.hold_ms,         s.decay_ms,         s.sustain,
                                  s.release_ms, s.attack_curvature, s.decay_curvature, s.release_curvature};
  for (std::size_t i = 0; i < 9; ++i) {
    // The negated equality makes a NaN control count as a difference.
    if (!(held[i] == raw[i])) return true;
  }
  return false;
}

void open_gate(ContourStages& st, float reset_switch) noexcept {
  // Below 0.5 the level is kept and becomes the delay segment's target, so a retrigger at 0.6
  // carries on from 0.6.
  if (reset_switch >= 0.5f) st.level = 0.0;
  st.begin_segment(ContourStage::Delay, st.length_of(st.settings.delay_ms), st.level, 0.0f);
}

bool steps(ContourStage stage) noexcept {
  return stage == ContourStage::Attack || stage == ContourStage::Decay || stage == ContourStage::Release;
}

}  // namespace

ContourNodeState ContourNodeState::create(float rate, std::span<const float> controls) noexcept {
  require_controls(controls);
  ContourNodeState state;
  // An infinite rate falls back to 48000 like NaN; it is not clamped to the upper bound.
  state.stages.rate = std::isfinite(rate) ? base::fclamp(static_cast<double>(rate), 8000.0, 1536000.0) : 48000.0;
  state.stages.settings = contour::settings_from(stage_controls(controls));
  return state;
}

void contour_envelope::note_start(ContourNodeState& state, std::span<const float> controls) noexcept {
  require_controls(controls);
  const std::array<float, 9> raw = stage_controls(controls);
  if (differs(state.stages.settings, raw)) state.stages.retune(contour::settings_from(raw));
  open_gate(state.stages, controls[9]);
  // Marks the gate as already high, so the kernel sees no rising edge on the next high gate and
  // does not open the envelope twice.
  state.gate = true;
}

float contour_envelope::kernel(ContourNodeState& state, float gate, std::span<const float> controls,
                               bool controls_changed) noexcept {
  require_controls(controls);
  ContourStages& st = state.stages;
  if (controls_changed) {
    const std::array<float, 9> raw = stage_controls(controls);
    if (differs(st.settings, raw)) st.retune(contour::settings_from(raw));
  }
  const bool high = gate >= 0.5f;
  if (high && !state.gate) {
    open_gate(st, controls[9]);
  } else if (!high && state.gate && st.stage != ContourStage::Idle && st.stage != ContourStage::Release) {
    // At level zero there is nothing to fade, so the release time is skipped.
    if (st.level != 0.0) {
      st.begin_segment(ContourStage::Release, st.length_of(st.settings.release_ms), 0.0, st.settings.release_curvature);
    } else {
      st.go_idle();
    }
  }
  state.gate = high;

  if (st.stage != ContourStage::Idle && st.stage != ContourStage::Sustain) {
    bool settled = false;
    // Passes through stages of zero length within one sample, so the first stage with a real
    // length also takes its step now. The cap on advances bounds the loop when every length is
    // zero.
    for (int advances = 0; st.elapsed >= st.length;) {
      st.advance_stage();
      ++advances;
      if (st.stage == ContourStage::Idle || st.stage == ContourStage::Sustain || advances == kMaxAdvances) {
        settled = true;
        break;
      }
    }
    if (!settled) {
      ++st.elapsed;
      if (steps(st.stage)) {
        // Compensated summation of progress += a * progress + b: the rounding error of each
        // addition is subtracted from the next increment, so long stages do not drift. With a = 0
        // and b = 0.25, progress runs 0.25, 0.5, 0.75, 1.
        const double c = st.a * st.progress + st.b - st.compensation;
        const double p = st.progress + c;
        st.compensation = (p - st.progress) - c;
        st.progress = p;
        st.level = st.start + base::fclamp(st.progress, 0.0, 1.0) * (st.target - st.start);
      }
      if (st.elapsed == st.length) st.advance_stage();
    }
  }
  return static_cast<float>(st.level) * controls[10];
}

}  // namespace synth
