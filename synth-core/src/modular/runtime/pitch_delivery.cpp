/*
 * Turns a note's reference frequency and bend, plus live bend and offset, into a frequency for
 * each sample, with an optional glide between notes. Glide works in semitones relative to 440 Hz:
 * start_note and retarget set the target, and each sample or advance call moves the slew one step
 * towards it. Calling both for the same sample would therefore run the glide at double speed.
 */
#include "synth/modular/runtime/pitch_delivery.hpp"

#include <bit>
#include <cmath>

#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace {

double finite_or_zero(double value) noexcept { return std::isfinite(value) ? value : 0.0; }

// The slew's coefficients for a valid law at `rate`.
void configure(GlideSlew& slew, const GlideLaw& law, double rate) noexcept {
  const SlewMode mode = law.kind == GlideKind::Exponential ? SlewMode::Exponential : SlewMode::Linear;
  // The compensation is a rounding residue of the old mode's stepping and means nothing in the new
  // one. The value is kept, so a change of law does not jump the pitch.
  if (mode != slew.mode) slew.compensation = 0.0;
  slew.mode = mode;
  switch (law.kind) {
    case GlideKind::Off:
      slew.rise = static_cast<double>(PitchDelivery::kOffRise) / rate;
      slew.fall = static_cast<double>(PitchDelivery::kOffFall) / rate;
      slew.gliding = false;
      break;
    case GlideKind::Linear:
      slew.rise = static_cast<double>(law.rise) / rate;
      slew.fall = static_cast<double>(law.fall) / rate;
      slew.gliding = true;
      break;
    case GlideKind::Exponential:
      // One-pole coefficient 1 - exp(-1000 / (ms * rate)). A rise of 100 at 48000 Hz gives about
      // 0.000208 per sample; expm1 keeps the precision that subtracting from 1 would lose at such
      // small values.
      slew.rise = -std::expm1(-1000.0 / (static_cast<double>(law.rise) * rate));
      slew.fall = -std::expm1(-1000.0 / (static_cast<double>(law.fall) * rate));
      slew.gliding = true;
      break;
  }
}

double step(GlideSlew& slew, double target) noexcept {
  if (!slew.gliding) {
    slew.value = target;
    slew.compensation = 0.0;
    return target;
  }
  // Direction is chosen afresh on each step, so a target that moves to the other side of the value
  // switches between rise and fall at once.
  const double coefficient = slew.value <= target ? slew.rise : slew.fall;
  slew.value = control_law::clamp_range_f64(coefficient, slew.mode, slew.value, target, slew.compensation);
  return slew.value;
}

void jump(GlideSlew& slew, double target) noexcept {
  slew.value = target;
  slew.compensation = 0.0;
}

// a + b + c with every rounding error of the two additions added back
// before the one final rounding.
double compensated_sum(double a, double b, double c) noexcept {
  if (a == 0.0 && b == 0.0 && c == 0.0) return a + b + c;
  const DoubleDouble first = DoubleDouble::two_sum(a, b);
  const DoubleDouble second = DoubleDouble::two_sum(first.hi, c);
  return second.hi + (first.lo + second.lo);
}

double pitch_relative_to_a4(double reference_hz, double bend) noexcept {
  // Semitones from 440 Hz: a reference of 880 with a bend of 2 gives 12 + 2 = 14.
  return bend + 12.0 * std::log2(reference_hz / 440.0);
}

}  // namespace

PitchDelivery PitchDelivery::create(const std::optional<GlideLaw>& law, double rate) noexcept {
  PitchDelivery delivery;
  delivery.rate_ = base::fsanitize(rate, 48000.0, 1.0, 1536000.0);
  if (law) {
    Glide glide;
    // An invalid law is replaced by the default one, so the glide still exists and set_law can
    // change it later.
    glide.law = glide_law::validate(*law) ? *law : GlideLaw{};
    configure(glide.slew, glide.law, delivery.rate_);
    delivery.glide_ = glide;
  }
  return delivery;
}

double PitchDelivery::sample() noexcept {
  if (!glide_) return pitch_relative_to_a4(reference_hz_, note_bend_);
  return step(glide_->slew, glide_->target);
}

bool PitchDelivery::retarget(double reference_hz, double bend, bool legato) noexcept {
  // Bad input is refused before anything is written, so the old target stays in force.
  if (!std::isfinite(reference_hz) || reference_hz < 1e-6 || reference_hz > 1e6) return false;
  if (!std::isfinite(bend) || std::fabs(bend) > 96.0) return false;
  if (!glide_) return true;
  Glide& glide = *glide_;
  glide.target = pitch_relative_to_a4(reference_hz, bend);
  glide.legato = legato;
  // The first note has no earlier pitch to glide from, so it starts on its target.
  if (!glide.started || !glide.slew.gliding) jump(glide.slew, glide.target);
  glide.started = true;
  return true;
}

bool PitchDelivery::set_law(const GlideLaw& law) noexcept {
  if (!glide_law::validate(law)) return false;
  // Without a glide from create, a valid law is accepted but has no effect.
  if (!glide_) return true;
  configure(glide_->slew, law, rate_);
  glide_->law = law;
  return true;
}

void PitchDelivery::start_note(std::uint8_t key, double reference_hz, double bend, bool legato) noexcept {
  // Unlike retarget, a note start cannot be refused, so an unusable reference becomes 440 Hz.
  reference_hz_ = std::isfinite(reference_hz) && reference_hz >= 1e-6 && reference_hz <= 1e6 ? reference_hz : 440.0;
  note_bend_ = base::fsanitize(bend, 0.0, -96.0, 96.0);
  pitch_ = static_cast<double>(key > 127 ? 127 : key) + note_bend_;
  if (!glide_) return;
  Glide& glide = *glide_;
  glide.target = pitch_relative_to_a4(reference_hz_, note_bend_);
  glide.legato = legato;
  if (!glide.started || !glide.slew.gliding) jump(glide.slew, glide.target);
  glide.started = true;
}

double PitchDelivery::advance(double bend, double offset) noexcept {
  bend = finite_or_zero(bend);
  offset = finite_or_zero(offset);
  double reference = reference_hz_;
  double first = note_bend_;
  if (glide_) {
    const double glided = step(glide_->slew, glide_->target);
    // While gliding, the slewed value already contains the note's reference and bend, so it is
    // applied to 440 Hz. On arrival the note's own reference and bend take over, which avoids the
    // rounding of a log2 and exp2 round trip: a 442 Hz reference with no bends returns exactly
    // 442.
    if (glided != glide_->target) {
      reference = 440.0;
      first = glided;
    }
  }
  const double sum = compensated_sum(first, bend, offset);
  const std::uint64_t reference_bits = std::bit_cast<std::uint64_t>(reference);
  const std::uint64_t sum_bits = std::bit_cast<std::uint64_t>(sum);
  // Comparing bit patterns skips exp2 while the pitch is steady.
  if (reference_bits == cache_reference_bits_ && sum_bits == cache_sum_bits_) return cache_output_;
  cache_reference_bits_ = reference_bits;
  cache_sum_bits_ = sum_bits;
  double frequency = reference;
  // Twelve semitones double the reference, so 440 with a sum of 12 gives 880. A sum that
  // overflowed leaves the reference unchanged.
  if (sum != 0.0 && std::isfinite(sum)) frequency = reference * std::exp2(sum / 12.0);
  cache_output_ = base::fclamp(frequency, 1e-6, 1e6);
  return cache_output_;
}

void PitchDelivery::reset() noexcept {
  reference_hz_ = 440.0;
  note_bend_ = 0.0;
  pitch_ = 69.0;
  // All ones is a NaN pattern, which no finite reference matches, so the next advance recomputes
  // instead of returning the cleared output.
  cache_reference_bits_ = ~std::uint64_t{0};
  cache_sum_bits_ = ~std::uint64_t{0};
  cache_output_ = 0.0;
  if (glide_) {
    jump(glide_->slew, 0.0);
    glide_->target = 0.0;
    glide_->started = false;
    glide_->legato = false;
  }
}

}  // namespace synth
