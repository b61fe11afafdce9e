#pragma once
// The sample-and-hold bank node: the bank unit with the node's settings and
// the connection flags of its ports, in binary32 (`SampleHoldBankNode`) and
// in binary64 for binary64 graphs (`WideHoldBankNode`).
//
// Controls: 0 "Reset hold bank on note", then per channel i: 1 + 6i capture
// mode, 2 + 6i threshold, 3 + 6i hysteresis, 4 + 6i gain, 5 + 6i offset,
// 6 + 6i reset value. Inputs: 0 shared clock, 1 shared reset (when cabled),
// 2 capture enable (on at 0.5), then per channel 3 + 3i value, 4 + 3i own
// clock and 5 + 3i own reset (each when cabled). Outputs: 0 any captured,
// 1 any tracking, then per channel 2 + 4i held, 3 + 4i mapped, 4 + 4i
// captured, 5 + 4i tracking.
#include <array>
#include <cstdint>
#include <span>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/sample_hold/bank.hpp"

namespace synth {

template <typename T>
struct HoldBankNodeOf {
  HoldBankStateOf<T> bank;
  std::array<HoldChannelSettings, kHoldBankChannels> settings{};
  // The compiled channel count (0..32).
  std::uint8_t channels = 0;
  bool reset_connected = false;
  std::array<std::uint8_t, kHoldBankChannels> clock_connected{};
  std::array<std::uint8_t, kHoldBankChannels> channel_reset_connected{};
};

using SampleHoldBankNode = HoldBankNodeOf<float>;
using WideHoldBankNode = HoldBankNodeOf<double>;

namespace sample_hold_bank_node {

// Records the connection flags from the port table (a port beyond it is
// unconnected), sets every channel's defaults and clears the bank. A count
// above 32 stops the program ("compiled hold bank channels").
SampleHoldBankNode create(std::uint8_t channels, std::span<const CompiledPort> ports) noexcept;
WideHoldBankNode create_wide(std::uint8_t channels, std::span<const CompiledPort> ports) noexcept;

// One frame: the controls into the settings, the frame from the inputs,
// the bank, then the outputs. The inputs cover 3 + 3n ports and the
// controls 1 + 6n; only as many channels are written as the outputs hold.
void process(SampleHoldBankNode& node, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
// The binary64 twin; the settings are taken in binary32 from either width.
void process(WideHoldBankNode& node, std::span<const double> inputs, std::span<const double> controls,
             std::span<double> outputs) noexcept;
void process(WideHoldBankNode& node, std::span<const double> inputs, std::span<const float> controls,
             std::span<double> outputs) noexcept;

// The voice reset, and a note start when control 0's target is at least
// 0.5: the next frame reloads the reset values.
void clear(SampleHoldBankNode& node) noexcept;
void clear(WideHoldBankNode& node) noexcept;

// Copies the bank, the settings and the connection flags; the channel
// counts must agree ("checkpoint hold bank channels").
void copy_from_checkpoint(SampleHoldBankNode& live, const SampleHoldBankNode& twin) noexcept;
void copy_from_checkpoint(WideHoldBankNode& live, const WideHoldBankNode& twin) noexcept;

}  // namespace sample_hold_bank_node

}  // namespace synth
