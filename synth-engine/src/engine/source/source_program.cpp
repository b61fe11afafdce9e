/*
 * Gives source-program failures their codes and texts, and checks command lists against the tracks
 * a program owns. The factories fill a SourceProgramError, and its kind then decides which of the
 * other fields code(), display_text and debug_text read. Separately, has_foreign_command passes
 * commands one by one through allowed, which asks owns whether the track belongs to the program.
 * The two halves share no state.
 */
#include "synth/engine/source/source_program.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace synth {

namespace {

using ProgramKind = SourceProgramError::Kind;

// Both views point at string literals, so they stay valid for the whole run. The name goes into
// debug_text and the text into display_text.
struct Named {
  std::string_view name;
  std::string_view text;
};

// Codes 20..35.
constexpr Named kOwn[] = {
    {"InvalidCallbackLimits", "invalid source-program callback limits"},
    {"RateMismatch", "source program does not match the supplying engine rate"},
    {"UnboundTracks", "source program needs distinct, generation-bound physical tracks"},
    {"ForeignCommand", "source program contains a command outside its owned note tracks"},
    {"LegacyNotes", "source-program tracks must have empty legacy note sequences"},
    {"InvalidTimeline", "source program timeline or cursor preparation is invalid"},
    {"RecordingRefused", "source program structural recording preparation was refused"},
    {"ForeignEngine", "source program belongs to another engine"},
    {"GenerationDiffers", "source program generation differs"},
    {"GenerationExhausted", "source program generation is exhausted"},
    {"EventCapacity", "source program event block exceeds the shared callback budget"},
    {"ExternalCommand", "legacy input attempted to mutate a track reserved by source programs"},
    {"CursorCommit", "source program cursor rejected its applied prefix"},
    {"NotEnabled", "source programs were not enabled for this supplying output"},
    {"OutputStopped", "the source program output has stopped"},
    {"Superseded", "a later source publication superseded this request"},
};

// The table is indexed by code minus 20, so its order must follow the enumerator values: code 25
// reads entry 5, InvalidTimeline. A kind outside 20..35 is mapped to 33, entry 13, which keeps the
// index in bounds.
const Named& own(ProgramKind kind) noexcept {
  const auto k = static_cast<std::size_t>(kind);
  return kOwn[(k >= 20 && k <= 35 ? k : 33) - 20];
}

}  // namespace

SourceProgramError SourceProgramError::of(ProgramKind kind) noexcept {
  SourceProgramError error;
  error.kind = kind;
  return error;
}

SourceProgramError SourceProgramError::from_replacement(const TrackReplacementError& replacement) noexcept {
  SourceProgramError error;
  error.kind = ProgramKind::Replacement;
  error.replacement = replacement;
  return error;
}

SourceProgramError SourceProgramError::generation_differs(std::uint64_t expected, std::uint64_t actual) noexcept {
  SourceProgramError error;
  error.kind = ProgramKind::GenerationDiffers;
  error.expected = expected;
  error.actual = actual;
  return error;
}

// A Replacement error reports the code of the error nested in it, or 0 when there is none. Other
// kinds report their enumerator value, so renumbering the enum changes the reported codes.
std::uint32_t SourceProgramError::code() const noexcept {
  if (kind == ProgramKind::Replacement) return replacement ? replacement->code() : 0;
  return static_cast<std::uint32_t>(kind);
}

std::string display_text(const SourceProgramError& error) {
  if (error.kind == ProgramKind::Replacement) {
    // With no nested error the NotEnabled text stands in, while debug_text prints "None" for the
    // same state.
    return error.replacement ? display_text(*error.replacement) : std::string(own(ProgramKind::NotEnabled).text);
  }
  if (error.kind == ProgramKind::GenerationDiffers) {
    return "source program generation differs: expected " + std::to_string(error.expected) + ", actual " +
           std::to_string(error.actual);
  }
  return std::string(own(error.kind).text);
}

std::string debug_text(const SourceProgramError& error) {
  if (error.kind == ProgramKind::Replacement) {
    return "Replacement(" + (error.replacement ? debug_text(*error.replacement) : std::string("None")) + ")";
  }
  const std::string name(own(error.kind).name);
  if (error.kind == ProgramKind::GenerationDiffers) {
    return name + " { expected: " + std::to_string(error.expected) + ", actual: " + std::to_string(error.actual) +
           " }";
  }
  return name;
}

namespace {

// Up to 15 entries are compared in a loop, longer lists go to memchr, and the answer is the same.
// An empty list takes the loop and owns nothing, so memchr never sees an empty span.
bool owns(std::span<const std::uint8_t> owned, std::uint8_t track) noexcept {
  if (owned.size() <= 15) {
    for (const std::uint8_t t : owned) {
      if (t == track) return true;
    }
    return false;
  }
  return std::memchr(owned.data(), track, owned.size()) != nullptr;
}

// A no-op passes before its track is looked at. Anything else must be a track command on an owned
// track, and then one of the four note commands below with values in range.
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
      // Detune may be -1200 to 1200 inclusive. The comparisons are written so that a NaN velocity
      // fails both halves: 0 and 1 pass, -0.1 and 1.5 do not.
      return c.key < 128 && std::isfinite(c.detune_cents) && std::fabs(c.detune_cents) <= 1200.0f &&
             (c.velocity == 0.0f || (c.velocity > 0.0f && c.velocity <= 1.0f));
    // Other track commands are refused even on an owned track, so a new command kind stays foreign
    // until it gets a case here.
    default:
      return false;
  }
}

}  // namespace

// Stops at the first refused command. Empty lists give false. A command on an owned track also
// counts as foreign when its values are out of range, such as a note-on with key 128.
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
