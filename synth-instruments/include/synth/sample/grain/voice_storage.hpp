#pragma once
// The storage layout of the grain voices of a grain or sample node: one
// grain-voice record per voice and the grain event ring sized from the
// count.
#include <cstdint>
#include <expected>

#include "dsp/memory/resources.hpp"

namespace synth::grain_cloud {

struct GrainVoiceStorage {
  std::uint64_t count = 0;
  // One grain-voice record per voice.
  std::uint64_t record_bytes = 0;
  // Empty below four voices; else 2 x the smallest power of two >= 64 x
  // count entries, indexed through the mask.
  std::uint64_t ring_capacity = 0;
  std::uint64_t ring_mask = 0;

  friend constexpr bool operator==(const GrainVoiceStorage&, const GrainVoiceStorage&) = default;
};

// A count outside 1..64 is `InvalidShape`.
std::expected<GrainVoiceStorage, dsp::StorageLayoutError> voice_storage(std::uint64_t count) noexcept;

}  // namespace synth::grain_cloud
