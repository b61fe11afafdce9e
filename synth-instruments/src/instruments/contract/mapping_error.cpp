/*
 * Gives a refused mapping continuation a numeric code and a readable sentence, in both cases
 * looking first for a wrapped admission error and otherwise using the continuation's own refusal.
 */
#include "synth/instruments/contract/mapping_error.hpp"

namespace synth {

std::uint8_t MappingContinuationError::code() const noexcept {
  if (const auto* admission = std::get_if<AdmissionError>(&kind)) {
    // The code is the position of the held alternative in the admission error's variant, so
    // reordering those alternatives changes the codes.
    return static_cast<std::uint8_t>(admission->kind.index());
  }
  return static_cast<std::uint8_t>(std::get<Refusal>(kind));
}

std::string display_text(const MappingContinuationError& error) {
  if (const auto* admission = std::get_if<AdmissionError>(&error.kind)) return std::string(display_text(*admission));
  switch (std::get<MappingContinuationError::Refusal>(error.kind)) {
    case MappingContinuationError::Refusal::UnsupportedInstrument:
      return "mapping continuation requires a modular instrument";
    case MappingContinuationError::Refusal::TopologyMismatch:
      return "mapping continuation requires the same DSP topology";
    case MappingContinuationError::Refusal::ForeignSource:
      return "mapping continuation belongs to a different installed source";
    case MappingContinuationError::Refusal::IncompatibleOwner:
      return "mapping continuation has an incompatible runtime owner or layout";
    case MappingContinuationError::Refusal::InvalidControlUpdates:
      return "mapping continuation contains invalid authored control updates";
  }
  // Reached only by a value that no case above names; it shares the unsupported-instrument text.
  return "mapping continuation requires a modular instrument";
}

}  // namespace synth
