#pragma once
// One command the engine actually applied while it rendered, as an observer
// of the render sees it: the frame it took effect at, what it did and the
// track (string) it addressed.
#include <cstdint>

namespace synth {

// What an applied command did. Only an attack carries a detune and a
// velocity; an attack and a release carry the MIDI key.
struct AppliedAction {
  enum class Kind : std::uint8_t { Attack, Release, Choke, Unexpected };

  Kind kind = Kind::Unexpected;
  std::uint8_t key = 0;
  float detune_cents = 0.0f;
  float velocity = 0.0f;
};

// The track value of a command that addressed no track.
inline constexpr std::uint8_t kNoAppliedTrack = 255;

struct AppliedCommand {
  // Counted from the start of the observed render.
  std::uint64_t frame = 0;
  AppliedAction action;
  std::uint8_t string = kNoAppliedTrack;
};

} // namespace synth
