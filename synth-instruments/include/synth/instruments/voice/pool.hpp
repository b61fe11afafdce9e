#pragma once
// The polyphonic voice allocator: a fixed array of voices of one kind and the
// bookkeeping that maps key commands onto them (the key each voice carries,
// its note identity, its age stamp, key-down and latch state, the hold).
// Everything is built at construction; no operation allocates.
//
// A voice kind V provides: bool sounding() const; bool held() const (sounding
// and still gated); void start(std::uint8_t key, float detune_cents, float
// velocity); void release(); void choke(); void render(std::span<float>,
// std::span<float>) (adds its output).
//
// The identified-note, expression and checkpoint operations further ask of
// the voice kind (only when they are used): void start_identified(const
// IdentifiedNoteOn&) (the record's expression already sanitised); void
// set_expression_at_once(const NoteExpression&); void
// update_expression(const NoteExpression&); void
// update_expression_smoothed(const NoteExpression&); bool
// copy_from_checkpoint(const V&) (false, copying nothing, when the two
// voices' node states differ in shape); bool matches_checkpoint(const V&)
// const (same program, shared backing and build-time rates).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "dsp/memory/resources.hpp"
#include "synth/instruments/contract/records.hpp"
#include "synth/instruments/voice/probe.hpp"

namespace synth {

struct NoteIdentitySlot {
  std::uint64_t present = 0;  // 0 or 1
  std::uint64_t note_id = 0;
};

struct VoiceHoldState {
  bool key_down = false;
  bool latched = false;
  std::uint8_t latch_key = 0;
};

// How many entries each of a pool's arrays has (all equal the voice count
// in a consistent layout).
struct VoicePoolLayout {
  std::uint64_t voices = 0;
  std::uint64_t keys = 0;
  std::uint64_t note_ids = 0;
  std::uint64_t ages = 0;
  std::uint64_t holds = 0;

  static constexpr VoicePoolLayout of(std::uint64_t voice_count) noexcept {
    return {voice_count, voice_count, voice_count, voice_count, voice_count};
  }
  friend constexpr bool operator==(const VoicePoolLayout&, const VoicePoolLayout&) = default;
};

template <class V>
class VoicePool {
 public:
  static VoicePool construct(std::vector<V> voices, bool stack_same_key) {
    const VoicePoolLayout layout = VoicePoolLayout::of(voices.size());
    VoicePool pool = construct_from_layout(layout, std::move(voices));
    pool.stack_same_key_ = stack_same_key;
    return pool;
  }

  // The modular form: every bookkeeping array sized from the layout; the
  // voice array must hold the layout's voice count.
  static VoicePool construct_from_layout(const VoicePoolLayout& layout, std::vector<V> voices) {
    if (voices.size() != layout.voices) base::invariant_failure_abort("assertion failed: voices match the layout");
    VoicePool pool;
    pool.voices_ = std::move(voices);
    pool.keys_.assign(layout.keys, 0);
    pool.note_ids_.assign(layout.note_ids, NoteIdentitySlot{});
    pool.ages_.assign(layout.ages, 0);
    pool.holds_.assign(layout.holds, VoiceHoldState{});
    pool.stack_same_key_ = false;
    return pool;
  }

  // The storage of a pool of `voice_count` voices: five arrays (voices, keys,
  // identities, ages, holds), each one allocation unless it is empty.
  static std::expected<dsp::StorageSize, dsp::StorageLayoutError> storage_size(std::uint64_t voice_count) noexcept {
    const auto part = [voice_count](std::uint64_t element) -> std::optional<dsp::StorageSize> {
      std::uint64_t bytes = 0;
      if (__builtin_mul_overflow(voice_count, element, &bytes)) return std::nullopt;
      return dsp::StorageSize{bytes, bytes == 0 ? 0u : 1u};
    };
    const auto voices = part(sizeof(V));
    const auto keys = part(sizeof(std::uint8_t));
    const auto ids = part(sizeof(NoteIdentitySlot));
    const auto ages = part(sizeof(std::uint64_t));
    const auto holds = part(sizeof(VoiceHoldState));
    if (!voices || !keys || !ids || !ages || !holds) {
      return std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
    }
    return dsp::StorageSize::checked_total5(*voices, *keys, *ids, *ages, *holds);
  }

  // One pass keeps four candidates: the same sounding key (newest), a free
  // voice (longest waiting), a releasing voice (oldest) and any sounding
  // voice (oldest); ties go to the lower index. None only without voices.
  std::optional<std::size_t> choose_voice(std::uint8_t key, bool match_same_key) const noexcept {
    const bool same_key_allowed = match_same_key && !stack_same_key_;
    std::optional<std::size_t> same, free, releasing, oldest;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      const V& voice = voices_[i];
      const std::uint64_t age = ages_[i];
      if (!voice.sounding()) {
        if (!free || age < ages_[*free]) free = i;
        continue;
      }
      if (same_key_allowed && note_ids_[i].present == 0 && keys_[i] == key) {
        if (!same || age > ages_[*same]) same = i;
      }
      if (!voice.held() && (!releasing || age < ages_[*releasing])) releasing = i;
      if (!oldest || age < ages_[*oldest]) oldest = i;
    }
    if (same) return same;
    if (free) return free;
    if (releasing) return releasing;
    return oldest;
  }

  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
    const std::optional<std::size_t> chosen = choose_voice(key, true);
    if (!chosen) return;
    const std::size_t i = *chosen;
    ++age_counter_;
    ages_[i] = age_counter_;
    keys_[i] = key;
    note_ids_[i].present = 0;
    holds_[i].key_down = true;
    holds_[i].latched = false;
    voices_[i].start(key, detune_cents, velocity);
  }

  // Releases the newest held, key-down voice of the key (kept sounding under
  // hold).
  void note_off(std::uint8_t key) noexcept {
    std::optional<std::size_t> newest;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (!releasable(i, key)) continue;
      if (!newest || ages_[i] > ages_[*newest]) newest = i;
    }
    if (newest) release_voice(*newest);
  }

  // Every held, key-down voice of the key, as note_off does for one.
  void release_by_key(std::uint8_t key) noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (releasable(i, key)) release_voice(i);
    }
  }

  // Event kind 0: an identified note-on; a velocity byte of 0 releases the
  // identity instead. False when the identity is already sounding or the
  // pool has no voices.
  bool identified_retrigger(const IdentifiedNoteOn& record) noexcept {
    if (velocity_byte(record.velocity) == 0) return release_identified(record.note_id, false, 0);
    const std::optional<std::size_t> chosen = start_identified_voice(record);
    return chosen.has_value();
  }

  // Event kind 3: as `identified_retrigger`, then `expression` applies to the
  // started voice at once, without smoothing.
  bool identified_note_on(const IdentifiedNoteOn& record, const NoteExpression& expression) noexcept {
    if (velocity_byte(record.velocity) == 0) return release_identified(record.note_id, false, 0);
    const std::optional<std::size_t> chosen = start_identified_voice(record);
    if (!chosen) return false;
    V& voice = voices_[*chosen];
    if (voice.sounding()) voice.set_expression_at_once(note_expression::sanitize(expression));
    return true;
  }

  // Event kinds 1 and 5: releases the identity's note, or with `latch` keeps
  // it sounding until `release_key(latch_key)`. True when the identity is
  // sounding (a note already released changes nothing).
  bool release_identified(std::uint64_t note_id, bool latch, std::uint8_t latch_key) noexcept {
    const std::optional<std::size_t> found = sounding_identity(note_id);
    if (!found) return false;
    const std::size_t i = *found;
    if (!voices_[i].held()) return true;
    if (holds_[i].key_down) {
      holds_[i].key_down = false;
      holds_[i].latched = latch;
      holds_[i].latch_key = latch_key;
      if (!latch && !hold_) voices_[i].release();
    }
    return true;
  }

  // Event kind 6: every voice latched to `latch_key` is unlatched and, when
  // its key is up and no hold keeps it, released.
  void release_key(std::uint8_t latch_key) noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (!holds_[i].latched || holds_[i].latch_key != latch_key) continue;
      holds_[i].latched = false;
      if (!hold_ && !holds_[i].key_down && voices_[i].held()) voices_[i].release();
    }
  }

  // Event kind 2: new expression targets for the identity's note.
  bool update_identified_expression(std::uint64_t note_id, const NoteExpression& expression) noexcept {
    const std::optional<std::size_t> found = sounding_identity(note_id);
    if (!found) return false;
    voices_[*found].update_expression(note_expression::sanitize(expression));
    return true;
  }

  // Event kind 4: a smoothed expression update for the identity's note.
  bool update_identified_note(std::uint64_t note_id, const NoteExpression& expression) noexcept {
    const std::optional<std::size_t> found = sounding_identity(note_id);
    if (!found) return false;
    voices_[*found].update_expression_smoothed(note_expression::sanitize(expression));
    return true;
  }

  // The lowest-index sounding voice carrying the identity.
  std::pair<bool, std::size_t> is_identified_note_active(std::uint64_t note_id) const noexcept {
    const std::optional<std::size_t> found = sounding_identity(note_id);
    return found ? std::pair<bool, std::size_t>{true, *found} : std::pair<bool, std::size_t>{false, 0};
  }

  // The selected voice when it exists and is sounding. The newest voice is
  // the one with the largest stamp, the higher index on equal stamps.
  std::optional<VoiceProbe> probe_note(const VoiceQuery& query) const noexcept {
    std::optional<std::size_t> found;
    switch (query.kind) {
      case VoiceQuery::Kind::Newest:
        for (std::size_t i = 0; i < voices_.size(); ++i) {
          if (voices_[i].sounding() && (!found || ages_[i] >= ages_[*found])) found = i;
        }
        break;
      case VoiceQuery::Kind::Index:
        if (query.index < voices_.size() && voices_[query.index].sounding()) found = query.index;
        break;
      case VoiceQuery::Kind::Identity: found = sounding_identity(query.note_id); break;
    }
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    VoiceProbe probe;
    if (note_ids_[i].present != 0) probe.note_id = note_ids_[i].note_id;
    probe.releasing = !voices_[i].held();
    probe.index = static_cast<std::uint8_t>(i);
    probe.key = keys_[i];
    return probe;
  }

  // Takes the whole state of a checkpoint pool of the same shape: every
  // voice's node states, then the bookkeeping. A shape mismatch is a broken
  // invariant.
  void copy_from_checkpoint(const VoicePool& checkpoint) noexcept {
    const std::size_t n = voices_.size();
    if (checkpoint.voices_.size() != n) base::invariant_failure_abort("checkpoint voice counts must match");
    if (!bookkeeping_sized(n) || !checkpoint.bookkeeping_sized(n)) {
      base::invariant_failure_abort("checkpoint bookkeeping must match the voice count");
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!voices_[i].copy_from_checkpoint(checkpoint.voices_[i])) {
        base::invariant_failure_abort("all voices admitted before copying any state");
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      keys_[i] = checkpoint.keys_[i];
      note_ids_[i] = checkpoint.note_ids_[i];
      ages_[i] = checkpoint.ages_[i];
      holds_[i] = checkpoint.holds_[i];
    }
    age_counter_ = checkpoint.age_counter_;
    stack_same_key_ = checkpoint.stack_same_key_;
    hold_ = checkpoint.hold_;
  }

  // Whether `checkpoint` has this pool's shape and every voice pair was
  // built alike; two empty pools match.
  bool checkpoint_matches(const VoicePool& checkpoint) const noexcept {
    const std::size_t n = voices_.size();
    if (checkpoint.voices_.size() != n || !bookkeeping_sized(n) || !checkpoint.bookkeeping_sized(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!voices_[i].matches_checkpoint(checkpoint.voices_[i])) return false;
    }
    return true;
  }

  void set_hold(bool on) noexcept {
    if (on == hold_) return;
    hold_ = on;
    if (on) return;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (!holds_[i].key_down && !holds_[i].latched && voices_[i].held()) voices_[i].release();
    }
  }

  void release_all() noexcept {
    clear_holds();
    for (V& voice : voices_) {
      if (voice.held()) voice.release();
    }
  }

  void choke_all() noexcept {
    clear_holds();
    for (V& voice : voices_) {
      if (voice.sounding()) voice.choke();
    }
  }

  // The bookkeeping only; the owner resets the voices.
  void reset() noexcept {
    age_counter_ = 0;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      keys_[i] = 0;
      ages_[i] = 0;
      holds_[i] = VoiceHoldState{};
      note_ids_[i].present = 0;
    }
    hold_ = false;
  }

  // Every sounding voice, in index order, adds into both blocks.
  void render(std::span<float> left, std::span<float> right) noexcept {
    for (V& voice : voices_) {
      if (voice.sounding()) voice.render(left, right);
    }
  }

  bool is_key_sounding(std::uint8_t key) const noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (voices_[i].sounding() && note_ids_[i].present == 0 && keys_[i] == key) return true;
    }
    return false;
  }

  std::uint64_t active_voice_count() const noexcept {
    std::uint64_t count = 0;
    for (const V& voice : voices_) count += voice.sounding() ? 1 : 0;
    return count;
  }

  std::span<V> voices() noexcept { return voices_; }
  std::span<const V> voices() const noexcept { return voices_; }
  std::size_t size() const noexcept { return voices_.size(); }
  std::uint8_t key(std::size_t i) const noexcept { return keys_[i]; }
  std::uint64_t age(std::size_t i) const noexcept { return ages_[i]; }
  const VoiceHoldState& hold_state(std::size_t i) const noexcept { return holds_[i]; }
  std::uint64_t age_counter() const noexcept { return age_counter_; }
  bool hold() const noexcept { return hold_; }
  bool stack_same_key() const noexcept { return stack_same_key_; }

 private:
  VoicePool() = default;

  bool bookkeeping_sized(std::size_t n) const noexcept {
    return keys_.size() == n && note_ids_.size() == n && ages_.size() == n && holds_.size() == n;
  }

  std::optional<std::size_t> sounding_identity(std::uint64_t note_id) const noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (note_ids_[i].present != 0 && note_ids_[i].note_id == note_id && voices_[i].sounding()) return i;
    }
    return std::nullopt;
  }

  // Steps 2..5 of an identified note-on: refuses a sounding identity, then
  // stamps and starts a voice chosen without same-key reuse.
  std::optional<std::size_t> start_identified_voice(const IdentifiedNoteOn& record) noexcept {
    if (sounding_identity(record.note_id)) return std::nullopt;
    const std::optional<std::size_t> chosen = choose_voice(record.key, false);
    if (!chosen) return std::nullopt;
    const std::size_t i = *chosen;
    ++age_counter_;
    ages_[i] = age_counter_;
    keys_[i] = record.key > 127 ? std::uint8_t{127} : record.key;
    note_ids_[i] = NoteIdentitySlot{1, record.note_id};
    holds_[i].key_down = true;
    holds_[i].latched = false;
    IdentifiedNoteOn started = record;
    started.expression = note_expression::sanitize(record.expression);
    voices_[i].start_identified(started);
    return i;
  }

  bool releasable(std::size_t i, std::uint8_t key) const noexcept {
    return note_ids_[i].present == 0 && keys_[i] == key && voices_[i].held() && holds_[i].key_down;
  }

  void release_voice(std::size_t i) noexcept {
    holds_[i].key_down = false;
    holds_[i].latched = false;
    if (!hold_) voices_[i].release();
  }

  void clear_holds() noexcept {
    for (VoiceHoldState& state : holds_) state = VoiceHoldState{};
    hold_ = false;
  }

  std::vector<V> voices_;
  std::vector<std::uint8_t> keys_;
  std::vector<NoteIdentitySlot> note_ids_;
  std::vector<std::uint64_t> ages_;
  std::vector<VoiceHoldState> holds_;
  std::uint64_t age_counter_ = 0;
  bool stack_same_key_ = false;
  bool hold_ = false;
};

namespace voice_pool {

template <class V>
VoicePool<V> construct(std::vector<V> voices, bool stack_same_key) {
  return VoicePool<V>::construct(std::move(voices), stack_same_key);
}

// The piano's note-off: every held voice of the key.
template <class V>
void release_by_key(VoicePool<V>& pool, std::uint8_t key) noexcept {
  pool.release_by_key(key);
}

}  // namespace voice_pool

}  // namespace synth
