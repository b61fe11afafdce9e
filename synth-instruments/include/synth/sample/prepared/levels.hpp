#pragma once
// Preparing a recording for reading: its base level (the recording's own
// frames, shared with it) and a chain of further levels, each half the rate
// of the one before, so that fast playback reads a band-limited copy. Cold
// code for the building thread; the result is immutable and shared by every
// voice that plays the recording.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "dsp/memory/resources.hpp"
#include "synth/errors/texts.hpp"
#include "synth/sample/prepared.hpp"

namespace synth::sample::sample_preparation {

// A further level is made while it keeps at least this many frames (the
// width of one windowed-sinc read), and at most this many levels.
inline constexpr std::uint64_t kMinimumLevelFrames = 64;
inline constexpr std::size_t kMaximumLevels = 16;

// The frame counts of the further levels of a recording of `frames` frames:
// each level holds ceil(n / 2) frames of a level of n.
struct LevelPlan {
  std::array<std::uint64_t, kMaximumLevels> frames{};
  std::size_t count = 0;
};
LevelPlan plan_levels(std::uint64_t frames) noexcept;

// What `prepare` allocates for this recording.
dsp::StorageSize storage_size(const SampleAsset& asset) noexcept;

struct PreparedLevels {
  std::shared_ptr<const PreparedSample> sample;
  dsp::StorageSize storage;
};

// Channel 0 and 1 of every level are the recording's left and right planes;
// a recording without a right plane reads its left plane in both (a right
// plane shorter than the left is completed with silence). Level k halves
// level k - 1 through a linear-phase low-pass of unity DC gain, filtered at
// the ends as `edge` reads them (the end frames repeat, or the level wraps),
// and has the factor 2^k. A recording without frames is refused with
// "prepared sample has frames"; the reader must outlive the result.
std::expected<PreparedLevels, Invalid> prepare(const SharedSampleAsset& asset, SampleEdge edge,
                                               const dsp::sample_sinc::SincReader& reader);

}  // namespace synth::sample::sample_preparation
