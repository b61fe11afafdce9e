#pragma once
// The player of one track's built-in note sequence. The render loop steps it
// while the engine's sequencer runs: it starts the notes that fall on the
// sequencer position and releases those whose length has run out, always
// through the view of the track instrument that the engine hands it. Render
// thread only; nothing here allocates.
#include <array>
#include <cstdint>
#include <optional>

#include "synth/instruments/contract/instrument.hpp"
#include "synth/scene_records/notes.hpp"

namespace synth {

class SequencePlayer {
 public:
  struct HeldKey {
    bool held = false;
    std::uint64_t release = 0;  // frame
  };

  SequencePlayer() = default;
  explicit SequencePlayer(SequencerNotes sequence) noexcept : sequence_(std::move(sequence)) {}

  // Releases the held keys whose release frame has come, then starts every
  // note that begins at `position`. Notes that begin before it are skipped.
  void play_due(std::uint64_t position, InstrumentContract& view) noexcept;
  // The earliest note start or pending release at or after `position`.
  std::optional<std::uint64_t> next_event_from(std::uint64_t position) const noexcept;
  // Puts the cursor on the first note at or after `position` and forgets the
  // held keys (the caller has released them).
  void move_to(std::uint64_t position) noexcept;
  // Releases every held key through `view`, keys 0 to 127.
  void release_held(InstrumentContract& view) noexcept;
  // Releases the held keys through `view`, installs `sequence` with the
  // cursor at its start and answers the previous sequence, which the caller
  // disposes of away from the rendering thread.
  SequencerNotes replace_sequence(SequencerNotes&& sequence, InstrumentContract& view) noexcept;

  const SequencerNotes& sequence() const noexcept { return sequence_; }
  std::uint64_t held_count() const noexcept { return held_count_; }
  const HeldKey& held_key(std::uint8_t key) const noexcept { return held_[key & 127]; }
  std::size_t cursor() const noexcept { return cursor_; }

 private:
  std::array<HeldKey, 128> held_{};
  SequencerNotes sequence_;
  std::size_t cursor_ = 0;
  std::uint64_t held_count_ = 0;
};

}  // namespace synth
