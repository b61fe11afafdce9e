#pragma once
// What a checked render reports when a frame cannot be produced: where it
// happened and why.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "synth/phase_reconstruction/errors.hpp"
#include "synth/instruments/contract/engine_command.hpp"

namespace synth {

enum class WavetableMixtureError : std::uint8_t;

struct InstrumentRenderCause {
  struct NonfiniteSample {
    friend constexpr bool operator==(const NonfiniteSample&, const NonfiniteSample&) = default;
  };
  struct WorkOverflow {
    friend constexpr bool operator==(const WorkOverflow&, const WorkOverflow&) = default;
  };
  struct SourceRejected {
    friend constexpr bool operator==(const SourceRejected&, const SourceRejected&) = default;
  };
  // Alternatives in order: Phase (tags 0..14, the phase-reconstruction
  // error's own), WavetablePreparation (15), NonfiniteSample (16),
  // WorkOverflow (17), SourceRejected (18), SourceProgram (19).
  using Kind = std::variant<MomentSourceError, WavetableMixtureError, NonfiniteSample, WorkOverflow,
                            SourceRejected, SourceProgramRefusal>;

  Kind kind;

  friend constexpr bool operator==(const InstrumentRenderCause&, const InstrumentRenderCause&) = default;
};

std::string display_text(const InstrumentRenderCause& cause);
// "Phase(..)", "WavetablePreparation(InvalidRate)", "NonfiniteSample", "SourceProgram(ExternalCommand)"
std::string debug_text(const InstrumentRenderCause& cause);

struct InstrumentRenderFault {
  std::optional<std::uint8_t> voice;
  std::optional<std::uint32_t> node;
  std::optional<std::uint8_t> lane;
  InstrumentRenderCause cause;

  friend constexpr bool operator==(const InstrumentRenderFault&, const InstrumentRenderFault&) = default;
};

// "InstrumentRenderFault { voice: Some(1), node: None, lane: Some(0), cause: WorkOverflow }"
std::string debug_text(const InstrumentRenderFault& fault);
// The report text: "instrument render failed", then " at voice V", " at node
// N" and " at lane L" for each place present, then ": " and the cause's text.
std::string display_text(const InstrumentRenderFault& fault);

}  // namespace synth
