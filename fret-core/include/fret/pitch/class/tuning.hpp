#pragma once
// Named tunings, open-string pitches and the pitch classes a shape sounds.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "fret/containers/small_list.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "harmony/note/pitch_class.hpp"

namespace fret {

// Six pitch classes, lowest string first.
using Tuning = std::array<harmony::PitchClass, kStringCount>;

namespace tuning {

// E A D G B E.
Tuning standard() noexcept;

// One of the named tunings, matched after keeping only ASCII letters (lower
// case), digits and "#" (with ♯ as "#" and ♭ as "b"). A name that is not one
// of them fails with the name trimmed of surrounding white space.
std::expected<Tuning, std::string> parse_named(std::string_view name);

// Open MIDI pitches: the lowest string is 36 + its pitch class, each higher
// string the nearest pitch 1 to 12 semitones above the previous one with its
// own pitch class. Always within 36 to 119.
OpenPitches open_pitches(const Tuning& tuning) noexcept;

// 440 * 2^((p - 69) / 12) of open string `index` (0 to 5).
float string_frequency_hz(const Tuning& tuning, std::size_t index);

// The distinct pitch classes that sound, in string order (first occurrence kept).
SmallList<harmony::PitchClass, kStringCount> sounding_pitch_classes(const Tuning& tuning,
                                                                    const Frets& frets) noexcept;

} // namespace tuning
} // namespace fret
