/*
 * Checks the overflow-aware arithmetic on byte and allocation counts, and the texts printed for
 * sizes, limits and errors. Sums and products are driven to exactly 2^64 - 1 in one field at a
 * time and then pushed past it, where CapacityOverflow must come back instead of a wrapped value.
 * The helper total lets the same data run through each fixed-length form.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "dsp/memory/resources.hpp"
#include "memory/storage_limits.hpp"

namespace {

using dsp::AdmissionError;
using dsp::ResourceLimits;
using dsp::StorageLayoutError;
using dsp::StorageSize;

using dsp_test::kMax;

// Runs the 4, 5, 6 and 8-term totals over `parts`, padded with zeros.
std::expected<StorageSize, StorageLayoutError> total(int terms, const std::array<StorageSize, 8>& p) {
  // Only the first `terms` entries are read, so a value placed beyond them has no effect; a count
  // other than 4, 5 or 6 takes the eight-term form.
  switch (terms) {
    case 4: return StorageSize::checked_total4(p[0], p[1], p[2], p[3]);
    case 5: return StorageSize::checked_total5(p[0], p[1], p[2], p[3], p[4]);
    case 6: return StorageSize::checked_total6(p[0], p[1], p[2], p[3], p[4], p[5]);
    default: return StorageSize::checked_total8(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  }
}

TEST(StorageSizeTest, TotalsAddFieldWiseUpToTheLastRepresentableValue) {
  for (int terms : {4, 5, 6, 8}) {
    SCOPED_TRACE(terms);
    // The last term carries the remainder, so every form sums to exactly 2^64 - 1.
    std::array<StorageSize, 8> bytes_full{};
    std::array<StorageSize, 8> allocations_full{};
    // Stops one short of the last term, which is filled in below.
    for (int i = 0; i + 1 < terms; ++i) {
      bytes_full[i] = {kMax / 8, 1};
      allocations_full[i] = {1, kMax / 8};
    }
    // At most seven eighths of kMax is used, so neither this product nor the subtraction after it
    // can wrap.
    const std::uint64_t used = (kMax / 8) * static_cast<std::uint64_t>(terms - 1);
    bytes_full[terms - 1] = {kMax - used, 2};
    allocations_full[terms - 1] = {3, kMax - used};

    const auto bytes_sum = total(terms, bytes_full);
    ASSERT_TRUE(bytes_sum.has_value());
    // The other field stays small and is checked too: with four terms it is 3 ones plus 2, which
    // makes 5.
    EXPECT_EQ(*bytes_sum, (StorageSize{kMax, static_cast<std::uint64_t>(terms - 1) + 2}));
    const auto allocations_sum = total(terms, allocations_full);
    ASSERT_TRUE(allocations_sum.has_value());
    EXPECT_EQ(*allocations_sum, (StorageSize{static_cast<std::uint64_t>(terms - 1) + 3, kMax}));

    // One more byte or allocation anywhere overflows.
    bytes_full[0].bytes += 1;
    // Positions 0 and 1 exist in all of the forms, and the sums were already at kMax, so one more
    // unit must overflow.
    allocations_full[1].allocations += 1;
    EXPECT_EQ(total(terms, bytes_full), std::unexpected(StorageLayoutError::CapacityOverflow));
    EXPECT_EQ(total(terms, allocations_full), std::unexpected(StorageLayoutError::CapacityOverflow));
  }
}

TEST(StorageSizeTest, ZerosChangeNothing) {
  const std::array<StorageSize, 8> zeros{};
  for (int terms : {4, 5, 6, 8}) EXPECT_EQ(total(terms, zeros), StorageSize{});
  std::array<StorageSize, 8> one{};
  // A term already at the maximum in both fields must survive seven additions of zero without
  // being reported as an overflow.
  one[2] = {kMax, kMax};
  EXPECT_EQ(total(8, one), (StorageSize{kMax, kMax}));
  EXPECT_EQ((StorageSize{7, 3}.checked_add({})), (StorageSize{7, 3}));
}

// 2^64 - 1 is divisible by 3, so kMax / 3 times 3 lands exactly on kMax, while one more per item
// overflows. In the last row the bytes fit, but 2^32 allocations times 2^32 is 2^64, one past the
// largest value.
TEST(StorageSizeTest, ScalingByACountChecksBothFields) {
  struct Case {
    StorageSize size;
    std::uint64_t count;
    std::expected<StorageSize, StorageLayoutError> expected;
  };
  const Case cases[] = {
      {{4096, 2}, 16, StorageSize{65536, 32}},
      {{4096, 2}, 0, StorageSize{0, 0}},
      {{kMax, 0}, 1, StorageSize{kMax, 0}},
      {{kMax / 3, 1}, 3, StorageSize{kMax, 3}},
      {{kMax / 3 + 1, 1}, 3, std::unexpected(StorageLayoutError::CapacityOverflow)},
      {{1, 1ull << 32}, 1ull << 32, std::unexpected(StorageLayoutError::CapacityOverflow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.size) + " x " + std::to_string(c.count));
    EXPECT_EQ(c.size.checked_scale(c.count), c.expected);
  }
}

// The display text names the kind of failure only; the numbers inside LimitExceeded do not appear
// in it.
TEST(StorageSizeTest, MessagesAreExact) {
  EXPECT_EQ(display_text(AdmissionError{AdmissionError::LimitExceeded{{1, 2}, {3, 4}, {5, 6}}}),
            "synthesis memory budget exceeded");
  EXPECT_EQ(display_text(AdmissionError{StorageLayoutError::CapacityOverflow}),
            "synthesis storage exceeds an addressable allocation layout");
  EXPECT_EQ(display_text(AdmissionError{StorageLayoutError::InvalidShape}),
            "synthesis storage does not match a valid construction shape");
}

// The debug text, unlike the display text, shows the numbers, with the nested sizes and limits
// spelled out in the order required, retained, limits.
TEST(StorageSizeTest, DebugFormsListTheFieldsInOrder) {
  EXPECT_EQ(debug_text(StorageSize{600, 1}), "StorageSize { bytes: 600, allocations: 1 }");
  EXPECT_EQ(debug_text(ResourceLimits{1000, 2}), "ResourceLimits { maximum_bytes: 1000, maximum_allocations: 2 }");
  EXPECT_EQ(debug_text(AdmissionError{StorageLayoutError::CapacityOverflow}), "Layout(CapacityOverflow)");
  EXPECT_EQ(debug_text(AdmissionError{StorageLayoutError::InvalidShape}), "Layout(InvalidShape)");
  EXPECT_EQ(debug_text(AdmissionError{AdmissionError::LimitExceeded{{0, 1}, {1000, 2}, {1000, 2}}}),
            "LimitExceeded { required: StorageSize { bytes: 0, allocations: 1 }, "
            "retained: StorageSize { bytes: 1000, allocations: 2 }, "
            "limits: ResourceLimits { maximum_bytes: 1000, maximum_allocations: 2 } }");
}

// Keeps the error enum at one byte.
static_assert(sizeof(StorageLayoutError) == 1);
// Evaluating the sum at compile time shows that the function works in constant expressions; an
// error result would make value() fail to compile here.
static_assert(StorageSize::checked_total4({1, 1}, {2, 0}, {0, 3}, {}).value() == StorageSize{3, 4});

} // namespace
