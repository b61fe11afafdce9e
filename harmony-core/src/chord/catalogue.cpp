/*
 * Holds the table of chord qualities that symbols are parsed into and palettes are built from. The
 * data is written once in `kData`, with the tones stored inside each entry, and `make_rows` turns
 * it at compile time into public rows whose spans point back into that storage. Callers either
 * walk the rows in table order or look one up by its exact suffix. Both give access to the same
 * static rows, so a pointer to a row stays valid for the whole program.
 */
#include <array>
#include <initializer_list>

#include "harmony/chord/chord.hpp"

namespace harmony {

namespace {

// Up to seven tones, stored in place so that the rows can span them.
struct Tones {
  // Unused slots stay 0, which is also the value of the root, so the padding can't be told from a
  // tone by looking at it; only `count` marks the end. An eighth tone would index past the array,
  // which the compiler rejects while evaluating the constant table.
  std::array<std::uint8_t, 7> values{};
  std::size_t count = 0;
  constexpr Tones(std::initializer_list<std::uint8_t> list) {
    for (const auto v : list) values[count++] = v;
  }
};

// `essential` is a subset of `intervals` in each row. It often leaves out the perfect fifth: "7"
// has 0, 4, 7, 10 and keeps 0, 4, 10. "13" also drops 14 and 17 and keeps 21, whereas the plain
// triads keep all their tones.
struct RowData {
  std::string_view suffix;
  Tones intervals;
  Tones essential;
  ChordCategory category;
};

using enum ChordCategory;

// Intervals ascend from the root, and tones above the octave keep their compound size: the ninth
// of "add9" is 14, while the second of "sus2" is 2. Code that tests for a plain 3 or 4 relies on
// this, because the 15 of "7#9" must not look like a minor third. Suffixes must be unique, since
// the lookup stops at the first match. A new row needs `kChordCatalogueSize` raised with it;
// raising the size alone still compiles and leaves entries with an empty suffix and no tones.
constexpr std::array<RowData, kChordCatalogueSize> kData = {{
// suffix, intervals, essential intervals, category
    {"", {0, 4, 7}, {0, 4, 7}, Triads},
    {"m", {0, 3, 7}, {0, 3, 7}, Triads},
    {"5", {0, 7}, {0, 7}, Triads},
    {"dim", {0, 3, 6}, {0, 3, 6}, Triads},
    {"aug", {0, 4, 8}, {0, 4, 8}, Triads},
    {"6", {0, 4, 7, 9}, {0, 4, 9}, Extensions},
    {"m6", {0, 3, 7, 9}, {0, 3, 9}, Extensions},
    {"6/9", {0, 4, 7, 9, 14}, {0, 4, 9, 14}, Extensions},
    {"m6/9", {0, 3, 7, 9, 14}, {0, 3, 9, 14}, Extensions},
    {"add9", {0, 4, 7, 14}, {0, 4, 7, 14}, Extensions},
    {"madd9", {0, 3, 7, 14}, {0, 3, 7, 14}, Extensions},
    {"add11", {0, 4, 7, 17}, {0, 4, 7, 17}, Extensions},
    {"madd11", {0, 3, 7, 17}, {0, 3, 7, 17}, Extensions},
    {"add#11", {0, 4, 7, 18}, {0, 4, 7, 18}, AlteredColors},
    {"addb9", {0, 4, 7, 13}, {0, 4, 7, 13}, AlteredColors},
    {"7", {0, 4, 7, 10}, {0, 4, 10}, Sevenths},
    {"maj7", {0, 4, 7, 11}, {0, 4, 11}, Sevenths},
    {"m7", {0, 3, 7, 10}, {0, 3, 10}, Sevenths},
    {"mMaj7", {0, 3, 7, 11}, {0, 3, 11}, Sevenths},
    {"m7b5", {0, 3, 6, 10}, {0, 3, 6, 10}, Sevenths},
    {"dim7", {0, 3, 6, 9}, {0, 3, 6, 9}, Sevenths},
    {"9", {0, 4, 7, 10, 14}, {0, 4, 10, 14}, Extensions},
    {"maj9", {0, 4, 7, 11, 14}, {0, 4, 11, 14}, Extensions},
    {"m9", {0, 3, 7, 10, 14}, {0, 3, 10, 14}, Extensions},
    {"mMaj9", {0, 3, 7, 11, 14}, {0, 3, 11, 14}, Extensions},
    {"11", {0, 4, 7, 10, 14, 17}, {0, 4, 10, 17}, Extensions},
    {"m11", {0, 3, 7, 10, 14, 17}, {0, 3, 10, 17}, Extensions},
    {"maj11", {0, 4, 7, 11, 14, 17}, {0, 4, 11, 17}, Extensions},
    {"13", {0, 4, 7, 10, 14, 17, 21}, {0, 4, 10, 21}, Extensions},
    {"maj13", {0, 4, 7, 11, 14, 21}, {0, 4, 11, 21}, Extensions},
    {"m13", {0, 3, 7, 10, 14, 17, 21}, {0, 3, 10, 21}, Extensions},
    {"mMaj13", {0, 3, 7, 11, 14, 21}, {0, 3, 11, 21}, Extensions},
    {"sus2", {0, 2, 7}, {0, 2, 7}, Suspensions},
    {"sus4", {0, 5, 7}, {0, 5, 7}, Suspensions},
    {"7sus2", {0, 2, 7, 10}, {0, 2, 10}, Suspensions},
    {"7sus4", {0, 5, 7, 10}, {0, 5, 10}, Suspensions},
    {"9sus4", {0, 5, 7, 10, 14}, {0, 5, 10, 14}, Suspensions},
    {"13sus4", {0, 5, 7, 10, 14, 21}, {0, 5, 10, 21}, Suspensions},
    {"sus2add6", {0, 2, 7, 9}, {0, 2, 7, 9}, Suspensions},
    {"7b5", {0, 4, 6, 10}, {0, 4, 6, 10}, AlteredColors},
    {"7#5", {0, 4, 8, 10}, {0, 4, 8, 10}, AlteredColors},
    {"7b9", {0, 4, 7, 10, 13}, {0, 4, 10, 13}, AlteredColors},
    {"7#9", {0, 4, 7, 10, 15}, {0, 4, 10, 15}, AlteredColors},
    {"7#11", {0, 4, 7, 10, 18}, {0, 4, 10, 18}, AlteredColors},
    {"7b13", {0, 4, 7, 10, 20}, {0, 4, 10, 20}, AlteredColors},
    {"7add11", {0, 4, 7, 10, 17}, {0, 4, 10, 17}, AlteredColors},
    {"7b9#11", {0, 4, 7, 10, 13, 18}, {0, 4, 10, 13, 18}, AlteredColors},
    {"7b9b13", {0, 4, 7, 10, 13, 20}, {0, 4, 10, 13, 20}, AlteredColors},
    {"7#9b13", {0, 4, 7, 10, 15, 20}, {0, 4, 10, 15, 20}, AlteredColors},
    {"7b9sus4", {0, 5, 7, 10, 13}, {0, 5, 10, 13}, Suspensions},
    {"9#5", {0, 4, 8, 10, 14}, {0, 4, 8, 10, 14}, AlteredColors},
    {"9b5", {0, 4, 6, 10, 14}, {0, 4, 6, 10, 14}, AlteredColors},
    {"9#11", {0, 4, 7, 10, 14, 18}, {0, 4, 10, 14, 18}, AlteredColors},
    {"13b9", {0, 4, 7, 10, 13, 21}, {0, 4, 10, 13, 21}, AlteredColors},
    {"13#9", {0, 4, 7, 10, 15, 21}, {0, 4, 10, 15, 21}, AlteredColors},
    {"13#11", {0, 4, 7, 10, 14, 18, 21}, {0, 4, 10, 18, 21}, AlteredColors},
    {"maj7#5", {0, 4, 8, 11}, {0, 4, 8, 11}, AlteredColors},
    {"maj7b5", {0, 4, 6, 11}, {0, 4, 6, 11}, AlteredColors},
    {"maj7#11", {0, 4, 7, 11, 18}, {0, 4, 11, 18}, AlteredColors},
    {"maj9#11", {0, 4, 7, 11, 14, 18}, {0, 4, 11, 14, 18}, AlteredColors},
    {"maj13#11", {0, 4, 7, 11, 14, 18, 21}, {0, 4, 11, 18, 21}, AlteredColors},
    {"m7add11", {0, 3, 7, 10, 17}, {0, 3, 10, 17}, Extensions},
    {"m7b9", {0, 3, 7, 10, 13}, {0, 3, 10, 13}, AlteredColors},
    {"m9b5", {0, 3, 6, 10, 14}, {0, 3, 6, 10, 14}, AlteredColors},
    {"m11b5", {0, 3, 6, 10, 14, 17}, {0, 3, 6, 10, 17}, AlteredColors},
    {"mb6", {0, 3, 7, 8}, {0, 3, 8}, AlteredColors},
    {"m#5", {0, 3, 8}, {0, 3, 8}, AlteredColors},
    {"m7b6", {0, 3, 7, 10, 20}, {0, 3, 10, 20}, AlteredColors},
    {"m9b6", {0, 3, 7, 10, 14, 20}, {0, 3, 10, 14, 20}, AlteredColors},
    {"mMaj11", {0, 3, 7, 11, 14, 17}, {0, 3, 11, 17}, Extensions},
    {"7#9#5", {0, 4, 8, 10, 15}, {0, 4, 8, 10, 15}, AlteredColors},
    {"7#9b5", {0, 4, 6, 10, 15}, {0, 4, 6, 10, 15}, AlteredColors},
    {"7#9#11", {0, 4, 7, 10, 15, 18}, {0, 4, 10, 15, 18}, AlteredColors},
    {"7b9b5", {0, 4, 6, 10, 13}, {0, 4, 6, 10, 13}, AlteredColors},
    {"7b9#5", {0, 4, 8, 10, 13}, {0, 4, 8, 10, 13}, AlteredColors},
    {"7b9#9", {0, 4, 7, 10, 13, 15}, {0, 4, 10, 13, 15}, AlteredColors},
    {"7alt", {0, 4, 6, 8, 10, 13, 15}, {0, 4, 10, 13, 15}, AlteredColors},
    {"7susadd3", {0, 4, 5, 7, 10}, {0, 4, 5, 10}, Suspensions},
    {"7b13sus4", {0, 5, 7, 10, 20}, {0, 5, 10, 20}, Suspensions},
    {"maj7#9", {0, 4, 7, 11, 15}, {0, 4, 11, 15}, AlteredColors},
    {"7add13", {0, 4, 7, 10, 21}, {0, 4, 10, 21}, Extensions},
}};

// `d` has to be a reference into `kData`. Spans over a local copy would dangle once the loop step
// ends, and the result could not be a compile-time constant. Each span is cut to `count`, so "m"
// exposes 0, 3, 7 without the four padding zeros.
constexpr std::array<ChordQualityRow, kChordCatalogueSize> make_rows() {
  std::array<ChordQualityRow, kChordCatalogueSize> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowData& d = kData[i];
    rows[i] = ChordQualityRow{d.suffix,
                              std::span<const std::uint8_t>(d.intervals.values.data(), d.intervals.count),
                              std::span<const std::uint8_t>(d.essential.values.data(), d.essential.count),
                              d.category};
  }
  return rows;
}

// Being a constant, the table is ready before any dynamic initialisation runs, so other static
// objects may use it while they are being constructed.
constexpr std::array<ChordQualityRow, kChordCatalogueSize> kRows = make_rows();

} // namespace

std::string_view display_text(ChordCategory category) noexcept {
  switch (category) {
    case Triads: return "Triads";
    case Sevenths: return "Sevenths";
    case Extensions: return "Extensions";
    case Suspensions: return "Suspensions";
    case AlteredColors: return "Altered colors";
  }
  // Reached only for a value that is none of the enumerators, for example one cast from an
  // integer.
  return "Triads";
}

// The order of this span is the order of `kData`, and `palette::candidates` emits its chords in
// that order for each root, so moving a row also moves its candidates.
std::span<const ChordQualityRow, kChordCatalogueSize> chord_catalogue() noexcept { return kRows; }

// The comparison is exact and case-sensitive: "" finds the major triad, but "M7" finds nothing,
// because alternative spellings have to go through `canonical_suffix` first. A miss returns null,
// which callers must check. A hit points into the static table, so it may be stored, as `Chord`
// does.
const ChordQualityRow* find_chord_quality(std::string_view suffix) noexcept {
  for (const auto& row : kRows) {
    if (row.suffix == suffix) return &row;
  }
  return nullptr;
}

} // namespace harmony
