#pragma once
// The chord-quality catalogue and chord symbols.
//
// A `Chord` is a root, one row of the fixed 81-row catalogue and an optional
// bass. `Chord::parse` reads what users type ("Bb7(b9)", "CΔ7", "C6/9/E");
// the symbol a chord carries is always canonical: the root's sharp name, the
// row's suffix and, with a bass, "/" and the bass's sharp name.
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

enum class ChordCategory : std::uint8_t { Triads, Sevenths, Extensions, Suspensions, AlteredColors };

// "Triads", "Sevenths", "Extensions", "Suspensions", "Altered colors".
std::string_view display_text(ChordCategory category) noexcept;

// One catalogue row. Rows are static, so references and spans into them never dangle.
struct ChordQualityRow {
  // Appended to the root name in a symbol; unique and case-sensitive.
  std::string_view suffix;
  // Semitones above the root, ascending, starting with 0; up to 21 (13ths).
  std::span<const std::uint8_t> intervals;
  // The subset of `intervals` a voicing must sound to be named after this row.
  std::span<const std::uint8_t> essential_intervals;
  ChordCategory category;
};

inline constexpr std::size_t kChordCatalogueSize = 81;

// All 81 rows in their fixed order. The order is significant: the palette walks
// it in this order and chord naming takes the first row that fits.
std::span<const ChordQualityRow, kChordCatalogueSize> chord_catalogue() noexcept;

// The row with exactly this suffix, or null.
const ChordQualityRow* find_chord_quality(std::string_view suffix) noexcept;

class Chord {
public:
  // `quality` must be a row of `chord_catalogue()`.
  Chord(PitchClass root, const ChordQualityRow& quality, std::optional<PitchClass> bass = std::nullopt);

  // Reads a chord symbol. Accepts flat and sharp signs, ignores "(", ")", ","
  // and spaces, takes a bass after the last "/" when it reads as a note name,
  // and knows the common alternative spellings ("-7", "Δ7", "ø", "sus", …).
  // Fails with InvalidChordName (blank), InvalidRoot (no note letter first)
  // or UnsupportedChordQuality (carrying the quality text as typed).
  static std::expected<Chord, HarmonyError> parse(std::string_view text);

  const std::string& symbol() const noexcept { return symbol_; }
  const ChordQualityRow& quality() const noexcept { return *quality_; }
  PitchClass root() const noexcept { return root_; }
  std::optional<PitchClass> bass() const noexcept { return pitch_class_from_byte(bass_); }
  // The bass as stored: 0 to 11, or 12 for none.
  std::uint8_t bass_byte() const noexcept { return bass_; }

  // The distinct pitch classes of the root plus the row's intervals, root
  // first. The bass is not added.
  std::vector<PitchClass> tones() const;

  // Every chord tone and the bass, if any, are among the key's scale pitch classes.
  bool is_diatonic_in(const TonalKey& key) const noexcept;

  friend bool operator==(const Chord& a, const Chord& b) noexcept {
    return a.root_ == b.root_ && a.quality_ == b.quality_ && a.bass_ == b.bass_;
  }

private:
  std::string symbol_;
  const ChordQualityRow* quality_;
  PitchClass root_;
  std::uint8_t bass_;
};

} // namespace harmony
