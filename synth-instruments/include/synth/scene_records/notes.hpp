#pragma once
// A track's prepared note list, and the records that a note and an MPE
// input take in the scene encoding.
#include <cstdint>
#include <vector>

#include "synth/scene_records/codec.hpp"

namespace synth {

struct SequencerNote {
  std::uint64_t start = 0;  // frame
  std::uint64_t length = 1;  // frames
  float detune = 0.0f;  // cents
  float velocity = 0.0f;
  std::uint8_t key = 0;

  friend constexpr bool operator==(const SequencerNote&, const SequencerNote&) = default;
};

struct SequencerNotes {
  std::vector<SequencerNote> notes;  // by start, stable
  // The largest start + length, saturating at 2^64 - 1; 0 for no notes.
  std::uint64_t end = 0;
};

namespace sequencer_notes {
// Keys at most 127; velocity non-finite to 0, then 0..1; detune non-finite
// to 0, then -1200..1200; a length of 0 becomes 1; then a stable sort by
// start.
SequencerNotes sanitize(std::vector<SequencerNote> notes);
}  // namespace sequencer_notes

namespace scene_notes {
// 25 bytes: start (8), length (8), key (1), detune (4), velocity (4).
SceneAppend write_note(const SequencerNote& note, SceneBuffer& buffer) noexcept;
}  // namespace scene_notes

struct MpeInputRecord {
  std::uint8_t lower_members = 0;
  std::uint8_t upper_members = 0;
  std::uint8_t input = 0;
  std::uint8_t lower_track = 0;
  std::uint8_t upper_track = 0;

  friend constexpr bool operator==(const MpeInputRecord&, const MpeInputRecord&) = default;
};

namespace scene_mpe {
// 5 bytes: input, lower track, upper track, lower members, upper members.
SceneAppend write_input(const MpeInputRecord& record, SceneBuffer& buffer) noexcept;
}  // namespace scene_mpe

}  // namespace synth
