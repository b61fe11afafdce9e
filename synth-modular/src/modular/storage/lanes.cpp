/*
 * Works out how many bytes the arrays of a lane layout take: items, binary32 values, binary64
 * values and words. counted gives each lane an item, while summed joins a base and segments and
 * reserves items only when the capacity is below the total. Both distinguish three outcomes: a
 * layout, an empty optional where no layout applies, and an error on overflow. storage and
 * storage_with_header then turn a layout into bytes and block counts.
 */
#include "synth/modular/storage/lanes.hpp"

namespace synth {

namespace {

using dsp::StorageLayoutError;
using dsp::StorageSize;

// Gives nullopt on overflow, so a wrapped product can never pass as a small size.
std::optional<std::uint64_t> times(std::uint64_t count, std::uint64_t bytes) noexcept {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(count, bytes, &out)) return std::nullopt;
  return out;
}


std::uint64_t item_record_bytes(std::uint8_t kind) noexcept {
  switch (kind) {
    case 0:
      return sizeof(LaneItemPlain);
    case 1:
      return sizeof(LaneItemRecord);
    default:
      return sizeof(LaneItemWide);
  }
}

}  // namespace

std::expected<std::optional<LaneLayout>, StorageLayoutError> LaneLayout::counted(std::uint64_t lanes, bool item,
                                                                                 LanePrecision precision,
                                                                                 bool binary32, bool wide) noexcept {
  // Wide items exist only for binary64 lanes with an item. Any other request for them is answered
  // with the empty optional, not with an error.
  if (wide && (precision == LanePrecision::Binary32 || !item)) return std::optional<LaneLayout>{};
  LaneLayout out;
  out.precision = precision;
  out.lanes = lanes;
  out.item_kind = wide ? 2 : item ? 1 : 0;
  out.items = lanes;
  // n <= 2^64 - 1 lanes of at most 32 bytes: only the items may overflow;
  // the binary64 array is checked as well since it is computed for every
  // layout.
  const auto items = times(lanes, item_record_bytes(out.item_kind));
  const auto wide_bytes = times(lanes, 8);
  if (!items || !wide_bytes) return std::unexpected(StorageLayoutError::CapacityOverflow);
  out.item_bytes = *items;
  out.binary64_bytes = *wide_bytes;
  // Binary32 lanes always have this array; binary64 lanes get it beside their own when the caller
  // asks.
  if (precision == LanePrecision::Binary32 || binary32) {
    const auto narrow = times(lanes, 4);
    if (!narrow) return std::unexpected(StorageLayoutError::CapacityOverflow);
    out.binary32_bytes = *narrow;
  }
  // The first mask word is kept inline in the header.
  out.words = lanes == 0 ? 0 : (lanes - 1) / 64;
  // Cannot overflow, as there are fewer than 2^58 words.
  out.word_bytes = out.words * 8;
  return std::optional<LaneLayout>(out);
}

std::expected<std::optional<LaneLayout>, StorageLayoutError> LaneLayout::summed(
    std::uint64_t base, std::span<const std::uint64_t> segments, std::uint64_t capacity, bool history,
    LanePrecision precision) noexcept {
  // Only a zero base without segments counts as nothing; a segment of length 0 still yields a
  // layout, with no lanes.
  if (base == 0 && segments.empty()) return std::optional<LaneLayout>{};
  std::uint64_t total = base;
  for (const std::uint64_t count : segments) {
    if (__builtin_add_overflow(total, count, &total)) return std::unexpected(StorageLayoutError::CapacityOverflow);
  }
  LaneLayout out;
  out.precision = precision;
  out.lanes = total;
  if (precision == LanePrecision::Binary64) {
    const auto bytes = times(total, 8);
    if (!bytes) return std::unexpected(StorageLayoutError::CapacityOverflow);
    out.binary64_bytes = *bytes;
  } else {
    const auto bytes = times(total, 4);
    if (!bytes) return std::unexpected(StorageLayoutError::CapacityOverflow);
    out.binary32_bytes = *bytes;
  }
  // These kinds tell history pairs from plain entries and do not match the record types in
  // item_record_bytes.
  out.item_kind = history ? 2 : 1;
  // A total of 10 with capacity 8 reserves 8 items; with capacity 10 or more it reserves none.
  out.items = capacity < total ? capacity : 0;
  const auto items = times(out.items, history ? sizeof(LaneHistoryPair) : sizeof(LaneHistoryEntry));
  const auto words = times(total, 8);
  if (!items || !words) return std::unexpected(StorageLayoutError::CapacityOverflow);
  out.item_bytes = *items;
  // One word per lane here, not one per 64 lanes as in counted.
  out.words = total;
  out.word_bytes = *words;
  return std::optional<LaneLayout>(out);
}

// An empty array takes no block, so it must not add to the block count.
StorageSize LaneLayout::array(std::uint64_t bytes) noexcept { return {bytes, bytes == 0 ? 0u : 1u}; }

std::optional<StorageSize> LaneLayout::storage(const LaneLayout& layout) noexcept {
  // counted fills binary64_bytes for every layout, so the size has to be dropped here when the
  // lanes are binary32.
  const StorageSize wide = layout.precision == LanePrecision::Binary64 ? array(layout.binary64_bytes) : StorageSize{};
  auto sum = StorageSize::checked_total4(array(layout.item_bytes), array(layout.binary32_bytes), wide,
                                         array(layout.word_bytes));
  if (!sum) return std::nullopt;
  return *sum;
}

std::optional<StorageSize> LaneLayout::storage_with_header(const LaneLayout& layout) noexcept {
  const auto arrays = storage(layout);
  if (!arrays) return std::nullopt;
  // The header is one more block on top of the arrays.
  auto sum = StorageSize{sizeof(LaneStateHeader), 1}.checked_add(*arrays);
  if (!sum) return std::nullopt;
  return *sum;
}

}  // namespace synth
