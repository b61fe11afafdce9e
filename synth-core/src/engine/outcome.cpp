/*
 * Reads a finished block's outcome record back as an optional error, and puts offset errors into
 * words. The outcome's kind decides which part of the record holds: the two stop kinds give the
 * fault stored in stop, a refusal gives its reason and numbers, and other kinds give nothing.
 */
#include "synth/engine/outcome.hpp"

#include "base/overloaded.hpp"

namespace synth {

std::string display_text(const CommandOffsetError& error) {
  return std::visit(base::Overloaded{
                        [](const CommandOffsetError::OffsetOutOfRange& e) {
                          return "command " + std::to_string(e.index) + " offset " + std::to_string(e.offset) +
                                 " exceeds block length " + std::to_string(e.frames);
                        },
                        [](const CommandOffsetError::DescendingOffsets& e) {
                          return "command " + std::to_string(e.index) + " offset " + std::to_string(e.offset) +
                                 " precedes previous offset " + std::to_string(e.previous);
                        },
                    },
                    error.kind);
}

std::optional<InstrumentRenderFault> BlockOutcome::fault() const noexcept {
  if (kind != kStagedStop && kind != kTailStop) return std::nullopt;
  return stop.record;
}

std::optional<CommandOffsetError> BlockOutcome::offset_error() const noexcept {
  if (kind != kRefused) return std::nullopt;
  if (refusal.reason == BlockRefusal::kOffsetBeyondBlock) {
    return CommandOffsetError{CommandOffsetError::OffsetOutOfRange{refusal.index, refusal.first, refusal.second}};
  }
  // Any reason other than kOffsetBeyondBlock lands here, so a new refusal reason needs its own
  // branch above.
  return CommandOffsetError{CommandOffsetError::DescendingOffsets{refusal.index, refusal.first, refusal.second}};
}

}  // namespace synth
