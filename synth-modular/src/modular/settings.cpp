/*
 * Brings envelope settings into range, compares parameter ids, searches sorted key lists and
 * checks modulation targets against the number of expression sources. lower and upper together
 * bound the half-open run of entries equal to a key, ordered by first and then by second. The
 * functions keep no state between calls.
 */
#include "synth/modular/settings.hpp"

#include <cmath>

#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/signal_range.hpp"

namespace synth {

namespace {

bool less(KeyPair a, KeyPair b) noexcept { return a.first < b.first || (a.first == b.first && a.second < b.second); }

}  // namespace

ContourEnvelopeSettings ContourEnvelopeSettings::sanitized(const ContourEnvelopeSettings& s) noexcept {
  ContourEnvelopeSettings out;
  // The last two arguments are the limits: 20000 ms for the stages before the release, 30000 ms
  // for the release, 0 to 1 for the sustain level and -8 to 8 for the curvatures.
  out.delay_ms = base::fsanitize<float>(s.delay_ms, 0.0f, 0.0f, 20000.0f);
  out.attack_ms = base::fsanitize<float>(s.attack_ms, 5.0f, 0.0f, 20000.0f);
  out.hold_ms = base::fsanitize<float>(s.hold_ms, 0.0f, 0.0f, 20000.0f);
  out.decay_ms = base::fsanitize<float>(s.decay_ms, 150.0f, 0.0f, 20000.0f);
  out.sustain = base::fsanitize<float>(s.sustain, 0.7f, 0.0f, 1.0f);
  out.release_ms = base::fsanitize<float>(s.release_ms, 250.0f, 0.0f, 30000.0f);
  out.attack_curvature = base::fsanitize<float>(s.attack_curvature, 0.0f, -8.0f, 8.0f);
  out.decay_curvature = base::fsanitize<float>(s.decay_curvature, 0.0f, -8.0f, 8.0f);
  out.release_curvature = base::fsanitize<float>(s.release_curvature, 0.0f, -8.0f, 8.0f);
  return out;
}

std::array<float, 3> controls::clamp_triple(float a, float b, float c) noexcept {
  return {sanitize_signal(a), sanitize_signal(b), sanitize_signal(c)};
}

bool ParameterId::eq(ParameterId a, ParameterId b) noexcept {
  if (a.kind != b.kind) return false;
  // The index counts only for kinds 171 to 212. Two ids of kind 170 with indices 1 and 2 are
  // equal; two of kind 171 are not.
  const bool indexed = a.kind >= 171 && a.kind <= 212;
  return !indexed || a.index == b.index;
}

// Finds the first entry not less than key, or the size if there is none; an empty list gives 0.
// The list must be sorted by less, or the halves dropped could hold the answer.
std::size_t key_range::lower(std::span<const KeyPair> sorted, KeyPair key) noexcept {
  std::size_t base = 0, length = sorted.size();
  while (length > 0) {
    const std::size_t half = length / 2;
    if (less(sorted[base + half], key)) {
      base += half + 1;
      length -= half + 1;
    } else {
      // The middle entry may itself be the answer; it stays reachable as the end of the shortened
      // range.
      length = half;
    }
  }
  return base;
}

// Finds the first entry greater than key. For (1,0) (2,5) (2,5) (3,0) and key (2,5), lower gives 1
// and upper 3, so two entries match.
std::size_t key_range::upper(std::span<const KeyPair> sorted, KeyPair key) noexcept {
  std::size_t base = 0, length = sorted.size();
  while (length > 0) {
    const std::size_t half = length / 2;
    if (!less(key, sorted[base + half])) {
      base += half + 1;
      length -= half + 1;
    } else {
      length = half;
    }
  }
  return base;
}

bool modulation_plan::targets_reference_sources(std::span<const std::span<const ModulationTarget>> target_lists,
                                                std::uint64_t expression_sources) noexcept {
  for (const auto list : target_lists) {
    for (const ModulationTarget& target : list) {
      // An index equal to the count is already outside: with 3 sources, 0 to 2 pass. Empty lists
      // pass too.
      if (target.expression_index >= expression_sources) return false;
    }
  }
  return true;
}

}  // namespace synth
