#pragma once
// Held strings between two voicings and the optimal alignment of their
// sounding voices on a fixed 7 x 7 table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fret/material/search/hand.hpp"
#include "fret/phrase/weights.hpp"
#include "fret/pitch/class/voicing.hpp"

namespace fret {

using HeldFlags = std::array<bool, kStringCount>;
using VoiceList = SmallList<Voice, kStringCount>;

enum class AlignmentStep : std::uint8_t { Origin, Match, Depart, Enter };

inline constexpr std::uint64_t kUnreachable = std::numeric_limits<std::uint64_t>::max();

struct AlignmentCell {
  std::uint64_t cost = kUnreachable;
  std::uint16_t semitones = 0;
  std::uint8_t entered = 0;
  std::uint8_t departed = 0;
  AlignmentStep step = AlignmentStep::Origin;

  constexpr bool reachable() const noexcept { return cost != kUnreachable; }
  friend constexpr bool operator==(const AlignmentCell&, const AlignmentCell&) = default;
};

inline constexpr std::size_t kAlignmentSide = kStringCount + 1;

struct VoiceAlignment {
  // Rows: prefixes of the first voicing's voices; columns: of the second's.
  std::array<std::array<AlignmentCell, kAlignmentSide>, kAlignmentSide> cells{};
  std::uint8_t first_count = 0;
  std::uint8_t second_count = 0;

  const AlignmentCell& final_cell() const noexcept { return cells[first_count][second_count]; }
};

namespace explanation {

// Sounding in both at the same pitch, with the same state and, when fretted,
// the same fret. A muted string is never held.
bool is_held(const Voicing& first, const Voicing& second, std::size_t string) noexcept;
HeldFlags held_strings(const Voicing& first, const Voicing& second) noexcept;

} // namespace explanation

namespace matching {

// Ties resolve Match before Depart before Enter; a held voice can only be
// paired with its own counterpart.
VoiceAlignment align_voices(const VoiceList& first, const VoiceList& second, HeldFlags held,
                            const Weights& weights);

// The cost of the final cell of `align_voices` alone, on two rolling rows.
std::uint64_t alignment_cost(const VoiceList& first, const VoiceList& second, HeldFlags held,
                             const Weights& weights);

} // namespace matching
} // namespace fret
