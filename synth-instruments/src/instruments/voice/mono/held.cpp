// The held-note table: one scan to find a note and at most one shift of the
// later slots to close a gap, so the press order always stays intact.
#include "synth/instruments/voice/mono/held.hpp"

namespace synth {

// Does the work for the mono_held functions below on the table's own fields. Live notes fill slots
// 0 to len_ - 1 in press order, and identified_ counts those whose key kind is Identified; a
// change to the slots must keep both true.
struct HeldNotesAccess {
  static std::size_t index_of(const HeldNotes& t, const HeldKey& key) noexcept {
    for (std::size_t i = 0; i < t.len_; ++i) {
      if (t.entries_[i].key.same_note(key)) return i;
    }
    // The capacity is not a valid slot number, so it stands for not found.
    return HeldNotes::kCapacity;
  }

  // Removes slot `i`; the later slots move down one place.
  static void remove_at(HeldNotes& t, std::size_t i) noexcept {
    if (t.entries_[i].key.kind == HeldKeyKind::Identified) --t.identified_;
    for (std::size_t j = i + 1; j < t.len_; ++j) t.entries_[j - 1] = t.entries_[j];
    --t.len_;
    t.entries_[t.len_] = HeldNote{};
  }

  static bool insert(HeldNotes& t, const HeldKey& key, const HeldPress& press, const HeldNoteBlock& control) noexcept {
    const std::size_t old = index_of(t, key);
    // A re-pressed key gives up its old slot first. It therefore moves to the end of the press
    // order, and a full table can still take it.
    if (old != HeldNotes::kCapacity) remove_at(t, old);
    if (t.len_ >= HeldNotes::kCapacity) return false;
    const bool identified = key.kind == HeldKeyKind::Identified;
    // Identified keys are also held to a limit of their own, besides the table's capacity.
    if (identified && t.identified_ >= HeldNotes::kIdentifiedLimit) return false;
    t.entries_[t.len_] = HeldNote{press, key, control, true, false, 0};
    ++t.len_;
    if (identified) ++t.identified_;
    return true;
  }

  static bool release(HeldNotes& t, const HeldKey& key, bool hold, bool sustain, std::uint8_t group) noexcept {
    const std::size_t i = index_of(t, key);
    if (i == HeldNotes::kCapacity) return false;
    HeldNote& note = t.entries_[i];
    // A second release reports the note as found but leaves its sustain flag and group as the
    // first release set them.
    if (!note.pressed) return true;
    note.pressed = false;
    note.sustained = sustain;
    note.sustain_group = group;
    // With hold or sustain the note stays in the table as a released one, and select can still
    // choose it.
    if (!hold && !sustain) remove_at(t, i);
    return true;
  }

  static void release_sustain_group(HeldNotes& t, std::uint8_t group, bool hold) noexcept {
    std::size_t i = 0;
    while (i < t.len_) {
      HeldNote& note = t.entries_[i];
      if (note.sustained && note.sustain_group == group) {
        note.sustained = false;
        // With hold set, a released note stays with both flags off until purge_released or another
        // removal takes it.
        if (!hold && !note.pressed) {
          remove_at(t, i);
          // remove_at moved the next note into slot i, so i must not advance or that note would be
          // skipped.
          continue;
        }
      }
      ++i;
    }
  }

  // Compacts in one pass and keeps the press order. kept never runs ahead of i, so a copy cannot
  // overwrite a note still to be read. Notes kept by hold alone go; sustained ones stay.
  static void purge_released(HeldNotes& t) noexcept {
    std::size_t kept = 0;
    std::size_t identified = 0;
    for (std::size_t i = 0; i < t.len_; ++i) {
      const HeldNote& note = t.entries_[i];
      if (!note.pressed && !note.sustained) continue;
      if (note.key.kind == HeldKeyKind::Identified) ++identified;
      if (kept != i) t.entries_[kept] = note;
      ++kept;
    }
    for (std::size_t i = kept; i < t.len_; ++i) t.entries_[i] = HeldNote{};
    t.len_ = static_cast<std::uint16_t>(kept);
    t.identified_ = static_cast<std::uint16_t>(identified);
  }

  static void clear(HeldNotes& t) noexcept {
    for (std::size_t i = 0; i < t.len_; ++i) t.entries_[i] = HeldNote{};
    t.len_ = 0;
    t.identified_ = 0;
  }

  // The pointer refers to the same note until a removal shifts the slots.
  static HeldNote* slot(HeldNotes& t, const HeldKey& key) noexcept {
    const std::size_t i = index_of(t, key);
    return i == HeldNotes::kCapacity ? nullptr : &t.entries_[i];
  }
};

namespace mono_held {

bool insert(HeldNotes& table, const HeldKey& key, const HeldPress& press, const HeldNoteBlock& control) noexcept {
  return HeldNotesAccess::insert(table, key, press, control);
}

bool release(HeldNotes& table, const HeldKey& key, bool hold, bool sustain, std::uint8_t group) noexcept {
  return HeldNotesAccess::release(table, key, hold, sustain, group);
}

void release_sustain_group(HeldNotes& table, std::uint8_t group, bool hold) noexcept {
  HeldNotesAccess::release_sustain_group(table, group, hold);
}

void purge_released(HeldNotes& table) noexcept { HeldNotesAccess::purge_released(table); }

void clear(HeldNotes& table) noexcept { HeldNotesAccess::clear(table); }

std::optional<HeldNote> find(const HeldNotes& table, const HeldKey& key) noexcept {
  for (const HeldNote& note : table.notes()) {
    if (note.key.same_note(key)) return note;
  }
  return std::nullopt;
}

bool set_note_settings(HeldNotes& table, const HeldKey& key, const HeldNoteBlock& settings) noexcept {
  HeldNote* note = HeldNotesAccess::slot(table, key);
  if (note == nullptr) return false;
  note->press.settings = settings;
  return true;
}

bool set_note_control(HeldNotes& table, const HeldKey& key, const HeldNoteBlock& block) noexcept {
  HeldNote* note = HeldNotesAccess::slot(table, key);
  if (note == nullptr) return false;
  note->control = block;
  return true;
}

std::optional<HeldNote> select(const HeldNotes& table, std::uint8_t priority) noexcept {
  const std::span<const HeldNote> notes = table.notes();
  bool any_pressed = false;
  for (const HeldNote& note : notes) any_pressed = any_pressed || note.pressed;
  const HeldNote* chosen = nullptr;
  for (const HeldNote& note : notes) {
    // While a key is down, released notes are passed over; they compete only when nothing is
    // pressed.
    if (any_pressed && !note.pressed) continue;
    bool take = chosen == nullptr;
    if (!take) {
      if (priority == held_priority::kHighestKey) {
        // Equality lets the later press win: with key numbers 60, 64, 64 the second 64 is chosen.
        take = note.press.key_number >= chosen->press.key_number;
      } else if (priority == held_priority::kLowestKey) {
        take = note.press.key_number <= chosen->press.key_number;
      } else {
        take = true;
      }
    }
    if (take) chosen = &note;
  }
  if (chosen == nullptr) return std::nullopt;
  return *chosen;
}

}  // namespace mono_held
}  // namespace synth
