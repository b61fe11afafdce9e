#pragma once
// The notes a monophonic voice still holds: a fixed table of 192 notes in
// the order they were last pressed, oldest first, with the pressed and
// sustain state of each. The voice asks it which note should sound after
// every change. Nothing here allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace synth {

// A per-note block of four 32-bit values; its meaning belongs to the voice.
using HeldNoteBlock = std::array<float, 4>;

// What a note-on carried.
struct HeldPress {
  // The optional per-note setting block.
  std::optional<HeldNoteBlock> settings;
  // A value carried from the note-on for the voice (its detune).
  float carried = 0.0f;
  // 0..1 as the note-on gave it.
  float velocity = 0.0f;
  // The MIDI key the priorities compare, 0..127.
  std::uint8_t key_number = 0;

  friend constexpr bool operator==(const HeldPress&, const HeldPress&) = default;
};

enum class HeldKeyKind : std::uint8_t { Midi = 0, Identified = 1 };

// A note's name in the table: a plain MIDI key or a note identity.
struct HeldKey {
  HeldKeyKind kind = HeldKeyKind::Midi;
  std::uint8_t midi_key = 0;
  std::uint64_t identity = 0;

  static constexpr HeldKey midi(std::uint8_t key) noexcept { return {HeldKeyKind::Midi, key, 0}; }
  static constexpr HeldKey identified(std::uint64_t id) noexcept { return {HeldKeyKind::Identified, 0, id}; }

  // The same note: equal kinds and, by kind, equal keys or identities (the
  // unused field is not compared).
  constexpr bool same_note(const HeldKey& other) const noexcept {
    if (kind != other.kind) return false;
    return kind == HeldKeyKind::Midi ? midi_key == other.midi_key : identity == other.identity;
  }
};

struct HeldNote {
  HeldPress press{};
  HeldKey key{};
  // The second per-note block, replaced by later per-note events.
  HeldNoteBlock control{};
  bool pressed = false;
  bool sustained = false;
  std::uint8_t sustain_group = 0;
};

// The note priorities by their codes: 0 last, 1 highest key, 2 lowest key.
// Any other code plays as last.
namespace held_priority {
inline constexpr std::uint8_t kLast = 0;
inline constexpr std::uint8_t kHighestKey = 1;
inline constexpr std::uint8_t kLowestKey = 2;
}  // namespace held_priority

class HeldNotes {
 public:
  static constexpr std::size_t kCapacity = 192;
  // At most this many of the held notes may be identified notes.
  static constexpr std::size_t kIdentifiedLimit = 64;

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::size_t identified_count() const noexcept { return identified_; }
  // The occupied slots, oldest press first.
  std::span<const HeldNote> notes() const noexcept { return std::span<const HeldNote>(entries_.data(), len_); }

 private:
  friend struct HeldNotesAccess;
  std::array<HeldNote, kCapacity> entries_{};
  std::uint16_t len_ = 0;
  std::uint16_t identified_ = 0;
};

namespace mono_held {

// Takes a note-on: an already held same note is removed first (so a
// re-pressed note goes to the end), then the note is appended pressed.
// False, with the table as the removal left it, when 192 notes are held or
// an identified note would be the 65th identified one.
bool insert(HeldNotes& table, const HeldKey& key, const HeldPress& press, const HeldNoteBlock& control) noexcept;

// A note-off of the first same note: a pressed note is marked released,
// sustained by `sustain` in `group`, and removed unless `hold` or `sustain`
// keeps it. A note already released is left as it is. Whether the note was
// found.
bool release(HeldNotes& table, const HeldKey& key, bool hold, bool sustain, std::uint8_t group) noexcept;

// Ends sustain group `group`: its notes lose their sustain and, without
// `hold`, those no longer pressed are removed.
void release_sustain_group(HeldNotes& table, std::uint8_t group, bool hold) noexcept;

// Removes every note that is neither pressed nor sustained, keeping the
// order of the others.
void purge_released(HeldNotes& table) noexcept;

// Every slot becomes free.
void clear(HeldNotes& table) noexcept;

std::optional<HeldNote> find(const HeldNotes& table, const HeldKey& key) noexcept;

// Marks the setting block of the first same note present and stores it;
// whether the note was found.
bool set_note_settings(HeldNotes& table, const HeldKey& key, const HeldNoteBlock& settings) noexcept;
// Stores the control block of the first same note; whether it was found.
bool set_note_control(HeldNotes& table, const HeldKey& key, const HeldNoteBlock& block) noexcept;

// The note that should sound under `priority`: among the pressed notes when
// any is pressed, else among all held notes; ties go to the newer note.
std::optional<HeldNote> select(const HeldNotes& table, std::uint8_t priority) noexcept;

}  // namespace mono_held

}  // namespace synth
