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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "dsp/memory/resources.hpp"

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

// The voice count a pool is built for, as a voice storage plan fixes it.
struct VoicePoolLayout {
  std::uint64_t voices = 0;
};

template <class V>
class VoicePool {
 public:
  static VoicePool construct(std::vector<V> voices, bool stack_same_key) {
    VoicePool pool;
    const std::size_t n = voices.size();
    pool.voices_ = std::move(voices);
    pool.keys_.assign(n, 0);
    pool.note_ids_.assign(n, NoteIdentitySlot{});
    pool.ages_.assign(n, 0);
    pool.holds_.assign(n, VoiceHoldState{});
    pool.stack_same_key_ = stack_same_key;
    return pool;
  }

  // The modular instrument's pool: bookkeeping sized from the layout, whose
  // voice count the voice array must have (a mismatch is a broken
  // invariant); same-key voices never stack.
  static VoicePool construct_from_layout(const VoicePoolLayout& layout, std::vector<V> voices) {
    if (voices.size() != layout.voices) base::invariant_failure_abort("voice pool layout voice count");
    return construct(std::move(voices), false);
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
