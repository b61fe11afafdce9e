/*
 * Adapts a multichannel sample-and-hold bank to flat spans of ports and controls, in float and
 * double forms that share the same templates. Creation records which clock and reset ports have
 * cables, and each step uses those flags to tell a connected signal from an absent one. A step
 * unpacks the controls into per-channel settings and the inputs into a frame, runs the bank, and
 * packs the results into the outputs.
 */
#include "synth/modular/nodes/adapters/sample_hold.hpp"

#include "base/invariant.hpp"

namespace synth {

namespace {

// A port beyond the end of the list counts as unconnected, so a short port list is accepted.
bool connected(std::span<const CompiledPort> ports, std::size_t port) noexcept {
  return port < ports.size() && ports[port].cable_count != 0;
}

template <typename T>
HoldBankNodeOf<T> make(std::uint8_t channels, std::span<const CompiledPort> ports) noexcept {
  if (channels > kHoldBankChannels) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled hold bank channels");
  }
  HoldBankNodeOf<T> node;
  node.channels = channels;
  node.reset_connected = connected(ports, 1);
  // Ports 0 to 2 are shared and each channel then takes three: signal, clock, reset. Channel 2
  // therefore uses ports 9, 10 and 11. Flags are filled for the full bank, not just the channels
  // in use.
  for (std::size_t i = 0; i < kHoldBankChannels; ++i) {
    node.clock_connected[i] = connected(ports, 4 + 3 * i) ? 1 : 0;
    node.channel_reset_connected[i] = connected(ports, 5 + 3 * i) ? 1 : 0;
  }
  node.bank.channels = hold_bank::channels_run(channels);
  return node;
}

// For n running channels the caller must supply at least 3 + 3n inputs and 1 + 6n controls;
// outputs may be shorter. T is the signal precision and C the control precision.
template <typename T, typename C>
void step(HoldBankNodeOf<T>& node, std::span<const T> inputs, std::span<const C> controls,
          std::span<T> outputs) noexcept {
  const std::uint32_t n = hold_bank::channels_run(node.channels);
  for (std::uint32_t i = 0; i < n; ++i) {
    HoldChannelSettings& s = node.settings[i];
    // Each channel owns six controls after control 0, so channel 1 starts at index 7.
    const std::size_t c = 1 + 6 * i;
    s.mode = hold_bank::mode_of(controls[c]);
    s.threshold = static_cast<float>(controls[c + 1]);
    s.hysteresis = static_cast<float>(controls[c + 2]);
    s.gain = static_cast<float>(controls[c + 3]);
    s.offset = static_cast<float>(controls[c + 4]);
    s.reset_value = static_cast<float>(controls[c + 5]);
  }
  HoldBankFrameOf<T> frame;
  // The shared clock is always marked connected, whereas the shared reset follows the cable flag
  // recorded at creation.
  frame.shared_clock = {true, inputs[0]};
  frame.shared_reset = {node.reset_connected, node.reset_connected ? inputs[1] : T(0)};
  frame.capture_enabled = inputs[2] >= T(0.5);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& ch = frame.channels[i];
    ch.input = inputs[3 + 3 * i];
    // Without a cable the channel's clock and reset keep the frame's defaults, and the port value
    // is not read.
    if (node.clock_connected[i] != 0) ch.clock = {true, inputs[4 + 3 * i]};
    if (node.channel_reset_connected[i] != 0) ch.reset = {true, inputs[5 + 3 * i]};
  }
  const HoldBankOutputOf<T> out =
      HoldBank::process(node.bank, std::span<const HoldChannelSettings>(node.settings.data(), n), n, frame);
  if (outputs.size() > 0) outputs[0] = out.any_captured != 0 ? T(1) : T(0);
  if (outputs.size() > 1) outputs[1] = out.any_tracking != 0 ? T(1) : T(0);
  // Two shared outputs come first, then four per channel: 10 outputs leave room for 2 channels.
  // The size test prevents the unsigned subtraction from wrapping when there are fewer than 2.
  const std::size_t room = outputs.size() >= 2 ? (outputs.size() - 2) / 4 : 0;
  // Channels that do not fit are still processed by the bank; just their outputs are left out.
  const std::size_t written = room < n ? room : n;
  for (std::size_t i = 0; i < written; ++i) {
    const auto& o = out.channels[i];
    outputs[2 + 4 * i] = o.held;
    outputs[3 + 4 * i] = o.mapped;
    outputs[4 + 4 * i] = o.captured != 0 ? T(1) : T(0);
    outputs[5 + 4 * i] = o.tracking != 0 ? T(1) : T(0);
  }
}

template <typename T>
void copy(HoldBankNodeOf<T>& live, const HoldBankNodeOf<T>& twin) noexcept {
  // A checkpoint must come from a node with the same channel count, as the assignment below
  // replaces everything, including the connection flags.
  if (live.channels != twin.channels) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint hold bank channels");
  }
  live = twin;
}

}  // namespace

SampleHoldBankNode sample_hold_bank_node::create(std::uint8_t channels, std::span<const CompiledPort> ports) noexcept {
  return make<float>(channels, ports);
}

WideHoldBankNode sample_hold_bank_node::create_wide(std::uint8_t channels,
                                                    std::span<const CompiledPort> ports) noexcept {
  return make<double>(channels, ports);
}

void sample_hold_bank_node::process(SampleHoldBankNode& node, std::span<const float> inputs,
                                    std::span<const float> controls, std::span<float> outputs) noexcept {
  step(node, inputs, controls, outputs);
}

void sample_hold_bank_node::process(WideHoldBankNode& node, std::span<const double> inputs,
                                    std::span<const double> controls, std::span<double> outputs) noexcept {
  step(node, inputs, controls, outputs);
}

void sample_hold_bank_node::process(WideHoldBankNode& node, std::span<const double> inputs,
                                    std::span<const float> controls, std::span<double> outputs) noexcept {
  step(node, inputs, controls, outputs);
}

// Clears just the bank. Channel count and connection flags stay, so the node can run again without
// being rebuilt.
void sample_hold_bank_node::clear(SampleHoldBankNode& node) noexcept { HoldBank::clear(node.bank); }
void sample_hold_bank_node::clear(WideHoldBankNode& node) noexcept { HoldBank::clear(node.bank); }

void sample_hold_bank_node::copy_from_checkpoint(SampleHoldBankNode& live, const SampleHoldBankNode& twin) noexcept {
  copy(live, twin);
}
void sample_hold_bank_node::copy_from_checkpoint(WideHoldBankNode& live, const WideHoldBankNode& twin) noexcept {
  copy(live, twin);
}

}  // namespace synth
