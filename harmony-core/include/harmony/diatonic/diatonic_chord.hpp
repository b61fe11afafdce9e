#pragma once
// The chords stacked in thirds on the degrees of a key, described with 21
// basic qualities, and their roman numerals.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harmony/error.hpp"
#include "harmony/note/pitch_class.hpp"
#include "harmony/tonal/key.hpp"

namespace harmony {

class ChordQuality {
public:
  enum Value : std::uint8_t {
    MajorTriad,
    MinorTriad,
    Dominant7,
    Major7,
    Minor7,
    MinorMajor7,
    HalfDiminished7,
    Diminished7,
    DiminishedTriad,
    AugmentedTriad,
    Sus2,
    Sus4,
    Dominant7Sus4,
    Add9,
    Major6,
    Minor6,
    Dominant9,
    Major9,
    Minor9,
    Dominant11,
    Dominant13,
  };
  static constexpr std::size_t kCount = 21;

  constexpr ChordQuality(Value v) noexcept : value_(v) {}
  constexpr Value value() const noexcept { return value_; }

  // The catalogue suffix of the same chord: "", "m", "7", "maj7", …
  std::string_view suffix() const noexcept;
  // Semitones above the root, as in the catalogue row of the same suffix.
  std::span<const std::uint8_t> intervals() const noexcept;

  friend constexpr bool operator==(ChordQuality, ChordQuality) noexcept = default;

private:
  Value value_;
};

class DiatonicChord {
public:
  std::string symbol;
  std::vector<std::uint8_t> intervals;
  PitchClass root;
  std::uint8_t bass = kNoPitchClass;  // 12 = none
  ChordQuality quality = ChordQuality::MajorTriad;

  // Reads simple symbols ("Bbm7", "CMaj7", "Gsus4/D") directly, with case
  // folded; anything else goes through `Chord::parse` and is mapped onto the
  // nearest basic quality, keeping the full chord's symbol and intervals.
  static std::expected<DiatonicChord, HarmonyError> parse(std::string_view text);

  // Distinct pitch classes of the root plus the intervals; the bass is not added.
  std::vector<PitchClass> pitch_classes() const;

  friend bool operator==(const DiatonicChord&, const DiatonicChord&) = default;
};

namespace diatonic {

// The chord of `notes` stacked thirds on degree `degree` (0 to 6) of a scale;
// nothing when the stack is not a plain triad or seventh chord.
std::optional<DiatonicChord> degree_chord(const std::array<PitchClass, 7>& scale, std::size_t notes,
                                          std::size_t degree);

} // namespace diatonic

} // namespace harmony
