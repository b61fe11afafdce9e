/*
 * Plays a note list into an instrument, one position at a time. next_event_from tells the caller
 * the next position that has work, and play_due does that work. Both use a cursor into the list
 * and a per-key table of held notes with its count, and the cursor logic depends on notes being
 * ordered by start.
 */
#include "synth/engine/schedule/sequence/player.hpp"

#include <algorithm>

namespace synth {

void SequencePlayer::play_due(std::uint64_t position, InstrumentContract& view) noexcept {
  // Releases come before starts, so a key that ends and is struck again at the same position gets
  // its note_off first and the new note survives.
  if (held_count_ > 0) {
    for (std::uint32_t key = 0; key < 128; ++key) {
      HeldKey& entry = held_[key];
      if (entry.held && entry.release <= position) {
        entry.held = false;
        --held_count_;
        view.note_off(static_cast<std::uint8_t>(key));
      }
    }
  }
  const auto& notes = sequence_.notes;
  while (cursor_ < notes.size() && notes[cursor_].start < position) ++cursor_;
  while (cursor_ < notes.size() && notes[cursor_].start == position) {
    const SequencerNote& note = notes[cursor_];
    const std::uint8_t key = note.key < 127 ? note.key : 127;
    view.note_on(key, note.detune, note.velocity);
    HeldKey& entry = held_[key];
    // A key struck again while held keeps one entry, so it is counted once and the later release
    // replaces the earlier. A note of length 10 at 100, then one of length 4 at 102, ends at 106,
    // not 110.
    if (!entry.held) ++held_count_;
    entry.held = true;
    std::uint64_t release = 0;
    // A wrapped sum would look already due and end the note on the next call, so it is held at the
    // maximum.
    if (__builtin_add_overflow(position, note.length, &release)) release = UINT64_MAX;
    entry.release = release;
    ++cursor_;
  }
}

std::optional<std::uint64_t> SequencePlayer::next_event_from(std::uint64_t position) const noexcept {
  std::optional<std::uint64_t> found;
  const auto& notes = sequence_.notes;
  for (std::size_t i = cursor_; i < notes.size(); ++i) {
    if (notes[i].start >= position) {
      found = notes[i].start;
      break;
    }
  }
  if (held_count_ > 0) {
    for (const HeldKey& entry : held_) {
      if (entry.held && entry.release >= position && (!found || entry.release < *found)) found = entry.release;
    }
  }
  return found;
}

void SequencePlayer::move_to(std::uint64_t position) noexcept {
  const auto& notes = sequence_.notes;
  const auto first = std::lower_bound(notes.begin(), notes.end(), position,
                                      [](const SequencerNote& note, std::uint64_t p) { return note.start < p; });
  cursor_ = static_cast<std::size_t>(first - notes.begin());
  // No note_off is sent here, so sounding keys must be ended through release_held before the table
  // forgets them.
  held_.fill(HeldKey{});
  held_count_ = 0;
}

void SequencePlayer::release_held(InstrumentContract& view) noexcept {
  if (held_count_ > 0) {
    for (std::uint32_t key = 0; key < 128; ++key) {
      HeldKey& entry = held_[key];
      if (!entry.held) continue;
      entry.held = false;
      view.note_off(static_cast<std::uint8_t>(key));
    }
  }
  held_count_ = 0;
}

SequencerNotes SequencePlayer::replace_sequence(SequencerNotes&& sequence, InstrumentContract& view) noexcept {
  release_held(view);
  SequencerNotes previous = std::move(sequence_);
  sequence_ = std::move(sequence);
  // The next play_due skips the new notes that start before its position.
  cursor_ = 0;
  return previous;
}

}  // namespace synth
