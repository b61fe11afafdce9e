/*
 * Checks that command lists stay within the tracks a source program owns, and supplies the texts
 * for its errors and refusals. One command that is not allowed makes the whole set foreign.
 */
#include "synth/program/source_program.hpp"

#include <cmath>
#include <cstring>

namespace synth {

std::string_view display_text(SourceProgramError error) noexcept {
  switch (error) {
    case SourceProgramError::ForeignCommand:
      return "source program contains a command outside its owned note tracks";
  }
  return "source program contains a command outside its owned note tracks";
}

std::string_view display_text(SourceProgramRefusal refusal) noexcept {
  switch (refusal) {
    case SourceProgramRefusal::EventCapacity:
      return "source program event block exceeds the shared callback budget";
    case SourceProgramRefusal::ExternalCommand:
      return "legacy input attempted to mutate a track reserved by source programs";
    case SourceProgramRefusal::CursorCommit:
      return "source program cursor rejected its applied prefix";
  }
  // Reached only by a value outside the enumerators, which then reads as CursorCommit.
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

namespace {

bool owns(std::span<const std::uint8_t> owned, std::uint8_t track) noexcept {
  // Both branches give the same answer; an empty list owns nothing.
  if (owned.size() <= 15) {
    for (const std::uint8_t t : owned) {
      if (t == track) return true;
    }
    return false;
  }
  return std::memchr(owned.data(), track, owned.size()) != nullptr;
}

bool allowed(const EngineCommand& c, std::span<const std::uint8_t> owned) noexcept {
  // Accepted before the ownership test, so a no-op passes whatever track it carries.
  if (c.kind == EngineCommand::kNoOp) return true;
  if (c.kind != EngineCommand::kTrack || !owns(owned, c.track)) return false;
  switch (c.track_command) {
    case EngineCommand::kAllNotesOff:
    case EngineCommand::kAllSoundOff:
      return true;
    case EngineCommand::kNoteOff:
      return c.key < 128;
    case EngineCommand::kNoteOn:
      // Detune may reach 1200 cents either way. A NaN velocity fails both comparisons, so 0, 0.5
      // and 1 pass while 1.5, -0.1 and NaN do not.
      return c.key < 128 && std::isfinite(c.detune_cents) && std::fabs(c.detune_cents) <= 1200.0f &&
             (c.velocity == 0.0f || (c.velocity > 0.0f && c.velocity <= 1.0f));
    default:
      // Track commands not listed above count as foreign even on an owned track.
      return false;
  }
}

}  // namespace

bool source_program::has_foreign_command(std::span<const std::span<const EngineCommand>> command_lists,
                                         std::span<const std::uint8_t> owned_tracks) noexcept {
  for (const auto list : command_lists) {
    for (const EngineCommand& command : list) {
      // Ends at the first offending command; with no commands at all the answer is false.
      if (!allowed(command, owned_tracks)) return true;
    }
  }
  return false;
}

}  // namespace synth
