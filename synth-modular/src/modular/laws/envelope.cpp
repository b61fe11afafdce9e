/*
 * Runs a voice's ADSR envelope under one of two laws, a legacy single-precision one or a
 * double-precision one with compensated rounding. The law is picked at construction, and the
 * VoiceEnvelope methods and envelope_law functions forward to whichever object is held. For the
 * accurate law, configure turns times into per-sample coefficients and step consumes them one
 * sample at a time.
 */
#include "synth/modular/laws/envelope.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

// Attack aims at 1.3, so the distance left shrinks from 1.3 to 0.3 as the level goes from 0 to 1.
constexpr double kAttackLog = 1.4663370687934272;   // ln(1.3 / 0.3)
constexpr double kSustainLog = 6.907755278982137;   // ln(1000)
// This is ln(1.0001 / 0.0001): release from 1 to 0 while aiming at -0.0001.
constexpr double kReleaseLog = 9.210440366976517;
// At sustain 1 the decay logarithm is 0; the floor keeps its coefficient above zero.
constexpr double kDecayFloor = 0x1p-52;

// Solves (1 - c)^samples = exp(-log_ratio) for c. expm1 keeps the digits that 1 - exp would lose
// on long segments. `samples` must not be 0.
double segment_coefficient(double log_ratio, double samples) noexcept { return -std::expm1(-log_ratio / samples); }

}  // namespace

// The rate must be set first. Times become samples, at least one: 10 ms at 48000 Hz is 480
// samples, an attack coefficient of about 0.00305. Level and stage are left alone, so settings can
// change during a note.
void AccurateEnvelope::configure(const AdsrSettings& next) noexcept {
  settings = next;
  adsr::sanitize_settings(settings);
  const double r = rate / 1000.0;
  const auto n = [r](float ms) { return base::fmax(static_cast<double>(ms) * r, 1.0); };
  const double sustain = settings.sustain;
  attack_coefficient = segment_coefficient(kAttackLog, n(settings.attack_ms));
  decay_coefficient = segment_coefficient(base::fmax(std::log((1.0 - sustain + 0.001) / 0.001), kDecayFloor), n(settings.decay_ms));
  // Sustain follows a changed level over the decay time, after which a thousandth of the
  // difference remains.
  sustain_coefficient = segment_coefficient(kSustainLog, n(settings.decay_ms));
  release_coefficient = segment_coefficient(kReleaseLog, n(settings.release_ms));
}

double AccurateEnvelope::step() noexcept {
  // level += (target - level) x c, carrying the rounding error.
  const auto move = [this](double target, double c) {
    const double e = (target - level) * c - compensation;
    const double next = level + e;
    compensation = (next - level) - e;
    level = next;
  };
  const double sustain = settings.sustain;
  switch (stage) {
    case Stage::Attack:
      move(1.3, attack_coefficient);
      // Aiming past 1 makes the level cross it in finite time; the overshoot is cut and its
      // rounding error dropped.
      if (level >= 1.0) {
        level = 1.0;
        compensation = 0.0;
        stage = Stage::Decay;
        return 1.0;
      }
      break;
    case Stage::Decay: {
      const double before = level;
      move(sustain - 0.001, decay_coefficient);
      if (level <= sustain) {
        // Snap just when the level came down to sustain. If sustain was raised above the level
        // during decay, the Sustain stage climbs to it without a jump.
        if (before >= sustain) {
          level = sustain;
          compensation = 0.0;
        }
        stage = Stage::Sustain;
      }
      break;
    }
    case Stage::Sustain:
      move(sustain, sustain_coefficient);
      break;
    case Stage::Release:
      move(-0.0001, release_coefficient);
      if (level <= 0.0) {
        level = 0.0;
        compensation = 0.0;
        stage = Stage::Idle;
        return 0.0;
      }
      break;
    case Stage::Idle:
      break;
  }
  return base::fclamp(level, 0.0, 1.0);
}

std::uint8_t VoiceEnvelope::tag() const noexcept {
  if (const auto* a = accurate()) return static_cast<std::uint8_t>(a->stage);
  return kLegacyTag;
}

// The accurate level is kept, so a retrigger attacks from where the envelope stands.
void VoiceEnvelope::start() noexcept {
  if (auto* a = accurate()) {
    a->stage = AccurateEnvelope::Stage::Attack;
  } else {
    legacy()->start();
  }
}

void VoiceEnvelope::release() noexcept {
  // Without this test an idle accurate envelope would enter Release again.
  if (is_idle()) return;
  if (auto* a = accurate()) {
    a->stage = AccurateEnvelope::Stage::Release;
  } else {
    legacy()->release();
  }
}

void VoiceEnvelope::reset() noexcept {
  if (auto* a = accurate()) {
    a->stage = AccurateEnvelope::Stage::Idle;
    a->level = 0.0;
    a->compensation = 0.0;
  } else {
    legacy()->silence();
  }
}

bool VoiceEnvelope::is_idle() const noexcept {
  if (const auto* a = accurate()) return a->stage == AccurateEnvelope::Stage::Idle;
  return legacy()->is_idle();
}

double VoiceEnvelope::level() const noexcept {
  if (const auto* a = accurate()) return a->level;
  return legacy()->level();
}

VoiceEnvelope envelope_law::construct(float sample_rate, AdsrSettings settings, AccuracyLaw law) noexcept {
  if (law == AccuracyLaw::LegacyF32) return VoiceEnvelope(AdsrEnvelope::create(sample_rate, settings));
  AccurateEnvelope accurate;
  // The rate has to be in place before configure reads it; a non-finite one becomes 48000 and a
  // low one 8000.
  accurate.rate = std::isfinite(sample_rate) ? base::fmax(static_cast<double>(sample_rate), 8000.0) : 48000.0;
  accurate.configure(settings);
  return VoiceEnvelope(accurate);
}

void envelope_law::reconfigure(VoiceEnvelope& envelope, AdsrSettings settings) noexcept {
  if (auto* legacy = envelope.legacy()) {
    legacy->set_settings(settings);
  } else {
    envelope.accurate()->configure(settings);
  }
}

double envelope_law::step(VoiceEnvelope& envelope) noexcept {
  if (auto* legacy = envelope.legacy()) return legacy->tick();
  return envelope.accurate()->step();
}

void envelope_law::copy_from_checkpoint(VoiceEnvelope& live, const VoiceEnvelope& twin) noexcept {
  // Both sides must hold the same law, as the assignments below dereference the same alternative
  // in each.
  if (live.law() != twin.law()) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint envelope law is bound by its Program");
  }
  if (AdsrEnvelope* legacy = live.legacy()) {
    *legacy = *twin.legacy();
  } else {
    *live.accurate() = *twin.accurate();
  }
}

}  // namespace synth
