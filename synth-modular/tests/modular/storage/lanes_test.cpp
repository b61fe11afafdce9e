/*
 * Checks the byte and allocation counts computed for lane storage. A layout comes either from a
 * plain lane count with flags or from summed segments with a history capacity, and storage then
 * adds up its arrays, with or without a header. Results have two levels: the outer one reports an
 * overflow, the inner one is empty when there is no layout to make.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "synth/modular/storage/lanes.hpp"

namespace synth {
namespace {

using dsp::StorageLayoutError;
using dsp::StorageSize;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The first 64 lanes use the inline word, so only further words are counted: 64 lanes need 0, 65
// need 1 and 129 need 2, at 8 bytes each.
TEST(LaneLayout, CountedKeepsTheFirstMaskWordInline) {
  struct Case {
    std::uint64_t lanes;
    std::uint64_t words;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{64, 0}, Case{65, 1}, Case{128, 1}, Case{129, 2}}) {
    const auto layout = LaneLayout::counted(c.lanes, false, LanePrecision::Binary64, false, false);
    ASSERT_TRUE(layout.has_value() && layout->has_value()) << c.lanes;
    EXPECT_EQ((*layout)->words, c.words) << c.lanes;
    EXPECT_EQ((*layout)->word_bytes, c.words * 8) << c.lanes;
  }
}

// Item kinds 0, 1 and 2 stand for plain lanes, lanes with items and wide ones, and the items grow
// in that order. Eight lanes take 64 bytes as binary64 and 32 as binary32.
TEST(LaneLayout, CountedArraysFollowTheFlags) {
  // A wide layout needs binary64 lanes with items.
  EXPECT_FALSE(*LaneLayout::counted(8, true, LanePrecision::Binary32, false, true));
  EXPECT_FALSE(*LaneLayout::counted(8, false, LanePrecision::Binary64, false, true));

  const LaneLayout wide = **LaneLayout::counted(8, true, LanePrecision::Binary64, false, true);
  const LaneLayout item = **LaneLayout::counted(8, true, LanePrecision::Binary64, false, false);
  const LaneLayout plain = **LaneLayout::counted(8, false, LanePrecision::Binary64, false, false);
  EXPECT_EQ(wide.item_kind, 2);
  EXPECT_EQ(item.item_kind, 1);
  EXPECT_EQ(plain.item_kind, 0);
  EXPECT_LT(plain.item_bytes, item.item_bytes);
  EXPECT_LT(item.item_bytes, wide.item_bytes);
  EXPECT_EQ(plain.binary64_bytes, 64u);
  EXPECT_EQ(plain.binary32_bytes, 0u);
  EXPECT_EQ((**LaneLayout::counted(8, false, LanePrecision::Binary64, true, false)).binary32_bytes, 32u);

  // Binary32 lanes: the binary64 size is computed but never counted.
  const LaneLayout narrow = **LaneLayout::counted(8, false, LanePrecision::Binary32, false, false);
  EXPECT_EQ(narrow.binary64_bytes, 64u);
  EXPECT_EQ(narrow.binary32_bytes, 32u);
  // Only the 32 bytes of the narrow array are added to the items. The allocation count is 2
  // because eight lanes need no extra mask words.
  EXPECT_EQ(LaneLayout::storage(narrow), (StorageSize{narrow.item_bytes + 32, 2}));
  EXPECT_EQ(LaneLayout::storage(plain), (StorageSize{plain.item_bytes + 64, 2}));

  EXPECT_EQ(LaneLayout::counted(kMax / 8, true, LanePrecision::Binary64, false, true).error(),
            StorageLayoutError::CapacityOverflow);
}

// Lanes are the base count plus all segments: 2 + 3 + 5 = 10. The history is limited to the
// capacity of 4, at 16 bytes per entry with the flag set.
TEST(LaneLayout, SummedCountsEveryValueAndAShortHistory) {
  EXPECT_FALSE(*LaneLayout::summed(0, {}, 4, false, LanePrecision::Binary64));

  const std::array<std::uint64_t, 2> segments{3, 5};
  const LaneLayout wide = **LaneLayout::summed(2, segments, 4, true, LanePrecision::Binary64);
  EXPECT_EQ(wide.lanes, 10u);
  EXPECT_EQ(wide.binary64_bytes, 80u);
  EXPECT_EQ(wide.binary32_bytes, 0u);
  EXPECT_EQ(wide.items, 4u);
  EXPECT_EQ(wide.item_bytes, 4u * 16);
  EXPECT_EQ(wide.word_bytes, 80u);
  EXPECT_EQ(LaneLayout::storage(wide), (StorageSize{64 + 80 + 80, 3}));

  // A capacity that holds every value keeps no history; one word per entry
  // without the history flag.
  const LaneLayout narrow = **LaneLayout::summed(2, segments, 10, false, LanePrecision::Binary32);
  EXPECT_EQ(narrow.binary32_bytes, 40u);
  EXPECT_EQ(narrow.binary64_bytes, 0u);
  EXPECT_EQ(narrow.item_bytes, 0u);
  // A capacity of 9 is one short of the ten values, so the history is back, with 8 bytes per
  // entry.
  EXPECT_EQ((**LaneLayout::summed(2, segments, 9, false, LanePrecision::Binary32)).item_bytes, 9u * 8);

  // The two overflows arise at different steps: here the sum of the lanes already wraps, while
  // kMax / 4 below is a valid count that overflows only when multiplied by 8 bytes.
  const std::array<std::uint64_t, 2> huge{kMax, 1};
  EXPECT_EQ(LaneLayout::summed(0, huge, 0, false, LanePrecision::Binary32).error(),
            StorageLayoutError::CapacityOverflow);
  const std::array<std::uint64_t, 1> large{kMax / 4};
  EXPECT_EQ(LaneLayout::summed(0, large, 0, false, LanePrecision::Binary64).error(),
            StorageLayoutError::CapacityOverflow);
}

TEST(LaneLayout, HeaderComesFirstInItsOwnAllocation) {
  const LaneLayout empty = **LaneLayout::counted(0, false, LanePrecision::Binary64, false, false);
  EXPECT_EQ(LaneLayout::storage(empty), (StorageSize{}));
  EXPECT_EQ(LaneLayout::storage_with_header(empty), (StorageSize{sizeof(LaneStateHeader), 1}));

  // The sizes are set by hand to reach the limit. kMax plus one word byte overflows in storage
  // itself; with word_bytes at 0 the sum is exactly kMax, and only the header pushes it over.
  LaneLayout big = empty;
  big.item_bytes = kMax;
  big.word_bytes = 1;
  EXPECT_FALSE(LaneLayout::storage(big));
  big.word_bytes = 0;
  EXPECT_FALSE(LaneLayout::storage_with_header(big));
}

}  // namespace
}  // namespace synth
