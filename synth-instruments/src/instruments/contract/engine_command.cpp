/*
 * Maps each reason for refusing a source program to fixed text, as a sentence for display or as
 * the bare enumerator name for debugging. The views refer to literals, so they stay valid after
 * the call.
 */
#include "synth/instruments/contract/engine_command.hpp"

namespace synth {

std::string_view display_text(SourceProgramRefusal refusal) noexcept {
  switch (refusal) {
    case SourceProgramRefusal::EventCapacity:
      return "source program event block exceeds the shared callback budget";
    case SourceProgramRefusal::ExternalCommand:
      return "legacy input attempted to mutate a track reserved by source programs";
    case SourceProgramRefusal::CursorCommit:
      return "source program cursor rejected its applied prefix";
  }
  // A value outside the enumerators falls through to here and is described like CursorCommit.
  return "source program cursor rejected its applied prefix";
}

std::string_view debug_text(SourceProgramRefusal refusal) noexcept {
  switch (refusal) {
    case SourceProgramRefusal::EventCapacity:
      return "EventCapacity";
    case SourceProgramRefusal::ExternalCommand:
      return "ExternalCommand";
    case SourceProgramRefusal::CursorCommit:
      return "CursorCommit";
  }
  return "CursorCommit";
}

}  // namespace synth
