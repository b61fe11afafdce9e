/*
 * Gives the host a numbered list of instrument parameters and maps each number onto the structured
 * state behind it. Reads go through value, which falls back from live settings to remembered ones
 * and then to defaults. Changes are made on a copy that replaces the object only if the whole of
 * it validates, so a refused change leaves the state as it was. Settings that are switched out,
 * such as an unused glide law or reference, are kept in an optional memory and come back when
 * switched in again. Updates arriving as control messages are sorted by payload type onto these
 * same paths.
 */
#include "synth/modular/control/instrument_parameters.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/overloaded.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {
namespace {

using S = ParameterScale;

// In these choice tables each number equals its position, which the range built by choice relies
// on, and matches the numbers that value and set convert to and from.
constexpr HostParameterChoice kPlayModes[] = {{"Polyphonic", 0}, {"Monophonic", 1}};
constexpr HostParameterChoice kPriorities[] = {{"Last played", 0}, {"Highest key", 1}, {"Lowest key", 2}};
constexpr HostParameterChoice kOffOn[] = {{"Off", 0}, {"On", 1}};
constexpr HostParameterChoice kLegatoVelocities[] = {{"Keep first note", 0}, {"Follow each note", 1}};
constexpr HostParameterChoice kGlideApplications[] = {{"Every note", 0}, {"Overlapping notes only", 1}};
constexpr HostParameterChoice kGlideLaws[] = {{"Off", 0}, {"Linear rate", 1}, {"Exponential time constant", 2}};

// The binary32 value nearest 0.01, the shortest exponential glide time.
constexpr double kShortestGlideMs = static_cast<double>(0.01f);

constexpr HostParameterDescriptor continuous(std::uint8_t id, std::string_view label, std::string_view unit,
                                             double minimum, double maximum, double default_value, S scale,
                                             bool wide = false) {
  return {label, unit, {}, minimum, maximum, default_value, id, scale, wide};
}

// The range is taken from the table's length: three choices give 0 to 2. An empty table would wrap
// the subtraction, so at least one choice is required.
constexpr HostParameterDescriptor choice(std::uint8_t id, std::string_view label,
                                         std::span<const HostParameterChoice> choices, double default_value) {
  return {label, "", choices, 0.0, static_cast<double>(choices.size() - 1), default_value, id, S::Integer, false};
}

// A row's position must equal its id, because value, set and validate index by number and row 19
// is used directly for reference frequencies. The defaults of rows 12 to 15 repeat the glide
// constants that follow and must change with them.
constexpr std::array<HostParameterDescriptor, kHostParameterCount> kDescriptors{
    continuous(0, "Attack", "ms", 0.5, 20000, 5, S::Set),
    continuous(1, "Decay", "ms", 1, 20000, 150, S::Set),
    continuous(2, "Sustain", "linear", 0, 1, 0.7, S::Linear),
    continuous(3, "Release", "ms", 2, 30000, 250, S::Set),
    continuous(4, "Voice gain", "linear", 0, 4, 0.5, S::Linear),
    continuous(5, "Velocity amount", "linear", 0, 1, 1, S::Linear),
    choice(6, "Play mode", kPlayModes, 0),
    choice(7, "Note priority", kPriorities, 0),
    choice(8, "Legato", kOffOn, 1),
    choice(9, "Legato velocity", kLegatoVelocities, 0),
    choice(10, "Glide application", kGlideApplications, 1),
    choice(11, "Glide law", kGlideLaws, 0),
    continuous(12, "Linear glide rise", "st/s", 0, 1e9, 24, S::Linear),
    continuous(13, "Linear glide fall", "st/s", 0, 1e9, 36, S::Linear),
    continuous(14, "Exponential glide rise", "ms", kShortestGlideMs, 60000, 80, S::Set),
    continuous(15, "Exponential glide fall", "ms", kShortestGlideMs, 60000, 120, S::Set),
    continuous(16, "Master transpose", "st", -96, 96, 0, S::Linear),
    continuous(17, "Master fine tune", "cent", -1200, 1200, 0, S::Linear),
    choice(18, "Override reference", kOffOn, 0),
    continuous(19, "Reference frequency", "Hz", 0.000001, 1000000, 440, S::Set, true),
};

// Used when a glide pair is neither in the current law nor remembered.
constexpr LinearGlideRates kDefaultLinearGlide{24.0f, 36.0f};
constexpr ExponentialGlideTimes kDefaultExponentialGlide{80.0f, 120.0f};

using synth::same_bits;

// Checks remembered settings directly, because value shows only those in use: a remembered mono
// setup is hidden while a live one exists. Absent entries are valid.
bool memory_is_valid(const ControlMemory& memory) noexcept {
  if (memory.mono && !glide_law::validate(memory.mono->glide)) return false;
  if (memory.linear_glide && !glide_law::validate(*memory.linear_glide)) return false;
  if (memory.exponential_glide && !glide_law::validate(*memory.exponential_glide)) return false;
  if (memory.reference_hz && !kDescriptors[19].accepts(*memory.reference_hz)) return false;
  return true;
}

bool within(float value, float lo, float hi) noexcept { return std::isfinite(value) && value >= lo && value <= hi; }

}  // namespace

bool HostParameterDescriptor::accepts(double x) const noexcept {
  return ParameterDomain64{minimum, maximum, default_value, scale, wide}.contains(x);
}

std::span<const HostParameterDescriptor, kHostParameterCount> host_parameter_descriptors() noexcept {
  return kDescriptors;
}

// Relies on the Envelope catalogue listing attack, decay, sustain and release as its first four
// rows, in that order. Limits are taken at the given sample rate.
VoiceSettings voice_settings::sanitize_at_rate(const VoiceSettings& s, float sample_rate) noexcept {
  const auto rows = parameter_descriptors(NodeKind{NodeType::Envelope});
  VoiceSettings out;
  out.envelope.attack_ms = rows[0].clamp_at_rate(s.envelope.attack_ms, sample_rate);
  out.envelope.decay_ms = rows[1].clamp_at_rate(s.envelope.decay_ms, sample_rate);
  out.envelope.sustain = rows[2].clamp_at_rate(s.envelope.sustain, sample_rate);
  out.envelope.release_ms = rows[3].clamp_at_rate(s.envelope.release_ms, sample_rate);
  // Non-finite input takes the default before clamping, so an infinite gain becomes 0.5, while a
  // gain of 9 becomes 4.
  out.velocity_amount = base::fclamp(std::isfinite(s.velocity_amount) ? s.velocity_amount : 1.0f, 0.0f, 1.0f);
  out.gain = base::fclamp(std::isfinite(s.gain) ? s.gain : 0.5f, 0.0f, 4.0f);
  return out;
}

// Repairs input where validate would refuse it: finite numbers are clamped, and a non-finite one
// keeps the current setting. A transpose of 200 becomes 96.
TuningControls tuning_controls::sanitized(const TuningControls& u, const TuningControls& current) noexcept {
  TuningControls out;
  out.transpose_semitones =
      std::isfinite(u.transpose_semitones) ? base::fclamp(u.transpose_semitones, -96.0f, 96.0f) : current.transpose_semitones;
  out.fine_cents = std::isfinite(u.fine_cents) ? base::fclamp(u.fine_cents, -1200.0f, 1200.0f) : current.fine_cents;
  // An absent reference is a request to drop the override, unlike a non-finite one, which leaves
  // the current state, set or absent, in place.
  if (!u.reference_hz) {
    out.reference_hz.reset();
  } else if (std::isfinite(*u.reference_hz)) {
    out.reference_hz = base::fclamp(*u.reference_hz, 0.000001, 1000000.0);
  } else {
    out.reference_hz = current.reference_hz;
  }
  return out;
}

std::expected<void, std::string_view> tuning_controls::validate(const TuningControls& c) noexcept {
  const bool reference_ok = !c.reference_hz || kDescriptors[19].accepts(*c.reference_hz);
  if (within(c.transpose_semitones, -96.0f, 96.0f) && within(c.fine_cents, -1200.0f, 1200.0f) && reference_ok) return {};
  return std::unexpected(kInvalidMessage);
}

// The live setup wins, then the remembered one, then the fallback, so mono settings can be read
// and edited even while the instrument is polyphonic.
MonoConfig InstrumentParameters::mono_in_force() const noexcept {
  if (play.monophonic) return *play.monophonic;
  if (memory && memory->mono) return *memory->mono;
  return kFallbackMonoConfig;
}

// Creates the memory on first use, so this is for writing; readers test memory themselves to avoid
// creating it.
ControlMemory& InstrumentParameters::memory_slots() noexcept {
  if (!memory) memory.emplace();
  return *memory;
}

// Writes to the place mono_in_force reads first, so an edit is seen by the next read. In
// polyphonic mode it goes to memory and waits for the return to mono.
void InstrumentParameters::store_mono_in_force(const MonoConfig& config) noexcept {
  if (play.monophonic) {
    play.monophonic = config;
  } else {
    memory_slots().mono = config;
  }
}

// Linear and exponential pairs have separate slots, so saving one leaves the other alone. A law of
// any other kind saves nothing.
void InstrumentParameters::remember_glide(const GlideLaw& law) noexcept {
  if (law.kind == GlideKind::Linear) memory_slots().linear_glide = LinearGlideRates{law.rise, law.fall};
  if (law.kind == GlideKind::Exponential) memory_slots().exponential_glide = ExponentialGlideTimes{law.rise, law.fall};
}

// Gives the number the host should see, even for settings not in use. An unknown number yields
// NaN.
double InstrumentParameters::value(std::size_t n) const noexcept {
  const MonoConfig mono = mono_in_force();
  switch (n) {
    case 0: return voice.envelope.attack_ms;
    case 1: return voice.envelope.decay_ms;
    case 2: return voice.envelope.sustain;
    case 3: return voice.envelope.release_ms;
    case 4: return voice.gain;
    case 5: return voice.velocity_amount;
    case 6: return play.is_monophonic() ? 1.0 : 0.0;
    case 7: return static_cast<double>(mono.priority);
    case 8: return mono.legato ? 1.0 : 0.0;
    case 9: return static_cast<double>(mono.velocity);
    case 10: return static_cast<double>(mono.glide_application);
    case 11: return static_cast<double>(mono.glide.kind);
    case 12:
    case 13: {
      // The current law holds the truth if it is linear; otherwise the remembered pair is shown,
      // then 24 and 36. The exponential case below follows the same order.
      LinearGlideRates rates = kDefaultLinearGlide;
      if (mono.glide.kind == GlideKind::Linear) {
        rates = {mono.glide.rise, mono.glide.fall};
      } else if (memory && memory->linear_glide) {
        rates = *memory->linear_glide;
      }
      return n == 12 ? rates.rise_semitones_per_second : rates.fall_semitones_per_second;
    }
    case 14:
    case 15: {
      ExponentialGlideTimes times = kDefaultExponentialGlide;
      if (mono.glide.kind == GlideKind::Exponential) {
        times = {mono.glide.rise, mono.glide.fall};
      } else if (memory && memory->exponential_glide) {
        times = *memory->exponential_glide;
      }
      return n == 14 ? times.rise_ms : times.fall_ms;
    }
    case 16: return tuning.transpose_semitones;
    case 17: return tuning.fine_cents;
    case 18: return tuning.reference_hz ? 1.0 : 0.0;
    case 19:
      // With the override off, the frequency that switching it on would bring back is shown: the
      // remembered one, or else the patch's own.
      if (tuning.reference_hz) return *tuning.reference_hz;
      if (memory && memory->reference_hz) return *memory->reference_hz;
      return patch_reference_hz;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

// The loop sees only what value shows, so the patch reference, which an override can hide, and the
// memory are checked first.
bool InstrumentParameters::validate() const noexcept {
  if (!kDescriptors[19].accepts(patch_reference_hz)) return false;
  if (memory && !memory_is_valid(*memory)) return false;
  for (std::size_t n = 0; n < kHostParameterCount; ++n) {
    if (!kDescriptors[n].accepts(value(n))) return false;
  }
  return true;
}

// Changes one parameter by number. Returns false, with nothing changed, for an unknown number, a
// value outside its descriptor or a result that does not validate.
bool InstrumentParameters::set(std::size_t n, double x) noexcept {
  if (n >= kHostParameterCount || !kDescriptors[n].accepts(x)) return false;
  const GlideKind law = mono_in_force().glide.kind;
  // True when value(n) reads live state and not a remembered or default number. Only then can an
  // equal value be skipped: with glide off and no memory, 12 shows the default 24, and setting it
  // to 24 must still record that pair.
  const bool in_force = n <= 6 || (n >= 16 && n <= 18) || (n <= 11 && play.is_monophonic()) ||
                        ((n == 12 || n == 13) && law == GlideKind::Linear) ||
                        ((n == 14 || n == 15) && law == GlideKind::Exponential) ||
                        (n == 19 && tuning.reference_hz.has_value());
  // The comparison is of exact bits. A double 0.7 differs from a stored binary32 0.7 once widened,
  // so it goes on to the write, which stores the same number again.
  if (in_force && same_bits(value(n), x)) return validate();

  // Switching mode also has to save or restore the mono setup, which set_play_configuration does.
  // Passing mono_in_force brings back the remembered one.
  if (n == 6) return set_play_configuration(x != 0.0 ? PlayMode::mono(mono_in_force()) : PlayMode::polyphonic());

  InstrumentParameters copy = *this;
  // Fields other than the reference are stored as binary32, so the closing validate judges the
  // rounded number. This is why the shortest glide time is itself a binary32 value: 0.01f lies
  // slightly below 0.01 and would fail against that limit.
  const float narrow = static_cast<float>(x);
  MonoConfig mono = copy.mono_in_force();
  switch (n) {
    case 0: copy.voice.envelope.attack_ms = narrow; break;
    case 1: copy.voice.envelope.decay_ms = narrow; break;
    case 2: copy.voice.envelope.sustain = narrow; break;
    case 3: copy.voice.envelope.release_ms = narrow; break;
    case 4: copy.voice.gain = narrow; break;
    case 5: copy.voice.velocity_amount = narrow; break;
    case 7:
    case 8:
    case 9:
    case 10:
      if (n == 7) mono.priority = static_cast<NotePriority>(static_cast<std::uint8_t>(x));
      if (n == 8) mono.legato = x != 0.0;
      if (n == 9) mono.velocity = x != 0.0 ? VelocityMode::FollowNote : VelocityMode::KeepInitial;
      if (n == 10) mono.glide_application = x != 0.0 ? GlideApplication::OverlapOnly : GlideApplication::Always;
      copy.store_mono_in_force(mono);
      break;
    case 11: {
      // Must come before the new law is chosen, or the outgoing pair would be lost. Leaving linear
      // at 10 and 20 for exponential stores them, and a later return to linear finds 10 and 20 and
      // not the defaults.
      copy.remember_glide(mono.glide);
      const auto kind = static_cast<GlideKind>(static_cast<std::uint8_t>(x));
      if (kind == GlideKind::Linear) {
        const LinearGlideRates r =
            copy.memory && copy.memory->linear_glide ? *copy.memory->linear_glide : kDefaultLinearGlide;
        mono.glide = glide_law::linear(r);
      } else if (kind == GlideKind::Exponential) {
        const ExponentialGlideTimes t = copy.memory && copy.memory->exponential_glide ? *copy.memory->exponential_glide
                                                                                      : kDefaultExponentialGlide;
        mono.glide = glide_law::exponential(t);
      } else {
        mono.glide = GlideLaw{};
      }
      copy.store_mono_in_force(mono);
      break;
    }
    case 12:
    case 13:
    case 14:
    case 15: {
      const bool linear = n <= 13;
      const bool rise = n == 12 || n == 14;
      // A glide law is stored as a pair, so the half not being set is read through value. With
      // glide off and nothing remembered, setting 12 to 10 yields 10 and 36.
      const float pair_rise = static_cast<float>(copy.value(linear ? 12 : 14));
      const float pair_fall = static_cast<float>(copy.value(linear ? 13 : 15));
      GlideLaw pair{linear ? GlideKind::Linear : GlideKind::Exponential, rise ? narrow : pair_rise,
                    rise ? pair_fall : narrow};
      // A pair of the kind in use changes the law itself; one of another kind is only remembered,
      // so editing it does not switch the law.
      if (mono.glide.kind == pair.kind) {
        mono.glide = pair;
        copy.store_mono_in_force(mono);
      } else {
        copy.remember_glide(pair);
      }
      break;
    }
    case 16: copy.tuning.transpose_semitones = narrow; break;
    case 17: copy.tuning.fine_cents = narrow; break;
    case 18:
      if (x != 0.0) {
        // Switching on an override that is already on must not replace its frequency with the
        // remembered one.
        if (!copy.tuning.reference_hz) {
          copy.tuning.reference_hz =
              copy.memory && copy.memory->reference_hz ? *copy.memory->reference_hz : copy.patch_reference_hz;
        }
      } else if (copy.tuning.reference_hz) {
        // Saved before the reset, so that switching the override back on restores it.
        copy.memory_slots().reference_hz = *copy.tuning.reference_hz;
        copy.tuning.reference_hz.reset();
      }
      break;
    case 19:
      // Without an override the frequency is only remembered; it shows in value but does not
      // switch the override on.
      if (copy.tuning.reference_hz) {
        copy.tuning.reference_hz = x;
      } else {
        copy.memory_slots().reference_hz = x;
      }
      break;
    default: return false;
  }
  if (!copy.validate()) return false;
  *this = copy;
  return true;
}

// Replaces the play mode as a whole, keeping what it displaces. The new glide law is checked
// first, and the finished copy is validated before it takes effect.
bool InstrumentParameters::set_play_configuration(const PlayMode& c) noexcept {
  if (c.monophonic && !glide_law::validate(c.monophonic->glide)) return false;
  InstrumentParameters copy = *this;
  if (!c.monophonic) {
    // Going polyphonic would discard the live mono setup, so it is moved to memory, where
    // mono_in_force looks next. If already polyphonic, the earlier memory stays.
    if (copy.play.monophonic) copy.memory_slots().mono = *copy.play.monophonic;
    copy.play = PlayMode::polyphonic();
  } else {
    const MonoConfig leaving = copy.mono_in_force();
    // A pair is remembered only when the kind changes. With the same kind, the new pair simply
    // takes the old one's place.
    if (leaving.glide.kind != c.monophonic->glide.kind) copy.remember_glide(leaving.glide);
    copy.play = c;
  }
  if (!copy.validate()) return false;
  *this = copy;
  return true;
}

// Refuses controls out of range without clamping them; apply_update runs them through sanitized
// first.
bool InstrumentParameters::apply_tuning(const TuningControls& u) noexcept {
  if (!tuning_controls::validate(u)) return false;
  InstrumentParameters copy = *this;
  // Must precede the assignment of the new controls, which would erase the override before it
  // could be remembered.
  if (!u.reference_hz && copy.tuning.reference_hz) copy.memory_slots().reference_hz = *copy.tuning.reference_hz;
  copy.tuning = u;
  if (!copy.validate()) return false;
  *this = copy;
  return true;
}

// Returns whether the update was taken; payload types without a handler of their own are refused.
// The sample rate matters only to voice settings, whose envelope limits depend on it.
bool InstrumentParameters::apply_update(const ModularControl& update, float sample_rate) noexcept {
  return std::visit(
      base::Overloaded{
          [&](const InstrumentParameters& record) {
            // A whole record is taken only if it is valid, has the bit-identical patch reference
            // and is in the same mode, mono or polyphonic, as this one. Its memory then replaces
            // the present memory too.
            if (!record.validate() || !same_bits(record.patch_reference_hz, patch_reference_hz) ||
                record.play.is_monophonic() != play.is_monophonic()) {
              return false;
            }
            *this = record;
            return true;
          },
          [&](const VoiceSettings& settings) {
            InstrumentParameters copy = *this;
            // Sanitizing first means that out-of-range voice settings are pulled into range and do
            // not cause the update to be refused.
            copy.voice = voice_settings::sanitize_at_rate(settings, sample_rate);
            if (!copy.validate()) return false;
            *this = copy;
            return true;
          },
          [&](const TuningControls& controls) { return apply_tuning(tuning_controls::sanitized(controls, tuning)); },
          [&](const PlayMode& configuration) {
            return play.is_monophonic() && set_play_configuration(configuration);
          },
          [&](const HostParameterControl& host) {
            // The play mode never changes on a running instrument.
            return host.parameter != 6 && set(host.parameter, host.value);
          },
          [](const auto&) { return false; },
      },
      update.payload);
}

// Kinds other than the comb resonator have no layout, which is a normal empty result. For a comb,
// the rate and minimum frequency must already be acceptable: a failed creation is reported as a
// broken invariant, not returned to the caller.
std::optional<CombLayout> comb_layout_for(const NodeKind& kind, double internal_sample_rate) {
  if (kind.type != NodeType::CombResonator) return std::nullopt;
  auto layout = CombLayout::create(internal_sample_rate, kind.minimum_frequency_hz);
  if (!layout) base::invariant_failure("prepared comb construction and bounded internal sample rate");
  return *layout;
}

}  // namespace synth
