/*
 * Decides whether an answer of the MIDI reader is acceptable, for a caller that aborts when it is
 * not. One check covers the error texts and the other the imported music; both are pure functions
 * of their argument.
 */
#pragma once
// What the reader may answer for any input: a sound picture of the music or
// one of its own failure texts.
#include <cmath>
#include <string_view>

#include "midi/files/parse.hpp"

namespace midi::fuzz {

inline bool is_reader_failure_text(std::string_view text) {
  auto starts = [text](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; };
  for (std::string_view prefix : {"invalid SMF data: malformed midi: ", "invalid SMF data: invalid midi: "})
    if (starts(prefix)) return text.size() > prefix.size();
  return text == "SMF format 2 (sequential independent tracks) is not supported; re-export as format 0 or 1" ||
         (starts("SMPTE timecode division (Fps") &&
          text.ends_with(" subframes) is not supported; only metrical ticks-per-beat files can be imported")) ||
         text == "metrical division declares zero ticks per beat" ||
         text == "MIDI ticks per quarter must be in 1..=32767" ||
         text == "MIDI tempo points need ordered ticks and a representable tempo" ||
         text == "MIDI meters need ordered ticks and a representable signature";
}

inline bool is_sound(const ImportedMidi& midi) {
  // Written as a negated comparison so that a NaN tempo fails too; isfinite then catches infinity.
  if (midi.bars.size() > kMaxImportedBars || !(midi.bpm > 0.0) || !std::isfinite(midi.bpm)) return false;
  for (const ImportedTrack& track : midi.tracks) {
    // The drum flag must agree both ways: set for channel 9 and clear otherwise, also when there
    // is no channel.
    if (track.channel > 15 || track.drum != (track.has_channel && track.channel == 9)) return false;
    if (!track.has_channel && !track.notes.empty()) return false;
    for (const ImportedNote& note : track.notes)
      if (!(note.start >= 0.0) || !(note.duration >= 0.0) || note.key > 127 || note.velocity > 127) return false;
  }
  // Bars are numbered from 1 without gaps, and an empty bar is allowed.
  for (std::size_t i = 0; i < midi.bars.size(); ++i)
    if (midi.bars[i].number != i + 1 || !(midi.bars[i].end >= midi.bars[i].start)) return false;
  return true;
}

} // namespace midi::fuzz
