/*
 * Turns a note's frequency and detune, plus running modulation and expression, into the frequency
 * to play, with an optional glide between notes. `apply_master_tuning` sets the note and, when
 * gliding, the start pitch and the distance in semitones; each `advance` then moves the slew one
 * step and returns a clamped frequency, cached while its inputs stay the same. `MonoGlide` is the
 * simpler form, which slews a pitch in semitones from 440 Hz. Both share the slew and the jump
 * rule, and both take a new law only if it is valid.
 */
#include "synth/modular/runtime/pitch_delivery.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace {

double finite_or_zero(double value) noexcept { return std::isfinite(value) ? value : 0.0; }

bool audible_frequency(double hz) noexcept { return std::isfinite(hz) && hz >= 1e-6 && hz <= 1e6; }

SlewMode slew_mode(const GlideLaw& law) noexcept {
  return law.kind == GlideKind::Exponential ? SlewMode::Exponential : SlewMode::Linear;
}

// With glide off the law's own rise is ignored and the fixed one is used; `slew_fall` does the
// same.
double slew_rise(const GlideLaw& law) noexcept {
  return static_cast<double>(law.kind == GlideKind::Off ? glide_rule::kOffRise : law.rise);
}

double slew_fall(const GlideLaw& law) noexcept {
  return static_cast<double>(law.kind == GlideKind::Off ? glide_rule::kOffFall : law.fall);
}

SlewState glide_slew(double rate, const GlideLaw& law) noexcept {
  return SlewState::create(rate, slew_mode(law), slew_rise(law), slew_fall(law), 0.0);
}

// A valid configuration replaces the stored one and retunes the slew.
bool reconfigure(MonoConfig& stored, SlewState& slew, const MonoConfig& config) noexcept {
  // Checked before either write, so a refused config leaves the slew and the stored law in
  // agreement.
  if (!glide_law::validate(config.glide)) return false;
  slew.reconfigure(slew_mode(config.glide), slew_rise(config.glide), slew_fall(config.glide), 0.0);
  stored = config;
  return true;
}

// One slew step toward `target`, or a jump under the jump rule.
double glide_step(SlewState& slew, const MonoConfig& config, bool overlap, double target) noexcept {
  return slew.step(target, false, glide_rule::jumps(config, overlap), false).value;
}

// The compensation belongs to the old value; left in place, it would carry into the steps after
// the jump.
void jump_to(SlewState& slew, double value) noexcept {
  slew.value = value;
  slew.compensation = 0.0;
}

// a + b + c with every rounding error of the two additions added back
// before the one final rounding.
double pitch_compensated_sum(double a, double b, double c) noexcept {
  // Plain addition keeps the sign of zero: three -0.0 give -0.0, which adding a +0.0 error term
  // would turn into +0.0.
  if (a == 0.0 && b == 0.0 && c == 0.0) return a + b + c;
  // For 1e16, 1 and -1e16 the first sum rounds to 1e16 with error 1, the second gives 0, and the
  // result is 1; plain addition would give 0.
  const DoubleDouble first = DoubleDouble::two_sum(a, b);
  const DoubleDouble second = DoubleDouble::two_sum(first.hi, c);
  return second.hi + (first.lo + second.lo);
}

// f x 2^(semitones / 12), exactly f for 0 semitones.
double shifted(double hz, double semitones) noexcept {
  return semitones == 0.0 ? hz : hz * std::exp2(semitones / 12.0);
}

// 12 log2(to / from); within an octave either way through log1p, which
// keeps small intervals (and an exact octave) precise.
double semitones_between(double from, double to) noexcept {
  // From 440 to 880 the ratio term is 1, and log1p(1) / ln2 gives 12 semitones.
  if (to >= from * 0.5 && to <= from * 2.0) return 12.0 * (std::log1p((to - from) / from) / std::numbers::ln2);
  return 12.0 * std::log2(to / from);
}

}  // namespace

bool glide_rule::jumps(const MonoConfig& config, bool overlap) noexcept {
  if (config.glide.kind == GlideKind::Off) return true;
  return config.glide_application == GlideApplication::OverlapOnly && !overlap;
}

PitchGlide PitchGlide::create(double rate, const MonoConfig& config) noexcept {
  PitchGlide glide;
  glide.config = config;
  glide.slew = glide_slew(rate, config.glide);
  return glide;
}

// An invalid glide law is replaced by the fallback config. A polyphonic mode gets no glide at all,
// and later calls branch on that.
PitchDelivery PitchDelivery::create(double rate, const PlayMode& mode) noexcept {
  PitchDelivery delivery;
  if (mode.monophonic) {
    const MonoConfig config = glide_law::validate(mode.monophonic->glide) ? *mode.monophonic : kFallbackMonoConfig;
    delivery.glide = PitchGlide::create(rate, config);
  }
  return delivery;
}

// A glide starts from the pitch sounding now, even in the middle of an earlier glide. Going from
// 440 to 880 Hz sets base 440 and target offset 12, and the slew then runs from 0 to 12.
void ModularVoice::apply_master_tuning(PitchDelivery& delivery, std::uint8_t key, double frequency, double detune,
                                       bool overlap) noexcept {
  const double f = audible_frequency(frequency) ? frequency : 440.0;
  const double e = base::fsanitize(detune, 0.0, -96.0, 96.0);
  if (delivery.glide) {
    PitchGlide& glide = *delivery.glide;
    // The pitch sounding now, which a glide starts from.
    const double sounding =
        glide.settled ? shifted(delivery.frequency, delivery.detune) : shifted(glide.base, glide.current_offset);
    glide.overlap = overlap;
    const double next = shifted(f, e);
    // The first note after a reset has nothing to glide from, so it jumps whatever the law says.
    const bool glides = glide.started && glide.config.glide.kind != GlideKind::Off &&
                        (overlap || glide.config.glide_application == GlideApplication::Always);
    if (glides) {
      glide.base = sounding;
      glide.target_offset = semitones_between(sounding, next);
      glide.settled = glide.target_offset == 0.0;
    } else {
      glide.base = next;
      glide.target_offset = 0.0;
      glide.settled = true;
    }
    // Offsets are counted from the new base, so both the offset and the slew begin at 0.
    glide.current_offset = 0.0;
    jump_to(glide.slew, 0.0);
    glide.started = true;
  }
  // Written only now, because the sounding pitch above was worked out from the previous note's
  // values.
  delivery.frequency = f;
  delivery.detune = e;
  delivery.pitch = static_cast<double>(key > 127 ? 127 : key) + e;
}

// Each call moves the glide one step, so call it once per step of the rate the slew was created
// with. Inputs that are not finite count as 0.
double PitchDelivery::advance(double modulation, double expression) noexcept {
  modulation = finite_or_zero(modulation);
  expression = finite_or_zero(expression);
  double base_hz = frequency;
  double middle = detune;
  if (glide) {
    PitchGlide& g = *glide;
    const double h = glide_step(g.slew, g.config, g.overlap, g.target_offset);
    g.current_offset = h;
    if (g.config.glide.kind == GlideKind::Off) {
      g.settled = true;
    } else {
      // Arrival means the same bits as the target, not merely close to it.
      g.settled = (g.config.glide_application == GlideApplication::OverlapOnly && !g.overlap) ||
                  std::bit_cast<std::uint64_t>(h) == std::bit_cast<std::uint64_t>(g.target_offset);
    }
    // While gliding, the pitch is the old base plus the offset: 6 semitones above 440 is about
    // 622.25 Hz. Once settled, the note's own frequency and detune are used, free of rounding from
    // the trip through semitones.
    if (!g.settled) {
      base_hz = g.base;
      middle = h;
    }
  }
  const double sum = pitch_compensated_sum(modulation, middle, expression);
  const std::uint64_t base_bits = std::bit_cast<std::uint64_t>(base_hz);
  const std::uint64_t sum_bits = std::bit_cast<std::uint64_t>(sum);
  if (base_bits == cache_frequency_bits && sum_bits == cache_exponent_bits) return cache_output;
  cache_frequency_bits = base_bits;
  cache_exponent_bits = sum_bits;
  // A sum that overflowed to infinity leaves the base frequency.
  const double hz = std::isfinite(sum) ? shifted(base_hz, sum) : base_hz;
  cache_output = base::fclamp(hz, 1e-6, 1e6);
  return cache_output;
}

// Without a glide nothing is stored, but the result still tells whether the law is valid.
bool PitchDelivery::set_law(const MonoConfig& config) noexcept {
  if (!glide) return glide_law::validate(config.glide);
  return reconfigure(glide->config, glide->slew, config);
}

void PitchDelivery::reset() noexcept {
  frequency = 440.0;
  detune = 0.0;
  pitch = 69.0;
  // All ones is the bit pattern of a NaN, which no finite base frequency has, so the first
  // `advance` after a reset computes afresh.
  cache_frequency_bits = ~std::uint64_t{0};
  cache_exponent_bits = ~std::uint64_t{0};
  cache_output = 0.0;
  if (glide) {
    glide->slew.restart();
    glide->base = 440.0;
    glide->current_offset = 0.0;
    glide->target_offset = 0.0;
    glide->overlap = false;
    glide->started = false;
    glide->settled = true;
  }
}

// Both sides must agree on having a glide; the copy never creates or drops one.
void PitchDelivery::copy_from_checkpoint(PitchDelivery& target, const PitchDelivery& source) noexcept {
  if (target.glide.has_value() != source.glide.has_value()) {
    base::invariant_failure_abort("internal error: entered unreachable code: one pitch topology owns the cold checkpoint shape");
  }
  target.frequency = source.frequency;
  target.detune = source.detune;
  target.pitch = source.pitch;
  target.cache_frequency_bits = source.cache_frequency_bits;
  target.cache_exponent_bits = source.cache_exponent_bits;
  target.cache_output = source.cache_output;
  if (source.glide) *target.glide = *source.glide;
}

// `config` is the caller's own object, and `voice_mode::take` works on it directly.
MonoGlide MonoGlide::create(double rate, MonoConfig& config) noexcept {
  voice_mode::take(config);
  MonoGlide glide;
  glide.config = config;
  glide.slew = glide_slew(rate, config.glide);
  return glide;
}

// The target is in semitones from 440 Hz: 880 Hz with a detune of 0.5 gives 12.5. Input out of
// range returns false before anything changes, so the earlier target stays.
bool MonoGlide::start_note(double frequency_hz, double detune, bool note_overlaps) noexcept {
  if (!audible_frequency(frequency_hz)) return false;
  if (!std::isfinite(detune) || detune < -96.0 || detune > 96.0) return false;
  target = detune + 12.0 * std::log2(frequency_hz / 440.0);
  overlap = note_overlaps;
  if (!started || glide_rule::jumps(config, overlap)) jump_to(slew, target);
  started = true;
  return true;
}

double MonoGlide::sample() noexcept { return glide_step(slew, config, overlap, target); }

bool MonoGlide::set_law(const MonoConfig& next) noexcept { return reconfigure(config, slew, next); }

// The config is kept, and the next note jumps because `started` is false.
void MonoGlide::reset() noexcept {
  slew.restart();
  target = 0.0;
  started = false;
  overlap = false;
}

}  // namespace synth
