#pragma once
// Adaptive completion of one slice's eight moments: panels examined left to
// right, each certified by a Taylor route within its share of the accuracy,
// admitted as a crude boundary enclosure, or split in two.
#include <cstdint>
#include <expected>

#include "synth/phase_reconstruction/errors.hpp"
#include "synth/phase_reconstruction/integration/controls/channels.hpp"
#include "synth/phase_reconstruction/integration/mixture/anchors.hpp"
#include "synth/phase_reconstruction/integration/mixture/records.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/phase_reconstruction/integration/taylor/series.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

// The panel stack's size; deeper limits are capped to what it holds.
inline constexpr std::uint32_t kCompletionMaxDepth = 52;
inline constexpr std::uint8_t kIntegratorStorageUnused = 2;

// What one step's 32 completions share.
struct MixtureWorkspace {
  std::uint64_t anchor_valid = 0;
  dsp::Interval anchor_phase{};
  // own_rows: 0 or 1 once used in the step, kIntegratorStorageUnused before.
  MixtureTaylorStorage integrator_storage{};
  AnchorCache anchor_cache{};
  WholeSliceCache whole_slice_cache{};
  WavetableTaylorStorage reader_storage{};

  // The state a step starts from.
  void begin_step(bool anchor_known, dsp::Interval anchor) noexcept;
};

struct CompletionContext {
  const WavetableRateBinding* binding = nullptr;
  const IntegrationControls* controls = nullptr;
  MixtureLimits limits{};
};

namespace completion {

// A panel of a slice in slice coordinates; depth 0 is the whole slice.
struct CompletionPanel {
  double begin = 0.0;
  double end = 0.0;
  std::uint8_t depth = 0;
};

enum class SplitOutcome : std::uint8_t { Split, DepthReached, PrecisionFloor };

// Halves a panel unless it is at the depth limit or its midpoint is not
// strictly between its ends.
SplitOutcome split_panel(const CompletionPanel& panel, std::uint32_t depth_limit, CompletionPanel& left,
                         CompletionPanel& right) noexcept;

std::expected<SliceMoments, PhaseMixtureIntegrationError> integrate_slice(const CompletionContext& context,
                                                                          const ControlTrajectory& trajectory,
                                                                          std::uint64_t slice,
                                                                          PhaseMixtureWork& work,
                                                                          MixtureWorkspace& workspace) noexcept;

}  // namespace completion
}  // namespace synth
