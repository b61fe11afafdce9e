/*
 * Checks the chord catalogue as a table: rules that hold for every row, the exact content at
 * chosen positions, and the category labels. Intervals are semitones above the root. Rows are
 * reached both by index and by suffix, and the two ways must lead to the same row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harmony/chord/chord.hpp"

namespace {

using harmony::ChordCategory;
using harmony::ChordQualityRow;
using harmony::chord_catalogue;

// Widens the bytes so that they compare directly with the expected vectors of int.
std::vector<int> ints(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ChordCatalogue, HasEightyOneUniqueWellFormedRows) {
  const auto rows = chord_catalogue();
  ASSERT_EQ(rows.size(), 81u);
  std::set<std::string_view> suffixes;
  for (const ChordQualityRow& row : rows) {
    EXPECT_TRUE(suffixes.insert(row.suffix).second) << "duplicate suffix " << row.suffix;
    // Has to stop the test, because the checks below read the first and last interval.
    ASSERT_FALSE(row.intervals.empty()) << row.suffix;
    EXPECT_EQ(row.intervals[0], 0) << row.suffix;
    EXPECT_TRUE(std::is_sorted(row.intervals.begin(), row.intervals.end())) << row.suffix;
    // In a sorted list equal values are neighbours, so together with the check above this proves
    // the intervals strictly rising.
    EXPECT_TRUE(std::adjacent_find(row.intervals.begin(), row.intervals.end()) == row.intervals.end()) << row.suffix;
    // 21 is a thirteenth, an octave (12) plus a major sixth (9).
    EXPECT_LE(row.intervals.back(), 21) << row.suffix;
    // The essential intervals are a subset of the row: "7" has {0, 4, 7, 10} and keeps {0, 4, 10},
    // dropping the plain fifth.
    for (const auto e : row.essential_intervals) {
      EXPECT_NE(std::find(row.intervals.begin(), row.intervals.end(), e), row.intervals.end())
          << row.suffix << " essential " << int{e};
    }
  }
  // "M" is not a suffix but "m" is: suffixes are case-sensitive.
  EXPECT_EQ(harmony::find_chord_quality("M"), nullptr);
  EXPECT_NE(harmony::find_chord_quality("m"), nullptr);
}

TEST(ChordCatalogue, RowsAtFixedPositions) {
  struct Case { std::size_t index; std::string_view suffix; std::vector<int> intervals, essential; ChordCategory category; };
  // Adding or removing a row before one of these indices shifts it and fails the test. The triads
  // listed keep their fifth as essential, and so does m7b5, whose fifth is altered; "7" and
  // "maj13" leave the plain fifth out. Essential lists can drop more than that: 7alt omits both 6
  // and 8.
  const Case cases[] = {
      {0, "", {0, 4, 7}, {0, 4, 7}, ChordCategory::Triads},
      {1, "m", {0, 3, 7}, {0, 3, 7}, ChordCategory::Triads},
      {4, "aug", {0, 4, 8}, {0, 4, 8}, ChordCategory::Triads},
      {7, "6/9", {0, 4, 7, 9, 14}, {0, 4, 9, 14}, ChordCategory::Extensions},
      {15, "7", {0, 4, 7, 10}, {0, 4, 10}, ChordCategory::Sevenths},
      {18, "mMaj7", {0, 3, 7, 11}, {0, 3, 11}, ChordCategory::Sevenths},
      {19, "m7b5", {0, 3, 6, 10}, {0, 3, 6, 10}, ChordCategory::Sevenths},
      {29, "maj13", {0, 4, 7, 11, 14, 21}, {0, 4, 11, 21}, ChordCategory::Extensions},
      {32, "sus2", {0, 2, 7}, {0, 2, 7}, ChordCategory::Suspensions},
      {41, "7b9", {0, 4, 7, 10, 13}, {0, 4, 10, 13}, ChordCategory::AlteredColors},
      {46, "7b9#11", {0, 4, 7, 10, 13, 18}, {0, 4, 10, 13, 18}, ChordCategory::AlteredColors},
      {76, "7alt", {0, 4, 6, 8, 10, 13, 15}, {0, 4, 10, 13, 15}, ChordCategory::AlteredColors},
      {77, "7susadd3", {0, 4, 5, 7, 10}, {0, 4, 5, 10}, ChordCategory::Suspensions},
      {80, "7add13", {0, 4, 7, 10, 21}, {0, 4, 10, 21}, ChordCategory::Extensions},
  };
  const auto rows = chord_catalogue();
  for (const auto& c : cases) {
    const ChordQualityRow& row = rows[c.index];
    EXPECT_EQ(row.suffix, c.suffix) << c.index;
    EXPECT_EQ(ints(row.intervals), c.intervals) << c.suffix;
    EXPECT_EQ(ints(row.essential_intervals), c.essential) << c.suffix;
    EXPECT_EQ(row.category, c.category) << c.suffix;
    // Compares addresses, so the lookup has to return the table's own row. This includes the empty
    // suffix, which finds the major triad and not null.
    EXPECT_EQ(harmony::find_chord_quality(c.suffix), &row) << c.suffix;
  }
}

TEST(ChordCatalogue, CategoryLabels) {
  EXPECT_EQ(harmony::display_text(ChordCategory::Triads), "Triads");
  EXPECT_EQ(harmony::display_text(ChordCategory::AlteredColors), "Altered colors");
}

} // namespace
