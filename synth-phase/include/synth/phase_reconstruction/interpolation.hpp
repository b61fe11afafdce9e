#pragma once
// Reconstruction of three control channels at the 32 sub-sample points of one
// sample interval from 20 control records.
#include <array>
#include <cstdint>

#include "synth/phase_reconstruction/tables.hpp"

namespace synth::lagrange {

inline constexpr int kChannels = 3;

// Record-major: the coefficient of record j for channel l is at 3j + l.
using Coefficients = std::array<double, kHistoryLength * kChannels>;
// Channel-major: channel l, point i at 32l + i.
using ChannelValues = std::array<double, kChannels * kSubsamples>;

// How a channel was reconstructed: the ramp of channel 0, one value at every
// point, or the weighted sum.
enum class ChannelShape : std::uint8_t { Ramp, Uniform, Weighted };
using ChannelShapes = std::array<ChannelShape, kChannels>;

// Channel 0 is a straight ramp from record 9 when `constant` is set; a
// channel whose 20 coefficients are equal (and not NaN) is that value;
// otherwise the weighted sum in ascending record order. `out` must be zeroed.
// Returns the shape of each channel.
ChannelShapes interpolate_channels(const LagrangeBasisTable& basis, const Coefficients& coefficients, bool constant,
                          double increment, ChannelValues& out) noexcept;

// The ramp of channel 0: out[i] = ((i + 1) * increment) * (1/32) + start.
void ramp(VectorLevel level, double start, double increment, double* out) noexcept;

// One channel at a given level (the level must be one the processor runs).
ChannelShape interpolate_channel(VectorLevel level, const LagrangeBasisTable& basis, const Coefficients& coefficients,
                         int channel, bool constant, double increment, double* out) noexcept;

}  // namespace synth::lagrange
