#pragma once
// The harmony palette: every catalogue chord on every root, labelled and
// related to a key and to the chords around an insertion point.
#include <cstdint>
#include <string>
#include <vector>

#include "harmony/chord/chord.hpp"
#include "harmony/note/pitch_class.hpp"
#include "harmony/tonal/key.hpp"

namespace harmony {

struct HarmonyRelation {
  enum Kind : std::uint8_t { Diatonic, Borrowed, SecondaryDominant, Chromatic };

  Kind kind = Diatonic;
  // The mode the chord is borrowed from; meaningful only for `Borrowed`.
  KeyMode borrowed_from = KeyMode::Major;

  static HarmonyRelation borrowed(KeyMode mode) noexcept { return {Borrowed, mode}; }

  // "Diatonic", "Borrowed(NaturalMinor)", "SecondaryDominant", "Chromatic".
  std::string debug_text() const;

  friend bool operator==(const HarmonyRelation& a, const HarmonyRelation& b) noexcept {
    return a.kind == b.kind && (a.kind != Borrowed || a.borrowed_from == b.borrowed_from);
  }
};

struct PaletteCandidate {
  Chord chord;  // without bass
  std::string label;
  HarmonyRelation relation;
  std::vector<PitchClass> outside_key;           // chord tones outside the key's scale
  std::vector<PitchClass> shared_with_previous;  // chord tones also in the previous chord
  std::vector<PitchClass> shared_with_next;      // chord tones also in the next chord
};

namespace palette {

inline constexpr std::size_t kCandidateCount = 12 * kChordCatalogueSize;

// The roman-numeral label of any chord in a key: "V7", "bIIImaj7", "vii7b5",
// "iMaj7". Roots outside the scale get "b" or "#" prefixes; minor chords are
// written in lower case with the suffix's leading "m" dropped.
std::string roman_numeral_label(const TonalKey& key, const Chord& chord);

// All 972 candidates, by root from the tonic upwards, then in catalogue order.
// `previous` and `next` are the chords around the insertion point, or null.
std::vector<PaletteCandidate> candidates(const TonalKey& key, const Chord* previous, const Chord* next);

} // namespace palette

} // namespace harmony
