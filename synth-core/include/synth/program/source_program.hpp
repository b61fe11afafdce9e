#pragma once
// The check that a source program delivers only note commands for its own
// tracks.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace synth {

// The engine's fixed 160-byte command record, as far as the check reads it.
struct EngineCommand {
  static constexpr std::uint32_t kNoOp = 9;
  static constexpr std::uint32_t kTrack = 12;

  static constexpr std::uint8_t kNoteOn = 7;
  static constexpr std::uint8_t kNoteOff = 8;
  static constexpr std::uint8_t kHold = 9;
  static constexpr std::uint8_t kAllNotesOff = 10;
  static constexpr std::uint8_t kAllSoundOff = 11;

  std::uint32_t kind = 0;
  std::uint8_t track = 0;
  std::uint8_t track_command = 0;
  std::uint8_t key = 0;
  std::uint8_t spare = 0;
  float detune_cents = 0.0f;
  float velocity = 0.0f;
  std::array<std::uint8_t, 144> data{};
};
static_assert(sizeof(EngineCommand) == 160);

enum class SourceProgramError : std::uint8_t {
  ForeignCommand,
};

std::string_view display_text(SourceProgramError error) noexcept;

// Why a playing program refuses a block during rendering (the payload of a
// render fault's source-program cause).
enum class SourceProgramRefusal : std::uint8_t {
  EventCapacity,    // its commands exceed the block's command budget
  ExternalCommand,  // an external input touches a track it reserves
  CursorCommit,     // its cursor refused the applied prefix
};

std::string_view display_text(SourceProgramRefusal refusal) noexcept;
// The variant name.
std::string_view debug_text(SourceProgramRefusal refusal) noexcept;

namespace source_program {
// True as soon as one command of the lists, in order, is neither a no-op nor
// a well-formed note command for an owned track.
bool has_foreign_command(std::span<const std::span<const EngineCommand>> command_lists,
                         std::span<const std::uint8_t> owned_tracks) noexcept;
}  // namespace source_program

}  // namespace synth
