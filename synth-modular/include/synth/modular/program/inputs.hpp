#pragma once
// Gathering a node's inputs for one sample: each cabled port sums its
// cables (gain x signal + offset), sanitised into [-1e6, 1e6] with
// non-finite sums 0; an unconnected port takes its compiled default. The
// timed form reads delayed cables and a delayed gate from the history.
//
// A port whose default is another port of the same node reads that port as
// the node's inputs stand at that moment: a lower port gives this sample's
// value, a higher (or the same) port the value it had when this node's
// inputs were last written. Nodes share one input scratch, so those last
// values live in the voice's `PortCarry`, one slot per such reading port.
#include <cstdint>
#include <span>
#include <vector>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/program/voice_frame.hpp"
#include "synth/modular/signal_range.hpp"

namespace synth {

namespace port_defaults {
// Ends the thread on a broken invariant of the compiled ports.
[[noreturn]] void broken(const char* message) noexcept;
}  // namespace port_defaults

// The last sample's values of the ports that an earlier port of the same
// node reads as its default, for every node of one voice: per node one slot
// per reading port, in port order, all 0 when built and after a reset. The
// compiler lets ports read earlier ports only, so most voices hold none and
// allocate nothing. Binary32 values for a binary32 graph, binary64 for a
// binary64 one.
class PortCarry {
 public:
  // The slots one node needs: its unconnected ports whose default names a
  // port at or after their own.
  static std::uint32_t slots_of(const InputPorts& ports) noexcept;
  static std::uint32_t slots_of(const CompiledPatch& program) noexcept;

  // One offset per node and one more, and the values, each one block when
  // any node needs a slot (the preparing thread).
  static PortCarry create(const CompiledPatch& program, ValuePrecision precision);

  // Node `node`'s slots; empty when it has none (a node past the voice is a
  // broken invariant when the voice holds any slot).
  // Inline: the render's node loop asks for it for every node.
  std::span<float> narrow(std::size_t node) noexcept { return slots_in(narrow_, node); }
  std::span<double> wide(std::size_t node) noexcept { return slots_in(wide_, node); }
  std::span<const float> narrow_values() const noexcept { return narrow_; }
  std::span<const double> wide_values() const noexcept { return wide_; }

  void reset() noexcept;
  // The checkpoint copy between twins of one plan (lengths must agree):
  // the check, then the copy. Allocates nothing.
  static void copy_from(PortCarry& target, const PortCarry& source) noexcept;
  static void check_checkpoint_twin(const PortCarry& target, const PortCarry& source) noexcept;
  static void copy_checked_twin(PortCarry& target, const PortCarry& source) noexcept;

 private:
  template <typename T>
  std::span<T> slots_in(std::vector<T>& values, std::size_t node) const noexcept {
    if (values.empty()) return {};
    if (node + 1 >= starts_.size()) port_defaults::broken("port carry node within the voice");
    return std::span<T>(values).subspan(starts_[node], starts_[node + 1] - starts_[node]);
  }

  std::vector<std::uint32_t> starts_;
  std::vector<float> narrow_;
  std::vector<double> wide_;
};

namespace voice_inputs {
// Writes one value per port into `scratch` (which holds at least as many).
// `carry` is the node's `PortCarry` slots: a port that reads a later port
// takes its slot, and after the last port every slot takes this sample's
// value of the port it stands for. Without slots `scratch` must be the
// node's own inputs, kept from its last sample.
// Defined below, inline: the render's node loop calls it for every node of
// every sub-step.
[[gnu::always_inline]] inline void gather(const InputPorts& ports, std::span<const float> signals,
                                          const VoiceFrame& frame, std::span<float> scratch,
                                          std::span<float> carry = {}) noexcept;
}  // namespace voice_inputs

namespace port_defaults {
// The value an unconnected `Input` port p takes: the slot of the port it
// names when that one is lower, else the next carry slot (`next` counts
// them), or with no carry slots the named slot as it stands. A named port
// outside the node, or a carry slot beyond the node's slots, is a broken
// invariant.
template <typename T>
inline T read(const InputPorts& ports, std::size_t p, std::span<const T> inputs, std::span<const T> carry,
              std::size_t& next) noexcept;
// After the node's last port: each carry slot takes the value now in the
// port it stands for.
template <typename T>
inline void keep(const InputPorts& ports, std::span<const T> inputs, std::span<T> carry) noexcept;
[[noreturn]] void broken(const char* message) noexcept;
}  // namespace port_defaults

// The plan of a voice's history buffer.
struct TimingPlan {
  std::uint32_t history_length = 0;
  std::uint32_t capacity = 0;
};

// The history of delayed signals of one voice.
class TimingState {
 public:
  // The plan must agree with the program's transport binding; a zero-filled
  // history, write index 0, mask = capacity - 1.
  static TimingState create(const TimingPlan& plan, const CompiledPatch& program);

  // As `voice_inputs::gather`, but a cable with delay d > 0 reads
  // history[base + ((write index - d) AND mask)], and an unconnected gate
  // port with a gate delay d > 0 reads the gate history (which needs a
  // transport of kind 1).
  void gather_inputs(const InputPorts& ports, const TransportBinding& transport, std::span<const float> signals,
                     const VoiceFrame& frame, std::span<float> scratch, std::span<float> carry = {}) const noexcept;

  // Copies the twin's history, write index and mask; the lengths must agree.
  void copy_from_checkpoint(const TimingState& twin) noexcept;

  std::span<float> history() noexcept { return history_; }
  std::span<const float> history() const noexcept { return history_; }
  std::uint32_t write_index() const noexcept { return write_index_; }
  std::uint32_t mask() const noexcept { return mask_; }
  void set_write_index(std::uint32_t index) noexcept { write_index_ = index; }

 private:
  std::vector<float> history_;
  std::uint32_t write_index_ = 0;
  std::uint32_t mask_ = 0;
};

template <typename T>
inline T port_defaults::read(const InputPorts& ports, std::size_t p, std::span<const T> inputs,
                             std::span<const T> carry, std::size_t& next) noexcept {
  const std::size_t named = ports.ports[p].default_value.input;
  if (named >= ports.ports.size()) broken("compiled default port within its node");
  // Without carry slots the inputs are the node's own, kept from its last
  // sample: a later port's slot still holds that sample's value.
  if (named < p || carry.empty()) return inputs[named];
  if (next >= carry.size()) broken("planned port carry holds every later-port default");
  return carry[next++];
}

template <typename T>
inline void port_defaults::keep(const InputPorts& ports, std::span<const T> inputs, std::span<T> carry) noexcept {
  std::size_t next = 0;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0 && port.default_value.kind == PortDefaultKind::Input && port.default_value.input >= p) {
      carry[next++] = inputs[port.default_value.input];
    }
  }
}

namespace voice_inputs {

// A cable's term: gain x signal + offset.
inline float gathered_cable_term(const CompiledCable& cable, float signal) noexcept {
  return cable.gain.as_f32() * signal + cable.offset.as_f32();
}

// What an unconnected port of kind `kind` other than `Input` reads.
inline float gathered_frame_default(PortDefaultKind kind, const VoiceFrame& frame) noexcept {
  switch (kind) {
    case PortDefaultKind::Frequency: return frame.frequency;
    case PortDefaultKind::Gate: return frame.gate;
    case PortDefaultKind::One: return 1.0f;
    case PortDefaultKind::Zero:
    case PortDefaultKind::Input: break;
  }
  return 0.0f;
}

inline void gather(const InputPorts& ports, std::span<const float> signals, const VoiceFrame& frame,
                   std::span<float> scratch, std::span<float> carry) noexcept {
  std::size_t carried = 0;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0) {
      scratch[p] = port.default_value.kind == PortDefaultKind::Input
                       ? port_defaults::read<float>(ports, p, scratch, carry, carried)
                       : gathered_frame_default(port.default_value.kind, frame);
      continue;
    }
    float sum = -0.0f;
    for (const CompiledCable& cable : ports.cables_of(p)) sum += gathered_cable_term(cable, signals[cable.source_slot]);
    scratch[p] = sanitize_signal(sum);
  }
  if (carried != 0) port_defaults::keep<float>(ports, scratch, carry);
}

}  // namespace voice_inputs

}  // namespace synth
