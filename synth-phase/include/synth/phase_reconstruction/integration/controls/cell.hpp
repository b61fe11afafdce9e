#pragma once
// The integration data of one panel [start, end] of a slice: the four
// control channels re-expanded about the panel's midpoint in the local
// variable tau (y = d + c * tau), the limits of tau and the caller's row
// weights.
#include <array>
#include <cstdint>
#include <expected>

#include "synth/phase_reconstruction/integration/controls/channels.hpp"

namespace synth {

enum class CellFailure : std::uint8_t {
  SliceIndex = 0,    // slice index out of range
  InvalidPanel = 1,  // panel not within [0, 1] or empty
  Views = 2,         // the channel views could not be formed or are not finite
  Geometry = 3,      // zero or non-finite width, midpoint outside, non-finite limits
};

struct IntegrationCell {
  std::array<ControlChannel, 4> channels{};
  std::array<dsp::Interval, 4> tolerances{};
  SharedRowsSlot* rows_slot = nullptr;
  std::uint64_t index = 0;
  double start = 0.0;
  double end = 0.0;
  double midpoint = 0.0;
  double half_width = 0.0;
  std::array<ChannelView, 4> views{};
  dsp::Interval t0{};
  dsp::Interval t1{};
  std::array<dsp::Interval, 8> row_weights{};
  std::uint8_t packed = 0;

  static std::expected<IntegrationCell, CellFailure> make(const IntegrationControls& controls, std::uint64_t slice,
                                                          double start, double end,
                                                          const std::array<dsp::Interval, 8>& row_weights) noexcept;
  // True when the cell reads the very channel storage of `controls`.
  bool same_channels(const IntegrationControls& controls) const noexcept;
};

}  // namespace synth
