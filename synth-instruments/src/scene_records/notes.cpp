/*
 * Brings sequencer notes into range and start order, finds where the last of them ends, and
 * appends notes and MPE input records to a scene buffer. The writers store the fields as given and
 * stop at the first failed append.
 */
#include "synth/scene_records/notes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/num.hpp"

namespace synth {

namespace sequencer_notes {

SequencerNotes sanitize(std::vector<SequencerNote> notes) {
  for (SequencerNote& note : notes) {
    note.key = std::min<std::uint8_t>(note.key, 127);
    note.velocity = std::isfinite(note.velocity) ? base::fclamp(note.velocity, 0.0f, 1.0f) : 0.0f;
    note.detune = std::isfinite(note.detune) ? base::fclamp(note.detune, -1200.0f, 1200.0f) : 0.0f;
    if (note.length == 0) note.length = 1;
  }
  // The sort is stable, so notes with equal starts keep the order they came in.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const SequencerNote& a, const SequencerNote& b) { return a.start < b.start; });
  std::uint64_t end = 0;
  for (const SequencerNote& note : notes) {
    std::uint64_t note_end = 0;
    // A sum too large for 64 bits counts as the largest value instead of wrapping round to an
    // early end.
    if (__builtin_add_overflow(note.start, note.length, &note_end)) note_end = std::numeric_limits<std::uint64_t>::max();
    // The last note to start need not be the last to end: starts 0 and 50 with lengths 100 and 10
    // give 100.
    end = std::max(end, note_end);
  }
  return {std::move(notes), end};
}

}  // namespace sequencer_notes

namespace scene_notes {

// A note takes 8 + 8 + 1 + 4 + 4 = 25 bytes, and the order of these calls is its byte layout.
SceneAppend write_note(const SequencerNote& note, SceneBuffer& buffer) noexcept {
  if (auto r = scene_codec::put_u64(note.start, buffer); !r) return r;
  if (auto r = scene_codec::put_u64(note.length, buffer); !r) return r;
  if (auto r = scene_codec::put_u8(note.key, buffer); !r) return r;
  if (auto r = scene_codec::put_f32(note.detune, buffer); !r) return r;
  return scene_codec::put_f32(note.velocity, buffer);
}

}  // namespace scene_notes

namespace scene_mpe {

SceneAppend write_input(const MpeInputRecord& record, SceneBuffer& buffer) noexcept {
  for (const std::uint8_t byte :
       {record.input, record.lower_track, record.upper_track, record.lower_members, record.upper_members}) {
    if (auto r = scene_codec::put_u8(byte, buffer); !r) return r;
  }
  return {};
}

}  // namespace scene_mpe

}  // namespace synth
