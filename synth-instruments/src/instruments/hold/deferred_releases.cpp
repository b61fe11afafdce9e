/*
 * Stores the release of an identified note while hold is on, one entry per note. It returns true
 * if the release is stored or already was, and false if the note is unknown or no slot can be
 * freed.
 */
#include "synth/instruments/hold/wrapper.hpp"

namespace synth {

bool HoldWrapper::defer_identified_release(DeferredReleaseTable& table, std::uint64_t note_id,
                                           const IdentifiedNoteQueries& instrument) noexcept {
  if (!instrument.supports_identified_notes()) return false;
  if (!instrument.is_identified_note_active(note_id)) return false;
  for (const DeferredRelease& entry : table) {
    if (entry.occupied != 0 && entry.note_id == note_id) return true;
  }
  const auto record = [note_id](DeferredRelease& entry) {
    entry.occupied = 1;
    entry.note_id = note_id;
    return true;
  };
  if (table[0].occupied == 0) return record(table[0]);
  bool full = true;
  for (const DeferredRelease& entry : table) full = full && entry.occupied != 0;
  // Entries of notes that have ended are swept out only when the table is full.
  if (full) {
    for (DeferredRelease& entry : table) {
      if (!instrument.is_identified_note_active(entry.note_id)) entry.occupied = 0;
    }
    if (table[0].occupied == 0) return record(table[0]);
  }
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i].occupied == 0) return record(table[i]);
  }
  return false;
}

}  // namespace synth
