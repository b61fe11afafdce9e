#pragma once
// The error of a modular source transport: the tick arithmetic of aligning
// a source's input to the whole-frame runtime.
#include <cstdint>
#include <string>

namespace synth {

// A count of internal phase ticks; "InternalPhaseTicks(5)".
struct InternalPhaseTicks {
  std::uint32_t value = 0;
  friend constexpr bool operator==(const InternalPhaseTicks&, const InternalPhaseTicks&) = default;
};

std::string debug_text(InternalPhaseTicks ticks);

struct SourceTransportError {
  enum class Kind : std::uint32_t {
    TickOverflow = 0,
    EpochPrecedesAlignedInput = 1,
    // The offending tick count is in `ticks`.
    FractionalTransport = 2,
    CapacityExceeded = 3,
  };

  Kind kind = Kind::TickOverflow;
  InternalPhaseTicks ticks{};

  static constexpr SourceTransportError fractional(InternalPhaseTicks ticks) noexcept {
    return {Kind::FractionalTransport, ticks};
  }

  friend constexpr bool operator==(const SourceTransportError&, const SourceTransportError&) = default;
};

std::string display_text(const SourceTransportError& error);
// "TickOverflow", "FractionalTransport(InternalPhaseTicks(5))", …
std::string debug_text(const SourceTransportError& error);

}  // namespace synth
