#pragma once
// The per-voice lane arrays some node kinds keep (one entry per lane), and
// their storage: a binary64 array, an item array, a binary32 array and a
// word array, each one allocation when it is not empty. Every size is
// overflow-checked; an overflow is reported, never wrapped.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "dsp/memory/resources.hpp"

namespace synth {

enum class LanePrecision : std::uint8_t { Binary32 = 0, Binary64 = 1 };

// The item records of a lane, smallest to largest: the control smoother
// of a node in its three layouts (smoothers.hpp), binary32 {current,
// target, step}, binary64 {current, target, step} and compensated {high,
// low, target, step}.
struct LaneItemPlain {
  float current = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
};
struct LaneItemRecord {
  double current = 0.0;
  double target = 0.0;
  double step = 0.0;
};
struct LaneItemWide {
  double high = 0.0;
  double low = 0.0;
  double target = 0.0;
  double step = 0.0;
};

// One history entry of a summed layout: one 64-bit word, or two with the
// history flag.
struct LaneHistoryEntry {
  std::uint64_t value = 0;
};
struct LaneHistoryPair {
  std::uint64_t value = 0;
  std::uint64_t stamp = 0;
};

// The fixed header of a lane state: its precision, its lane count, the
// first mask word (kept inline) and the four arrays.
struct LaneStateHeader {
  std::uint64_t lanes = 0;
  std::uint64_t first_mask = 0;
  void* binary64 = nullptr;
  void* items = nullptr;
  void* binary32 = nullptr;
  void* words = nullptr;
  LanePrecision precision = LanePrecision::Binary32;
};

struct LaneLayout {
  LanePrecision precision = LanePrecision::Binary32;
  std::uint64_t lanes = 0;
  // The binary64 array, counted in the totals of binary64 layouts only.
  std::uint64_t binary64_bytes = 0;
  // 0 plain, 1 with an item, 2 wide (`counted`); 1 or 2 64-bit words per
  // history entry (`summed`).
  std::uint8_t item_kind = 0;
  std::uint64_t items = 0;
  std::uint64_t item_bytes = 0;
  std::uint64_t binary32_bytes = 0;
  std::uint64_t words = 0;
  std::uint64_t word_bytes = 0;

  friend constexpr bool operator==(const LaneLayout&, const LaneLayout&) = default;

  // n lanes. None when `wide` is set and either the precision is binary32
  // or `item` is clear.
  static std::expected<std::optional<LaneLayout>, dsp::StorageLayoutError> counted(std::uint64_t lanes, bool item,
                                                                                   LanePrecision precision,
                                                                                   bool binary32, bool wide) noexcept;
  // T = base + the segment counts values; a history of `capacity` entries
  // when the capacity is below T. None for no base and no segments.
  static std::expected<std::optional<LaneLayout>, dsp::StorageLayoutError> summed(
      std::uint64_t base, std::span<const std::uint64_t> segments, std::uint64_t capacity, bool history,
      LanePrecision precision) noexcept;

  // The four arrays; none when the sum overflows.
  static std::optional<dsp::StorageSize> storage(const LaneLayout& layout) noexcept;
  // One array of the layout as a share of the totals: its bytes, and one
  // allocation when there are any.
  static dsp::StorageSize array(std::uint64_t bytes) noexcept;
  // The header record first, then the four arrays.
  static std::optional<dsp::StorageSize> storage_with_header(const LaneLayout& layout) noexcept;
};

}  // namespace synth
