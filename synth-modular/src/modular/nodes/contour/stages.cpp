/*
 * Holds the stage machine behind the envelope and the rules for changing its settings while it
 * runs. begin_segment starts a stage from the current level, and advance_stage chains the stages,
 * pinning the level where a ramp must end exactly. A settings change passes through retune_with,
 * which replans only the stage in progress; other stages read the stored settings when they are
 * entered. Optional caches save repeated sanitizing and curve calculations, and null pointers
 * bypass them.
 */
#include "synth/modular/nodes/contour/stages.hpp"

#include <bit>
#include <cmath>

#include "synth/envelope/curve_step.hpp"

namespace synth {

namespace {

struct StagePlan {
  float ms;
  double target;
  float curvature;
};

std::uint32_t stage_bits(float x) noexcept { return std::bit_cast<std::uint32_t>(x); }

std::size_t slot_of(std::uint64_t n, float x) noexcept {
  // Folds the key to a slot from 0 to 7. Curvatures such as 0 or 0.5 have zero low bits, so the
  // length alone decides: 45 & 7 gives slot 5.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(stage_bits(x)) ^ n ^ (n >> 32)) & 7u);
}

envelope::CurveStep cached_step(ContourCoefficientCache& cache, std::uint64_t n, float x) noexcept {
  const auto matches = [&](const ContourCoefficientCache::Entry& e) { return e.n == n && e.x_bits == stage_bits(x); };
  if (matches(cache.entries[cache.last])) {
    const auto& e = cache.entries[cache.last];
    return {e.a, e.b};
  }
  const std::size_t slot = slot_of(n, x);
  auto& e = cache.entries[slot];
  // Each key has one possible slot, so a miss overwrites whatever entry was there. Keys compare by
  // bits, which lets a NaN curvature match itself.
  if (!matches(e)) {
    const envelope::CurveStep step = envelope::curve_step(n, x);
    e = {step.g, step.d0, n, stage_bits(x)};
  }
  cache.last = static_cast<std::uint8_t>(slot);
  return {e.a, e.b};
}

}  // namespace

ContourEnvelopeSettings contour::settings_from(const std::array<float, 9>& r) noexcept {
  // The values are positional: delay, attack, hold, decay, sustain, release, then the attack,
  // decay and release curvatures. The comparison in the adapter's differs relies on the same
  // order.
  return ContourEnvelopeSettings::sanitized({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]});
}

std::uint64_t ContourStages::stage_length(float ms, double rate) noexcept {
  const double samples = static_cast<double>(ms) * rate / 1000.0;
  // The negated test also sends NaN to 0. Positive lengths round up, so 1 ms at 44100 Hz is 44.1
  // samples and becomes 45, and huge ones stop at the 32-bit maximum.
  if (!(samples > 0.0)) return 0;
  if (samples >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint64_t>(std::ceil(samples));
}

void ContourStages::begin_segment(ContourStage next, std::uint64_t n, double to, float curvature) noexcept {
  stage = next;
  elapsed = 0;
  length = n;
  // The level itself is not changed here, so a caller that wants a different starting point must
  // set it first.
  start = level;
  target = to;
  progress = 0.0;
  compensation = 0.0;
  const envelope::CurveStep step = envelope::curve_step(n, curvature);
  a = step.g;
  b = step.d0;
}

void ContourStages::go_idle() noexcept {
  stage = ContourStage::Idle;
  level = 0.0;
  elapsed = 0;
  length = 0;
  start = 0.0;
  target = 0.0;
  progress = 0.0;
  compensation = 0.0;
  a = 0.0;
  b = 0.0;
}

void ContourStages::advance_stage() noexcept {
  switch (stage) {
    case ContourStage::Delay:
      begin_segment(ContourStage::Attack, length_of(settings.attack_ms), 1.0, settings.attack_curvature);
      break;
    case ContourStage::Attack:
      // Pins the peak before Hold copies it as its start. This removes rounding left by the ramp
      // and also makes a zero-length attack jump to 1.
      level = 1.0;
      begin_segment(ContourStage::Hold, length_of(settings.hold_ms), 1.0, 0.0f);
      break;
    case ContourStage::Hold:
      begin_segment(ContourStage::Decay, length_of(settings.decay_ms), settings.sustain, settings.decay_curvature);
      break;
    case ContourStage::Decay:
      level = settings.sustain;
      stage = ContourStage::Sustain;
      break;
    case ContourStage::Release:
      go_idle();
      break;
    case ContourStage::Idle:
    case ContourStage::Sustain:
      break;
  }
}

void ContourStages::restart_segment(ContourCoefficientCache* cache) noexcept {
  StagePlan plan{};
  switch (stage) {
    case ContourStage::Delay:
      plan = {settings.delay_ms, level, 0.0f};
      break;
    case ContourStage::Attack:
      plan = {settings.attack_ms, 1.0, settings.attack_curvature};
      break;
    case ContourStage::Hold:
      plan = {settings.hold_ms, level, 0.0f};
      break;
    case ContourStage::Decay:
      plan = {settings.decay_ms, settings.sustain, settings.decay_curvature};
      break;
    case ContourStage::Release:
      plan = {settings.release_ms, 0.0, settings.release_curvature};
      break;
    case ContourStage::Idle:
    case ContourStage::Sustain:
      return;
  }
  length = length_of(plan.ms);
  // elapsed is kept, so time already spent counts toward the new length. At 48000 Hz, 300 samples
  // into a stage retuned to 20 ms leaves 960 - 300 = 660 for a fresh curve from the current level.
  // Retuned to 5 ms (240 samples), nothing remains; the curve still gets a length of 1, and the
  // next step advances because elapsed is past length.
  const std::uint64_t remaining = elapsed > length ? 0 : length - elapsed;
  const std::uint64_t n = remaining == 0 ? 1 : remaining;
  start = level;
  target = plan.target;
  progress = 0.0;
  compensation = 0.0;
  const envelope::CurveStep step = cache ? cached_step(*cache, n, plan.curvature) : envelope::curve_step(n, plan.curvature);
  a = step.g;
  b = step.d0;
}

void ContourStages::retune(const ContourEnvelopeSettings& next) noexcept { retune_with(next, nullptr); }

void ContourStages::retune_with(const ContourEnvelopeSettings& next, ContourCoefficientCache* cache) noexcept {
  // Float comparison on purpose: a NaN on either side counts as a change.
  const ContourEnvelopeSettings& old = settings;
  // old refers to settings itself, so all the comparisons must be finished before the assignment
  // below. A sustain change counts as a decay change because it moves the decay's target.
  const bool delay = next.delay_ms != old.delay_ms;
  const bool attack = next.attack_ms != old.attack_ms || next.attack_curvature != old.attack_curvature;
  const bool hold = next.hold_ms != old.hold_ms;
  const bool sustain = next.sustain != old.sustain;
  const bool decay = next.decay_ms != old.decay_ms || sustain || next.decay_curvature != old.decay_curvature;
  const bool release = next.release_ms != old.release_ms || next.release_curvature != old.release_curvature;
  if (!(delay || attack || hold || decay || release)) return;
  settings = next;
  bool replan = false;
  switch (stage) {
    case ContourStage::Delay:
      replan = delay;
      break;
    case ContourStage::Attack:
      replan = attack;
      break;
    case ContourStage::Hold:
      replan = hold;
      break;
    case ContourStage::Decay:
      replan = decay;
      break;
    case ContourStage::Release:
      replan = release;
      break;
    case ContourStage::Sustain:
      // A held note glides to the new sustain level over a full decay time instead of jumping.
      // Other changes during Sustain are only stored.
      if (sustain) begin_segment(ContourStage::Decay, length_of(settings.decay_ms), settings.sustain, settings.decay_curvature);
      return;
    case ContourStage::Idle:
      return;
  }
  if (replan) restart_segment(cache);
}

void ContourStages::retune_raw(const std::array<float, 9>& raw, ContourSettingsCache* settings_cache,
                               ContourCoefficientCache* coefficient_cache) noexcept {
  ContourEnvelopeSettings next;
  if (settings_cache) {
    std::array<std::uint32_t, 9> raw_bits{};
    for (std::size_t i = 0; i < 9; ++i) raw_bits[i] = stage_bits(raw[i]);
    // The valid flag keeps a fresh cache from matching by accident. A hit skips only the
    // sanitizing; retune_with still compares the result with this envelope's own settings.
    if (!settings_cache->valid || settings_cache->raw_bits != raw_bits) {
      settings_cache->raw_bits = raw_bits;
      settings_cache->settings = contour::settings_from(raw);
      settings_cache->valid = true;
    }
    next = settings_cache->settings;
  } else {
    next = contour::settings_from(raw);
  }
  retune_with(next, coefficient_cache);
}

}  // namespace synth
