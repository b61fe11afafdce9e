/*
 * Runs a gated envelope one sample per call and scales its level by control 10. The kernel checks
 * the control count, then step applies changed settings, compares the gate with the latch, and
 * moves the current stage on by one sample. Settings go before the edge test so that a segment
 * opened in the same call uses the new times. note_start also sets the latch, so a high gate on
 * the next step does not trigger again.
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

void require_contour_controls(std::span<const float> controls) noexcept {
  if (controls.size() < 11) base::invariant_failure_abort("contour envelope reads eleven controls");
}

bool differs(const ContourEnvelopeSettings& s, const std::array<float, 9>& raw) noexcept {
  const std::array<float, 9> held{s.delay_ms,  s.attack_ms,        s.hold_ms,         s.decay_ms,         s.sustain,
                                  s.release_ms, s.attack_curvature, s.decay_curvature, s.release_curvature};
  for (std::size_t i = 0; i < 9; ++i) {
    // The negated equality makes NaN count as different. A raw value altered by sanitizing keeps
    // differing too, and retune then returns early if the sanitized fields are unchanged.
    if (!(held[i] == raw[i])) return true;
  }
  return false;
}

void open_gate(ContourStages& st, float reset_switch) noexcept {
  // Must come before begin_segment, which takes its start from level. Without a reset, a retrigger
  // at 0.4 waits out the delay at 0.4 and attacks from there.
  if (reset_switch >= 0.5f) st.level = 0.0;
  st.begin_segment(ContourStage::Delay, st.length_of(st.settings.delay_ms), st.level, 0.0f);
}

bool steps(ContourStage stage) noexcept {
  return stage == ContourStage::Attack || stage == ContourStage::Decay || stage == ContourStage::Release;
}

}  // namespace

ContourNodeState ContourNodeState::create(float rate, std::span<const float> controls) noexcept {
  require_contour_controls(controls);
  ContourNodeState state;
  state.stages.rate = std::isfinite(rate) ? base::fclamp(static_cast<double>(rate), 8000.0, 1536000.0) : 48000.0;
  state.stages.settings = contour::settings_from(stage_controls(controls));
  return state;
}

void contour_envelope::open(ContourStages& stages, bool& latch, std::span<const float> settings) noexcept {
  const std::array<float, 9> raw = stage_controls(settings);
  if (differs(stages.settings, raw)) stages.retune(contour::settings_from(raw));
  open_gate(stages, settings[9]);
  latch = true;
}

void contour_envelope::note_start(ContourNodeState& state, std::span<const float> controls) noexcept {
  require_contour_controls(controls);
  open(state.stages, state.gate, controls);
}

double contour_envelope::step(ContourStages& st, bool& latch, float gate, std::span<const float> settings,
                              bool controls_changed) noexcept {
  if (controls_changed) {
    const std::array<float, 9> raw = stage_controls(settings);
    if (differs(st.settings, raw)) st.retune(contour::settings_from(raw));
  }
  const bool high = gate >= 0.5f;
  if (high && !latch) {
    open_gate(st, settings[9]);
  } else if (!high && latch && st.stage != ContourStage::Idle && st.stage != ContourStage::Release) {
    // A level of 0, as in a delay begun from silence, leaves nothing to release, so the stage goes
    // straight to Idle.
    if (st.level != 0.0) {
      st.begin_segment(ContourStage::Release, st.length_of(st.settings.release_ms), 0.0, st.settings.release_curvature);
    } else {
      st.go_idle();
    }
  }
  latch = high;

  if (st.stage != ContourStage::Idle && st.stage != ContourStage::Sustain) {
    bool settled = false;
    // Passes zero-length stages within one call: with all times 0, a new gate goes from Delay to
    // Sustain in four advances, below the cap of five.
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
        // Compensated summation carries the rounding error of one addition into the next, so that
        // long segments drift less.
        const double c = st.a * st.progress + st.b - st.compensation;
        const double p = st.progress + c;
        st.compensation = (p - st.progress) - c;
        st.progress = p;
        st.level = st.start + base::fclamp(st.progress, 0.0, 1.0) * (st.target - st.start);
      }
      // Advancing on the last sample makes that call return the exact end level: a three-sample
      // attack returns 1.0 on its third call.
      if (st.elapsed == st.length) st.advance_stage();
    }
  }
  return st.level;
}

float contour_envelope::kernel(ContourNodeState& state, float gate, std::span<const float> controls,
                               bool controls_changed) noexcept {
  require_contour_controls(controls);
  return static_cast<float>(step(state.stages, state.gate, gate, controls, controls_changed)) * controls[10];
}

}  // namespace synth
