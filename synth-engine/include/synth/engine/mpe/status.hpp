#pragma once
// The published status of one MPE input: what its receiver last reported
// and the configuration it was built from. The render thread stores it
// field by field; a reader on another thread may see a mix of two
// publications, never a torn value.
#include <atomic>
#include <cstdint>
#include <optional>

#include "synth/engine/mpe/receiver.hpp"
#include "synth/scene_records/notes.hpp"

namespace synth {

struct MpeInputStatus {
  MpeStatus receiver;
  MpeInputRecord config;

  friend constexpr bool operator==(const MpeInputStatus&, const MpeInputStatus&) = default;
};

struct PublishedMpeInputStatus {
  std::atomic<bool> present{false};
  std::atomic<std::uint64_t> refused_notes{0};
  std::atomic<std::uint64_t> unmatched_offs{0};
  std::atomic<std::uint8_t> lower_members{0};
  std::atomic<std::uint8_t> upper_members{0};
  std::atomic<std::uint8_t> lower_member_range{0};
  std::atomic<std::uint8_t> upper_member_range{0};
  std::atomic<std::uint8_t> lower_manager_range{0};
  std::atomic<std::uint8_t> upper_manager_range{0};
  std::atomic<std::uint16_t> sounding_notes{0};
  // The configuration's five bytes, least significant first.
  std::atomic<std::uint64_t> config{0};
  std::atomic<bool> identities_exhausted{false};

  void store(const MpeInputStatus& status) noexcept;
  // None for an input without a receiver.
  std::optional<MpeInputStatus> load() const noexcept;
};

}  // namespace synth
