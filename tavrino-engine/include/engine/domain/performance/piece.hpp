#pragma once
// Why a document is not playable as a piece: a step (or the sketch), a string
// and one of ten reasons.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::domain {

enum class PieceReason : std::uint8_t {
  InvalidTarget = 0,
  InvalidPhysical = 1,
  SketchTie = 2,
  MissingReturnTie = 3,
  ReturnTieWithoutTie = 4,
  TieWithoutFrets = 5,
  MutedTie = 6,
  ChokedSource = 7,
  MovedTie = 8,
  SelectionMismatch = 9,
};

// The reason's sentence, e.g. "A Choke breaks this string's earlier source."
std::string_view display_text(PieceReason reason) noexcept;

struct PieceError {
  // Absent: the sketch (the draft with no step selected).
  std::optional<std::size_t> step;
  // String index, 0 the lowest; indexes past 255 are kept as 255.
  std::uint8_t string = 0;
  PieceReason reason = PieceReason::InvalidTarget;

  friend bool operator==(const PieceError&, const PieceError&) = default;
};

// "Step 3 / string 2: A Choke breaks this string's earlier source. Release the
// tie explicitly before changing its source."
std::string display_text(const PieceError& error);

} // namespace engine::domain
