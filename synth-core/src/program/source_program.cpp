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

namespace {

bool owns(std::span<const std::uint8_t> owned, std::uint8_t track) noexcept {
  if (owned.size() <= 15) {
    for (const std::uint8_t t : owned) {
      if (t == track) return true;
    }
    return false;
  }
  return std::memchr(owned.data(), track, owned.size()) != nullptr;
}

bool allowed(const EngineCommand& c, std::span<const std::uint8_t> owned) noexcept {
  if (c.kind == EngineCommand::kNoOp) return true;
  if (c.kind != EngineCommand::kTrack || !owns(owned, c.track)) return false;
  switch (c.track_command) {
    case EngineCommand::kAllNotesOff:
    case EngineCommand::kAllSoundOff:
      return true;
    case EngineCommand::kNoteOff:
      return c.key < 128;
    case EngineCommand::kNoteOn:
      return c.key < 128 && std::isfinite(c.detune_cents) && std::fabs(c.detune_cents) <= 1200.0f &&
             (c.velocity == 0.0f || (c.velocity > 0.0f && c.velocity <= 1.0f));
    default:
      return false;
  }
}

}  // namespace

bool source_program::has_foreign_command(std::span<const std::span<const EngineCommand>> command_lists,
                                         std::span<const std::uint8_t> owned_tracks) noexcept {
  for (const auto list : command_lists) {
    for (const EngineCommand& command : list) {
      if (!allowed(command, owned_tracks)) return true;
    }
  }
  return false;
}

}  // namespace synth
