#pragma once
// Key modes, the scale catalogue and the tonal key of a document.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harmony/note/pitch_class.hpp"

namespace harmony {

class DiatonicChord;

enum class KeyMode : std::uint8_t { Major = 0, NaturalMinor = 1, Dorian = 2, Mixolydian = 3 };

// The variant name: "Major", "NaturalMinor", "Dorian", "Mixolydian".
std::string_view name(KeyMode mode) noexcept;

// A scale of the catalogue; `Custom` carries its own interval mask.
class ScaleKind {
public:
  enum Id : std::uint8_t {
    Chromatic,
    Major,
    NaturalMinor,
    HarmonicMinor,
    MelodicMinor,
    Dorian,
    Phrygian,
    Lydian,
    Mixolydian,
    Locrian,
    MajorPentatonic,
    MinorPentatonic,
    Blues,
    Custom,
  };

  constexpr ScaleKind(Id id) noexcept : id_(id) {}
  static constexpr ScaleKind custom(std::uint16_t mask) noexcept {
    ScaleKind kind(Custom);
    kind.custom_mask_ = mask;
    return kind;
  }

  constexpr Id id() const noexcept { return id_; }
  constexpr std::uint16_t custom_mask() const noexcept { return custom_mask_; }

  // The scale kind that a key mode uses.
  static constexpr ScaleKind of(KeyMode mode) noexcept {
    switch (mode) {
      case KeyMode::Major: return Major;
      case KeyMode::NaturalMinor: return NaturalMinor;
      case KeyMode::Dorian: return Dorian;
      case KeyMode::Mixolydian: return Mixolydian;
    }
    return Major;
  }

  friend constexpr bool operator==(ScaleKind, ScaleKind) noexcept = default;

private:
  Id id_;
  std::uint16_t custom_mask_ = 0;
};

struct TonalKey {
  PitchClass tonic = PitchClass::C;
  KeyMode mode = KeyMode::Major;

  // The seven scale pitch classes, degree 1 first.
  std::array<PitchClass, 7> scale_pitch_classes() const noexcept;

  // Triads (`sevenths` 0) or seventh chords (`sevenths` 1) on the seven
  // degrees, in degree order. Include "harmony/diatonic/diatonic_chord.hpp" to call it.
  std::vector<DiatonicChord> diatonic_chords(std::uint8_t sevenths) const;

  // The roman numeral of a chord whose root is in the scale ("ii7", "V7",
  // "viim7b5"); nothing when the root lies outside the scale.
  std::optional<std::string> roman_numeral(const DiatonicChord& chord) const;

  friend constexpr bool operator==(const TonalKey&, const TonalKey&) noexcept = default;
};

namespace diatonic {

// Bit n is set for each semitone offset n of the scale.
std::uint16_t scale_mask(ScaleKind kind) noexcept;

// Semitone offsets of the seven degrees of the mode's scale.
std::array<std::uint8_t, 7> degree_offsets(KeyMode mode) noexcept;

} // namespace diatonic

} // namespace harmony
