/*
 * Sums a bank of sine partials into one sample, giving each its own phase, envelope and fade-out
 * near the top of the spectrum. The controls are a fixed block followed by one equal-sized group
 * per partial. The additive source takes ratio, level and phase offset straight from the groups,
 * while the morphing source combines them with spectrum entries blended from two neighbouring
 * frames. Both keep their running state in the same bank type and advance the phases and envelopes
 * of active partials even when those are silent. The morphing source sets its start phases in the
 * first process call after a restart request.
 */
#include "synth/modular/nodes/sources/partials.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "synth/modular/nodes/contour/contour_adapter.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/phase_reconstruction/source.hpp"

namespace synth {

namespace {

using base::kTwoPi;

std::span<const float> groups_after(std::span<const float> controls, std::size_t fixed) noexcept {
  // Controls no longer than the fixed block give an empty span, so subspan is never asked for more
  // than exists.
  return controls.size() > fixed ? controls.subspan(fixed) : std::span<const float>{};
}

std::span<const float> group(std::span<const float> controls, std::size_t k) noexcept {
  // Within a group, c[0] is the ratio, c[1] the level, c[2] a phase offset in cycles, c[3] the
  // envelope amount, and the envelope controls start at c[4]. No bounds are tested, so the caller
  // must know that group k exists.
  return controls.subspan(k * kPartialControls, kPartialControls);
}

// 1 below 0.4 cycles per sample, 0 from 0.45 on, a smoothstep between.
double alias_taper(double increment) noexcept {
  // The magnitude is used because a negative frequency gives a negative increment.
  const double m = std::fabs(increment);
  if (m <= 0.4) return 1.0;
  // Written as a negated comparison so that a NaN increment falls in here and mutes the partial.
  if (!(m < 0.45)) return 0.0;
  // An increment of 0.425 gives x = 0.5 and a taper of 0.5. Fading over this range avoids a click
  // when a rising pitch pushes a partial out.
  const double x = (0.45 - m) / 0.05;
  return x * x * (3.0 - 2.0 * x);
}

// One partial's envelope for this sample: settings, gate and stage step;
// the gain the partial sounds with.
double envelope_gain(PartialRecord& partial, std::span<const float> c, float gate, bool controls_changed) noexcept {
  // The envelope steps before the amount is looked at, so it keeps its place in time while the
  // amount is 0.
  const double level = contour_envelope::step(partial.envelope, partial.gate, gate, c.subspan(4, 10), controls_changed);
  const float amount = c[3];
  if (amount == 0.0f) return 1.0;
  // Blends between the envelope and a constant 1: level 0.2 at amount 0.5 gives 0.6.
  return static_cast<double>(static_cast<float>(level) * amount + (1.0f - amount));
}

}  // namespace

PartialBank PartialBank::build(std::size_t count, float rate, std::span<const float> controls) {
  // Dividing the control count, instead of multiplying the partial count, cannot overflow.
  if (controls.size() / kPartialControls < count) {
    base::invariant_failure("internal error: entered unreachable code: compiled partial controls match storage layout");
  }
  // A finite rate is held between 8000 and 1536000; a non-finite one is replaced by 48000.
  const double stage_rate =
      std::isfinite(rate) ? base::fclamp(static_cast<double>(rate), 8000.0, 1536000.0) : 48000.0;
  PartialBank bank;
  bank.partials.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::span<const float> c = group(controls, k);
    std::array<float, 9> raw{};
    // Settings are built from nine controls, 4 to 12, whereas stepping and opening an envelope
    // pass ten, 4 to 13.
    for (std::size_t i = 0; i < 9; ++i) raw[i] = c[4 + i];
    PartialRecord& p = bank.partials[k];
    p.envelope.rate = stage_rate;
    p.envelope.settings = contour::settings_from(raw);
  }
  return bank;
}

void PartialBank::reset_phases(PartialBank& bank, double start_phase, std::span<const float> controls) noexcept {
  const std::size_t n = bank.active(controls);
  for (std::size_t k = 0; k < n; ++k) {
    // Scaling by the ratio puts each partial where it would be had all run from zero together:
    // ratio 3 with start 0.25 gives 0.75. Partials outside the active count keep their old phase.
    bank.partials[k].phase = unit_phase::wrap(static_cast<double>(controls[k * kPartialControls]) * start_phase);
  }
}

void PartialBank::clear_envelopes(PartialBank& bank) noexcept {
  // Covers the whole bank, not just the active part, so a partial that becomes active later does
  // not resume an old envelope.
  for (PartialRecord& p : bank.partials) {
    p.envelope.go_idle();
    p.gate = false;
  }
}

void PartialBank::open_envelopes(PartialBank& bank, std::span<const float> controls) noexcept {
  const std::size_t n = bank.active(controls);
  for (std::size_t k = 0; k < n; ++k) {
    PartialRecord& p = bank.partials[k];
    contour_envelope::open(p.envelope, p.gate, group(controls, k).subspan(4, 10));
  }
}

void PartialBank::copy_from_checkpoint(PartialBank& bank, const PartialBank& twin) noexcept {
  // The loop below indexes the twin by this bank's size, and element-wise copying keeps the
  // existing vector storage.
  if (bank.partials.size() != twin.partials.size()) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint construction shape");
  }
  for (std::size_t k = 0; k < bank.partials.size(); ++k) bank.partials[k] = twin.partials[k];
  bank.tuning = twin.tuning;
}

PartialBank AdditiveNode::construct(std::size_t partials, float rate, std::span<const float> controls) {
  const std::span<const float> groups = groups_after(controls, kAdditiveFixed);
  PartialBank bank = PartialBank::build(partials, rate, groups);
  // The bank must exist first, since the active count is asked of it. A control span too short to
  // hold control 5 starts at phase 0.
  PartialBank::reset_phases(bank, controls.size() > 5 ? controls[5] : 0.0f, groups);
  return bank;
}

float AdditiveNode::process(PartialBank& state, std::span<const float> inputs, std::span<const float> controls,
                            float rate, bool controls_changed) noexcept {
  const float f = tuning_law::frequency_input(state.tuning, inputs, controls);
  const double w = static_cast<double>(controls[4]) * static_cast<double>(inputs[3]);
  const std::span<const float> groups = groups_after(controls, kAdditiveFixed);
  const std::size_t n = state.active(groups);
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    PartialRecord& partial = state.partials[k];
    const std::span<const float> c = group(groups, k);
    const double ratio = static_cast<double>(c[0]);
    // The increment is in cycles per sample: 440 Hz at ratio 2 and 48000 Hz gives about 0.0183.
    const double inc = static_cast<double>(f) * ratio / static_cast<double>(rate);
    const double p = unit_phase::advance(partial.phase, inc);
    const double e = envelope_gain(partial, c, inputs[4], controls_changed);
    const double taper = alias_taper(inc);
    const double level = static_cast<double>(c[1]);
    // The skip comes after phase and envelope have moved on, so a partial whose level returns is
    // still aligned with the others.
    if (level == 0.0 || taper == 0.0) continue;
    // The modulation is multiplied by the ratio, so higher partials are shifted in proportion and
    // the waveform moves as a whole. Phase and offset are cycles, hence the factor of two pi,
    // which w does not get.
    sum += e * (std::sin(ratio * w + (p + static_cast<double>(c[2])) * kTwoPi) * level * taper);
  }
  return static_cast<float>(static_cast<double>(controls[3]) * sum);
}

PreparedSpectrum::Position PreparedSpectrum::frames_at(double position) const noexcept {
  const double x = std::isfinite(position) ? base::fclamp(position, 0.0, 1.0) : 0.0;
  const std::size_t count = frames.size();
  // With four frames, position 0.5 scales to 1.5 and yields frames 1 and 2 with fraction 0.5. The
  // list must not be empty, or count - 1 would wrap around.
  const double scaled = x * static_cast<double>(count - 1);
  const double fi = std::floor(scaled);
  const auto i = static_cast<std::size_t>(fi);
  // At position 1 there is no following frame, so the last one is returned twice with fraction 0.
  const std::size_t j = i + 1 < count ? i + 1 : count - 1;
  return {&frames[i], &frames[j], scaled - fi};
}

SpectralMorphState SpectralMorphNode::construct(std::size_t partials, float rate, std::span<const float> controls,
                                                std::shared_ptr<const PreparedSpectrum> spectrum,
                                                SpectralInterpolation interpolation) {
  if (spectrum == nullptr || spectrum->frames.empty()) {
    base::invariant_failure("internal error: entered unreachable code: prepared spectrum");
  }
  const std::span<const float> groups = groups_after(controls, kMorphFixed);
  SpectralMorphState state;
  state.bank = PartialBank::build(partials, rate, groups);
  const std::size_t n = state.bank.active(groups);
  // Each frame needs an entry for every active partial, because process indexes frames by partial
  // number.
  for (const std::vector<SpectrumEntry>& frame : spectrum->frames) {
    if (frame.size() < n) {
      base::invariant_failure("internal error: entered unreachable code: compiled spectral bank matches partial controls");
    }
  }
  state.start_phase = controls.size() > 5 ? controls[5] : 0.0f;
  // Start phases depend on the blended ratios, and the morph position is known only once process
  // has its inputs.
  state.restart_pending = true;
  // Moved only after the loop above has finished reading the frames through the pointer.
  state.spectrum = std::move(spectrum);
  state.interpolation = interpolation;
  return state;
}

float SpectralMorphNode::process(SpectralMorphState& state, std::span<const float> inputs,
                                 std::span<const float> controls, float rate, bool controls_changed) noexcept {
  double v = static_cast<double>(controls[7]) + static_cast<double>(controls[8]) * static_cast<double>(inputs[5]);
  // The self-comparison is false only for NaN, which is sent to 0.
  v = v == v ? base::fclamp(v, 0.0, 1.0) : 0.0;
  // Maps the position onto the range from control 9 to control 10: with 0.2 and 0.6, v = 0.25
  // gives 0.3.
  const double s = static_cast<double>(controls[10]) * v + static_cast<double>(controls[9]) * (1.0 - v);
  const PreparedSpectrum::Position at = state.spectrum->frames_at(s);
  const std::vector<SpectrumEntry>& a = *at.first;
  const std::vector<SpectrumEntry>& b = *at.second;
  const double u = at.fraction;
  const std::span<const float> groups = groups_after(controls, kMorphFixed);
  PartialBank& bank = state.bank;
  const std::size_t n = bank.active(groups);
  // The active count is taken again from the current controls, so the frame sizes are tested again
  // before they are indexed.
  if (a.size() < n || b.size() < n) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled spectral bank matches partial controls");
  }

  // Runs before the phases advance below, and clears the flag so that it happens once per request.
  // The ratio is the product of the group's control and the spectrum's blended ratio, as in the
  // increment further down.
  if (state.restart_pending) {
    state.restart_pending = false;
    const double x = static_cast<double>(state.start_phase);
    for (std::size_t k = 0; k < n; ++k) {
      const double ratio = u == 0.0   ? static_cast<double>(a[k].ratio)
                           : u == 1.0 ? static_cast<double>(b[k].ratio)
                                      : u * static_cast<double>(b[k].ratio) + (1.0 - u) * static_cast<double>(a[k].ratio);
      bank.partials[k].phase = unit_phase::wrap(static_cast<double>(groups[k * kPartialControls]) * ratio * x);
    }
  }

  const float f = tuning_law::frequency_input(bank.tuning, inputs, controls);
  const double pm = static_cast<double>(controls[4]) * static_cast<double>(inputs[3]);
  const bool cartesian = state.interpolation == SpectralInterpolation::Cartesian;
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const SpectrumEntry& ea = a[k];
    const SpectrumEntry& eb = b[k];
    // The blended entry: ratio, and either the two coefficients or the
    // amplitude and phase.
    double ratio = 0.0;
    double first = 0.0;   // sine coefficient, or amplitude
    double second = 0.0;  // cosine coefficient, or phase
    // Exactly on a frame its entry is used unblended, which avoids rounding from the interpolation
    // and, in the polar case, takes the stored phase32.
    const SpectrumEntry* alone = u == 0.0 ? &ea : u == 1.0 ? &eb : nullptr;
    if (alone != nullptr) {
      ratio = static_cast<double>(alone->ratio);
      first = cartesian ? alone->sine : static_cast<double>(alone->amplitude);
      second = cartesian ? alone->cosine : static_cast<double>(alone->phase32);
    } else if (cartesian) {
      ratio = static_cast<double>(ea.ratio) * (1.0 - u) + static_cast<double>(eb.ratio) * u;
      // Blending coefficients lets opposed partials cancel: sine 1 and -1 at u = 0.5 give 0, where
      // blending equal amplitudes in the other mode would keep 1.
      first = eb.sine * u + ea.sine * (1.0 - u);
      second = eb.cosine * u + ea.cosine * (1.0 - u);
    } else {
      ratio = static_cast<double>(ea.ratio) * (1.0 - u) + static_cast<double>(eb.ratio) * u;
      first = static_cast<double>(ea.amplitude) * (1.0 - u) + static_cast<double>(eb.amplitude) * u;
      // Along the prepared step, not the shortest wrapped difference.
      second = ea.phase + u * ea.phase_step;
    }

    PartialRecord& partial = bank.partials[k];
    const std::span<const float> c = group(groups, k);
    // Used for both the increment and the modulation depth, so the two stay in proportion.
    const double scaled_ratio = static_cast<double>(c[0]) * ratio;
    const double inc = scaled_ratio * static_cast<double>(f) / static_cast<double>(rate);
    const double p = unit_phase::advance(partial.phase, inc);
    const double e = envelope_gain(partial, c, inputs[4], controls_changed);
    const double taper = alias_taper(inc);
    const double level = static_cast<double>(c[1]);
    const double offset = static_cast<double>(c[2]);
    if (cartesian) {
      const double sine = first * level;
      const double cosine = second * level;
      // Both coefficients must be zero to skip, since either one alone still sounds.
      if ((sine == 0.0 && cosine == 0.0) || taper == 0.0) continue;
      const double angle = scaled_ratio * pm + (p + offset) * kTwoPi;
      sum += e * ((cosine * std::cos(angle) + sine * std::sin(angle)) * taper);
    } else {
      const double z = first * level;
      if (z == 0.0 || taper == 0.0) continue;
      // The blended phase and the control offset are both in cycles, so they are added before the
      // conversion to radians.
      const double angle = scaled_ratio * pm + (p + (second + offset)) * kTwoPi;
      sum += e * (z * std::sin(angle) * taper);
    }
  }
  return static_cast<float>(static_cast<double>(controls[3]) * sum);
}

void SpectralMorphNode::request_restart(SpectralMorphState& state, float start_phase) noexcept {
  // Only records the request; the phases stay as they are until the next process call.
  state.start_phase = start_phase;
  state.restart_pending = true;
}

void SpectralMorphNode::copy_from_checkpoint(SpectralMorphState& state, const SpectralMorphState& twin) noexcept {
  // The spectrum and the interpolation mode are not copied, so the live state keeps those it was
  // constructed with. The pending flag and start phase are copied so that a restart not yet
  // carried out survives the checkpoint.
  PartialBank::copy_from_checkpoint(state.bank, twin.bank);
  state.restart_pending = twin.restart_pending;
  state.start_phase = twin.start_phase;
}

}  // namespace synth
