#pragma once
// The hold wrapper's table of identified notes whose release waits for hold
// to go off, and what the wrapper asks of the instrument it wraps. Fixed
// size; nothing here allocates. The wrapper itself is in wrapper.hpp.
#include <array>
#include <cstdint>

namespace synth {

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

}  // namespace synth
