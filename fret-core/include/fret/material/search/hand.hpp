#pragma once
// A plausible left hand for a shape, its difficulty tier and its static cost.
#include <cstdint>
#include <optional>

#include "fret/containers/small_list.hpp"
#include "fret/pitch/class/voicing.hpp"

namespace fret {

struct FingerAssignment {
  std::uint8_t string = 0; // string number 1 to 6
  std::uint8_t fret = 0;
  std::uint8_t finger = 0; // 1 index, 2 middle, 3 ring, 4 little
  friend constexpr bool operator==(const FingerAssignment&, const FingerAssignment&) = default;
};

struct HandBarre {
  std::uint8_t fret = 0;
  std::uint8_t from_string = 0; // the lower string: the larger number
  std::uint8_t to_string = 0;
  std::uint8_t finger = 1;
  friend constexpr bool operator==(const HandBarre&, const HandBarre&) = default;
};

using FingerAssignments = SmallList<FingerAssignment, kStringCount>;

struct Hand {
  FingerAssignments assignments; // string number descending: the lowest string first
  std::uint64_t fingers_used = 0;
  std::optional<HandBarre> barre;
  friend constexpr bool operator==(const Hand&, const Hand&) = default;
};

struct Voice {
  std::uint8_t string = 0; // string index 0 to 5
  std::uint8_t pitch = 0;
  friend constexpr bool operator==(const Voice&, const Voice&) = default;
};

struct VoicingProfile {
  SmallList<Voice, kStringCount> voices; // pitch ascending, then string index: bass first
  const Voicing* voicing = nullptr;
  std::uint64_t static_cost = 0;
  std::optional<std::uint8_t> fingers;
  std::optional<std::uint8_t> hand_fret;
  std::optional<bool> barre;
  std::uint8_t fretted = 0;
  std::uint8_t span = 0;
};

namespace traversal {

// The hand of a shape, or nullopt when it needs more than four fingers.
std::optional<Hand> assign_fingers(const Frets& frets, bool allow_barre) noexcept;

} // namespace traversal

namespace voicing {

// 0, 1 or 2; a NaN score is tier 2.
std::uint8_t difficulty_tier(float score, const Frets& frets, bool has_barre) noexcept;

// The highest stopped fret, 0 when no string is stopped.
std::uint8_t highest_pressed_fret(const Frets& frets) noexcept;

// The profile of `voicing`, which must outlive it.
VoicingProfile static_cost(const Voicing& voicing, std::uint16_t span_weight,
                           std::uint16_t fingers_weight, std::uint16_t barre_weight) noexcept;

} // namespace voicing
} // namespace fret
