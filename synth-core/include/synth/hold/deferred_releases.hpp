#pragma once
// The hold wrapper's table of identified notes whose release waits for hold
// to go off. Fixed size; nothing here allocates.
#include <array>
#include <cstdint>

namespace synth {

// What the hold wrapper asks of the instrument it wraps.
class IdentifiedNoteQueries {
 public:
  virtual bool supports_identified_notes() const noexcept = 0;
  virtual bool is_identified_note_active(std::uint64_t note_id) const noexcept = 0;

 protected:
  ~IdentifiedNoteQueries() = default;
};

struct DeferredRelease {
  std::uint64_t occupied = 0;
  std::uint64_t note_id = 0;

  friend constexpr bool operator==(const DeferredRelease&, const DeferredRelease&) = default;
};

using DeferredReleaseTable = std::array<DeferredRelease, 64>;

struct HoldWrapper {
  // Records the identity for release when hold goes off; true when it is (now)
  // recorded. A full table is purged of ended notes first; the first entry is
  // preferred whenever it is free.
  static bool defer_identified_release(DeferredReleaseTable& table, std::uint64_t note_id,
                                       const IdentifiedNoteQueries& instrument) noexcept;
};

}  // namespace synth
