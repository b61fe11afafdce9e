#pragma once
// The error of the two mapping operations. Codes 0..4 are a synthesis
// admission error (its variant index is the code); 5..9 are the instrument's
// own refusals.
#include <cstdint>
#include <string>
#include <variant>

#include "synth/errors/texts.hpp"

namespace synth {

struct MappingContinuationError {
  enum class Refusal : std::uint8_t {
    UnsupportedInstrument = 5,
    TopologyMismatch = 6,
    ForeignSource = 7,
    IncompatibleOwner = 8,
    InvalidControlUpdates = 9,
  };

  std::variant<AdmissionError, Refusal> kind;

  std::uint8_t code() const noexcept;

  friend constexpr bool operator==(const MappingContinuationError&, const MappingContinuationError&) = default;
};

std::string display_text(const MappingContinuationError& error);

}  // namespace synth
