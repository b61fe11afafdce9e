#pragma once
// One command the engine actually applied while it rendered, as an observer
// of the render sees it: the frame it took effect at, what it did and the
// track (string) it addressed.
#include <cstdint>
#include <span>
#include <vector>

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

struct TimedEngineCommand;

// The commands an observed offline render applied, in order, up to 4096; a
// command beyond that sets the overflow flag instead. Replacement report
// records (kinds 21 and 22) are bookkeeping, not commands, and are skipped.
class AppliedCommandTrace {
 public:
  static constexpr std::size_t kCapacity = 4096;

  AppliedCommandTrace() { entries_.reserve(kCapacity); }

  // Appends the command as applied at base_frame plus its offset.
  void push(std::uint64_t base_frame, const TimedEngineCommand& command) noexcept;

  std::span<const AppliedCommand> entries() const noexcept { return entries_; }
  bool overflowed() const noexcept { return overflow_; }

 private:
  std::vector<AppliedCommand> entries_;
  bool overflow_ = false;
};

} // namespace synth
