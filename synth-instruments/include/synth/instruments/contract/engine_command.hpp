#pragma once
// The engine's fixed 160-byte command record and the cause with which a
// playing source program refuses a block. Kept apart from the source-program
// errors so that widely included headers stay light.
#include <array>
#include <cstdint>
#include <string_view>

namespace synth {

// The engine's fixed 160-byte command record, as far as the command rule
// reads it.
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

// Why a playing program refuses a block during rendering (the payload of a
// render fault's source-program cause).
enum class SourceProgramRefusal : std::uint8_t {
  EventCapacity,    // its commands exceed the block's command budget
  ExternalCommand,  // an external input touches a track it reserves
  CursorCommit,     // its cursor refused the applied prefix
};
using SourceRefusal = SourceProgramRefusal;

std::string_view display_text(SourceProgramRefusal refusal) noexcept;
// The variant name.
std::string_view debug_text(SourceProgramRefusal refusal) noexcept;

}  // namespace synth
