/*
 * Maps tuning names to pitch classes for the six strings, and derives pitches, frequencies and
 * sounding pitch classes from a tuning. Names are reduced to a plain key before an exact lookup. A
 * tuning stores no octaves, so these are rebuilt by climbing from the lowest string, and the
 * frequency calculation depends on that result.
 */
#include "fret/pitch/class/tuning.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/utf8.hpp"

namespace fret::tuning {

namespace {

using P = harmony::PitchClass;

struct NamedTuning {
  std::string_view name;
  Tuning tuning;
};

constexpr Tuning kStandard{P::E, P::A, P::D, P::G, P::B, P::E};
constexpr Tuning kDropD{P::D, P::A, P::D, P::G, P::B, P::E};
constexpr Tuning kOpenG{P::D, P::G, P::D, P::G, P::B, P::D};
constexpr Tuning kOpenD{P::D, P::A, P::D, P::Fs, P::A, P::D};
constexpr Tuning kDadgad{P::D, P::A, P::D, P::G, P::A, P::D};
constexpr Tuning kHalfStep{P::Ds, P::Gs, P::Cs, P::Fs, P::As, P::Ds};

// Names must be written in the form that normalise produces, in lower case without spaces or
// hyphens, or they can never match. Aliases are simply further rows with the same tuning.
constexpr std::array<NamedTuning, 17> kNamed{{
    {"", kStandard},
    {"standard", kStandard},
    {"estandard", kStandard},
    {"eadgbe", kStandard},
    {"dropd", kDropD},
    {"dadgbe", kDropD},
    {"openg", kOpenG},
    {"dgdgbd", kOpenG},
    {"opend", kOpenD},
    {"dadf#ad", kOpenD},
    {"dadfsad", kOpenD},
    {"dadgad", kDadgad},
    {"halfstep", kHalfStep},
    {"halfstepdown", kHalfStep},
    {"ebstandard", kHalfStep},
    {"d#standard", kHalfStep},
    {"d#g#c#f#a#d#", kHalfStep},
}};

// Keeps ASCII letters, digits and #, lowers the case and drops everything else. The musical sharp
// sign becomes # and the flat sign becomes b, so "E♭ Standard" gives "ebstandard" and "Drop-D"
// gives "dropd".
std::string normalise(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto c = base::utf8::decode_next(name, pos);
    if (!c) {
      ++pos; // a malformed byte is dropped like any other character
      continue;
    }
    if (*c >= U'A' && *c <= U'Z') {
      out.push_back(static_cast<char>(*c - U'A' + U'a'));
    } else if ((*c >= U'a' && *c <= U'z') || (*c >= U'0' && *c <= U'9') || *c == U'#') {
      out.push_back(static_cast<char>(*c));
    } else if (*c == U'\u266F') {
      out.push_back('#');
    } else if (*c == U'\u266D') {
      out.push_back('b');
    }
  }
  return out;
}

} // namespace

Tuning standard() noexcept { return kStandard; }

std::expected<Tuning, std::string> parse_named(std::string_view name) {
  const std::string key = normalise(name);
  for (const NamedTuning& named : kNamed) {
    if (named.name == key) return named.tuning;
  }
  // The error carries the trimmed name as the caller typed it, not the reduced key.
  return std::unexpected(std::string(base::utf8::trim(name)));
}

// The first string lies in the octave starting at 36, and each later one takes the nearest higher
// pitch of its class. With E as 4 and A as 9, string 6 is 40 and string 5 goes up (9 + 12 - 4) %
// 12 = 5 to 45.
OpenPitches open_pitches(const Tuning& tuning) noexcept {
  OpenPitches pitches{};
  unsigned previous = 36u + tuning[0].value();
  pitches[0] = static_cast<std::uint8_t>(previous);
  for (std::size_t s = 1; s < kStringCount; ++s) {
    const unsigned up = (tuning[s].value() + 12u - previous % 12u) % 12u;
    // A repeated class goes up a whole octave, so pitches strictly rise. The highest possible
    // result is 47 + 5 * 12 = 107, which fits the 8-bit type.
    previous += up == 0 ? 12u : up;
    pitches[s] = static_cast<std::uint8_t>(previous);
  }
  return pitches;
}

float string_frequency_hz(const Tuning& tuning, std::size_t index) {
  if (index >= kStringCount) base::invariant_failure("string index out of range");
  const double p = open_pitches(tuning)[index];
  // Equal temperament with pitch 69 at 440 Hz: pitch 45 is two octaves lower, which gives 110 Hz.
  return static_cast<float>(440.0 * std::exp2((p - 69.0) / 12.0));
}

SmallList<harmony::PitchClass, kStringCount> sounding_pitch_classes(const Tuning& tuning,
                                                                    const Frets& frets) noexcept {
  SmallList<harmony::PitchClass, kStringCount> out;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (frets[s].is_mute()) continue;
    // Twelve frets make an octave, so fret 14 gives the same class as fret 2. Classes are kept in
    // order of first appearance from string 6.
    const P pc = tuning[s].transposed(frets[s].fret() % 12);
    if (!out.contains(pc)) out.push_back(pc);
  }
  return out;
}

} // namespace fret::tuning
