/*
 * Merges three parameter sets so that what the target changed from the base wins and the rest
 * follows the live set. merge_parameters starts from a copy of the target, merges the control
 * memory through merge_control_memory, then walks the numbered parameters and writes the live
 * value where the target made no change. The memory also helps to detect a change, through
 * stored_form. The inputs are only read, and the result is returned by value.
 */
#include "synth/modular/host/mapping_parameters.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "synth/numeric/same_bits.hpp"

namespace synth {

namespace {

using synth::same_bits;
// For GlideLaw this non-template overload is chosen over the template below. The overloads must
// stand ahead of pick: for built-in types such as double, lookup from there sees only earlier
// declarations.
bool same_bits(const GlideLaw& a, const GlideLaw& b) noexcept {
  return a.kind == b.kind && same_bits(a.rise, b.rise) && same_bits(a.fall, b.fall);
}
template <class T>
bool same_bits(const T& a, const T& b) noexcept {
  return a == b;
}

// One component: the target's when the target changed it, else the live one.
template <class T>
T pick(const T& base, const T& live, const T& target) noexcept {
  return same_bits(base, target) ? live : target;
}

// The glide law is picked as one unit. If the target alters only its fall, its kind and rise come
// along and live changes to those are dropped.
MonoConfig merge_fields(const MonoConfig& base, const MonoConfig& live, const MonoConfig& target) noexcept {
  MonoConfig out;
  out.glide = pick(base.glide, live.glide, target.glide);
  out.legato = pick(base.legato, live.legato, target.legato);
  out.velocity = pick(base.velocity, live.velocity, target.velocity);
  out.glide_application = pick(base.glide_application, live.glide_application, target.glide_application);
  out.priority = pick(base.priority, live.priority, target.priority);
  return out;
}
// Rise and fall merge independently: base 10/10, live 12/15 and target 10/20 give 12/20.
LinearGlideRates merge_fields(const LinearGlideRates& base, const LinearGlideRates& live,
                              const LinearGlideRates& target) noexcept {
  return {pick(base.rise_semitones_per_second, live.rise_semitones_per_second, target.rise_semitones_per_second),
          pick(base.fall_semitones_per_second, live.fall_semitones_per_second, target.fall_semitones_per_second)};
}
ExponentialGlideTimes merge_fields(const ExponentialGlideTimes& base, const ExponentialGlideTimes& live,
                                   const ExponentialGlideTimes& target) noexcept {
  return {pick(base.rise_ms, live.rise_ms, target.rise_ms), pick(base.fall_ms, live.fall_ms, target.fall_ms)};
}
double merge_fields(double base, double live, double target) noexcept { return pick(base, live, target); }

// One optional part of the memory. Removed by the target: gone. Absent from
// the target and the base alike: the live part. Where the base or the live
// instrument has no part to merge with, the target's whole.
template <class T>
std::optional<T> merge_part(const std::optional<T>& base, const std::optional<T>& live,
                            const std::optional<T>& target) noexcept {
  if (!target) return base ? std::nullopt : live;
  if (!base || !live) return target;
  return merge_fields(*base, *live, *target);
}

// What a parameter keeps in the memory while it is not in force: the form
// in which a change to it shows even when its value does not.
std::optional<double> stored_form(const InstrumentParameters& p, std::size_t n) noexcept {
  if (!p.memory) return std::nullopt;
  const ControlMemory& m = *p.memory;
  switch (n) {
    case 7: return m.mono ? std::optional<double>(static_cast<double>(m.mono->priority)) : std::nullopt;
    case 8: return m.mono ? std::optional<double>(m.mono->legato ? 1.0 : 0.0) : std::nullopt;
    case 9: return m.mono ? std::optional<double>(static_cast<double>(m.mono->velocity)) : std::nullopt;
    case 10: return m.mono ? std::optional<double>(static_cast<double>(m.mono->glide_application)) : std::nullopt;
    case 11: return m.mono ? std::optional<double>(static_cast<double>(m.mono->glide.kind)) : std::nullopt;
    case 12:
      return m.linear_glide ? std::optional<double>(m.linear_glide->rise_semitones_per_second) : std::nullopt;
    case 13:
      return m.linear_glide ? std::optional<double>(m.linear_glide->fall_semitones_per_second) : std::nullopt;
    case 14: return m.exponential_glide ? std::optional<double>(m.exponential_glide->rise_ms) : std::nullopt;
    case 15: return m.exponential_glide ? std::optional<double>(m.exponential_glide->fall_ms) : std::nullopt;
    case 19: return m.reference_hz;
    // Numbers without a stored form give nullopt for target and base alike, so their values alone
    // decide whether they changed.
    default: return std::nullopt;
  }
}

bool same_form(const std::optional<double>& a, const std::optional<double>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_bits(*a, *b);
}

// Numbers 6, 11 and 18 come first because they decide whether 7 to 15, 12 to 15 and 19 may take
// live values. Those are then compared against a result in which the deciding numbers are settled.
constexpr std::array<std::size_t, kHostParameterCount> kVisitOrder{6,  11, 18, 0,  1,  2,  3,  4,  5,  7,
                                                                   8,  9,  10, 12, 13, 14, 15, 16, 17, 19};

}  // namespace

std::optional<ControlMemory> merge_control_memory(const std::optional<ControlMemory>& base,
                                                  const std::optional<ControlMemory>& live,
                                                  const std::optional<ControlMemory>& target) noexcept {
  if (!base && !target) return live;
  if (!target) return std::nullopt;
  if (!base || !live) return target;
  ControlMemory out;
  out.mono = merge_part(base->mono, live->mono, target->mono);
  out.linear_glide = merge_part(base->linear_glide, live->linear_glide, target->linear_glide);
  out.exponential_glide = merge_part(base->exponential_glide, live->exponential_glide, target->exponential_glide);
  out.reference_hz = merge_part(base->reference_hz, live->reference_hz, target->reference_hz);
  return out;
}

InstrumentParameters merge_parameters(const InstrumentParameters& base, const InstrumentParameters& live,
                                      const InstrumentParameters& target) noexcept {
  InstrumentParameters result = target;
  // Merged before the loop, since assigning the memory afterwards would overwrite whatever the set
  // calls had left in it.
  result.memory = merge_control_memory(base.memory, live.memory, target.memory);

  // Either a differing value or a differing stored form counts as a change. If value 12 reads the
  // same in target and base but the stored linear rise went from 5 to 8, changes(12) is true and
  // no live value is written.
  const auto changes = [&](std::size_t n) {
    return !same_bits(target.value(n), base.value(n)) || !same_form(stored_form(target, n), stored_form(base, n));
  };
  const bool mode_changed = changes(6);
  const bool law_changed = changes(11);
  const bool override_changed = changes(18);
  for (const std::size_t n : kVisitOrder) {
    if (changes(n)) continue;
    // A changed 6 holds back the live values of 7 to 15 even where the target left those alone; 11
    // does the same for 12 to 15, and 18 for 19.
    if (n >= 7 && n <= 15 && mode_changed) continue;
    if (n >= 12 && n <= 15 && law_changed) continue;
    if (n == 19 && override_changed) continue;
    const double wanted = live.value(n);
    if (!same_bits(wanted, result.value(n))) result.set(n, wanted);
  }
  return result;
}

}  // namespace synth
