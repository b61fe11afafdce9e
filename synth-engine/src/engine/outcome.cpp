/*
 * Answers questions about a finished or refused block and puts command offset errors into words.
 * BlockOutcome keeps a refusal as a reason, an index and two plain numbers; offset_error turns
 * these back into a typed error, which the two text functions then render. The accessors test the
 * kind first, because the stop and refusal fields are filled in just for the matching kinds.
 */
#include "synth/engine/outcome.hpp"

#include "base/overloaded.hpp"
#include "synth/diagnostic.hpp"

namespace synth {

// Index 2 with offset 600 in a block of 512 frames gives "command 2 offset 600 exceeds block
// length 512".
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

std::string debug_text(const CommandOffsetError& error) {
  return std::visit(base::Overloaded{
                        [](const CommandOffsetError::OffsetOutOfRange& e) {
                          return diagnostic::Fields("OffsetOutOfRange")
                              .field("index", e.index)
                              .field("offset", e.offset)
                              .field("frames", e.frames)
                              .finish();
                        },
                        [](const CommandOffsetError::DescendingOffsets& e) {
                          return diagnostic::Fields("DescendingOffsets")
                              .field("index", e.index)
                              .field("previous", e.previous)
                              .field("offset", e.offset)
                              .finish();
                        },
                    },
                    error.kind);
}

// Covers stops from a track's instrument and from an old tail alike; completed and refused blocks
// have no fault.
std::optional<InstrumentRenderFault> BlockOutcome::fault() const noexcept {
  if (kind != kStagedStop && kind != kTailStop) return std::nullopt;
  return stop.record;
}

std::optional<CommandOffsetError> BlockOutcome::offset_error() const noexcept {
  if (kind != kRefused) return std::nullopt;
  if (refusal.reason == BlockRefusal::kOffsetBeyondBlock) {
    // For this reason, first is the offending offset and second the block length.
    return CommandOffsetError{CommandOffsetError::OffsetOutOfRange{refusal.index, refusal.first, refusal.second}};
  }
  // Here first is the previous command's offset and second the offending one, so the two numbers
  // must not be read the same way for both reasons.
  return CommandOffsetError{CommandOffsetError::DescendingOffsets{refusal.index, refusal.first, refusal.second}};
}

}  // namespace synth
