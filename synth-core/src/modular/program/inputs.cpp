/*
 * Fills one scratch value per input port before a node runs. A cabled port gets the sanitized sum
 * of its cables, and an uncabled one gets its default, with ports that copy another input resolved
 * in a second pass. TimingState does the same for patches with a transport, but can also read
 * delayed signals and gates from one shared history buffer that is split into rings.
 */
#include "synth/modular/program/inputs.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

float cable_value(const CompiledCable& cable, float signal) noexcept {
  return cable.gain.as_f32() * signal + cable.offset.as_f32();
}

float frame_default(PortDefaultKind kind, const VoiceFrame& frame) noexcept {
  switch (kind) {
    case PortDefaultKind::Frequency: return frame.frequency;
    case PortDefaultKind::Gate: return frame.gate;
    case PortDefaultKind::One: return 1.0f;
    case PortDefaultKind::Zero:
    case PortDefaultKind::Input: break;
  }
  return 0.0f;
}

// Ports that take another input's value read it once every other port is
// written.
void copy_input_defaults(const InputPorts& ports, std::span<float> scratch) noexcept {
  // Runs after the first pass because the source port may have a higher index than the port that
  // copies it.
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0 && port.default_value.kind == PortDefaultKind::Input) {
      scratch[p] = scratch[port.default_value.input];
    }
  }
}

}  // namespace

void voice_inputs::gather(const InputPorts& ports, std::span<const float> signals, const VoiceFrame& frame,
                          std::span<float> scratch) noexcept {
  bool copies = false;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0) {
      copies |= port.default_value.kind == PortDefaultKind::Input;
      // For an Input default this writes a placeholder 0, which the second pass replaces.
      scratch[p] = frame_default(port.default_value.kind, frame);
      continue;
    }
    float sum = 0.0f;
    for (const CompiledCable& cable : ports.cables_of(p)) sum += cable_value(cable, signals[cable.source_slot]);
    scratch[p] = sanitize_signal(sum);
  }
  // Most nodes have no port that copies another, so the second pass is rare.
  if (copies) copy_input_defaults(ports, scratch);
}

TimingState TimingState::create(const TimingPlan& plan, const CompiledPatch& program) {
  if (!program.transport) base::invariant_failure("compiled transport metadata");
  const TransportBinding& binding = *program.transport;
  // Capacity must be a power of two, because ring positions are wrapped with a mask instead of a
  // modulo. For 8, 8 & 7 is 0 and the mask is 7; for 12, 12 & 11 is 8, so the plan is refused.
  if (plan.history_length != binding.history_length || plan.capacity != binding.capacity || plan.capacity == 0 ||
      (plan.capacity & (plan.capacity - 1)) != 0) {
    base::invariant_failure("timing plan matches the compiled transport binding");
  }
  TimingState state;
  state.history_.assign(plan.history_length, 0.0f);
  state.mask_ = plan.capacity - 1;
  return state;
}

void TimingState::gather_inputs(const InputPorts& ports, const TransportBinding& transport, std::span<const float> signals,
                                const VoiceFrame& frame, std::span<float> scratch) const noexcept {
  bool copies = false;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0) {
      copies |= port.default_value.kind == PortDefaultKind::Input;
      if (port.default_value.kind == PortDefaultKind::Gate && port.gate_delay > 0) {
        // The gate slot is used as a history offset only for transport kind 1, so any other kind
        // aborts before the read.
        if (transport.kind != 1) base::invariant_failure_abort("compiler bound gate history");
        scratch[p] = history_[transport.gate_slot + ((write_index_ - port.gate_delay) & mask_)];
      } else {
        scratch[p] = frame_default(port.default_value.kind, frame);
      }
      continue;
    }
    float sum = 0.0f;
    for (const CompiledCable& cable : ports.cables_of(p)) {
      // A delay of zero takes the current signal; otherwise the value lies that many positions
      // behind the write index in the cable's own ring. With capacity 8, write index 2 and delay
      // 5, (2 - 5) & 7 gives position 5. This function is const and leaves the write index alone.
      const float signal = cable.delay == 0 ? signals[cable.source_slot]
                                            : history_[cable.history_base + ((write_index_ - cable.delay) & mask_)];
      sum += cable_value(cable, signal);
    }
    scratch[p] = sanitize_signal(sum);
  }
  if (copies) copy_input_defaults(ports, scratch);
}

void TimingState::copy_from_checkpoint(const TimingState& twin) noexcept {
  // Equal sizes let the copy reuse the live buffer without allocating, which matters in a noexcept
  // function.
  if (history_.size() != twin.history_.size()) base::invariant_failure_abort("checkpoint history length");
  std::copy(twin.history_.begin(), twin.history_.end(), history_.begin());
  write_index_ = twin.write_index_;
  mask_ = twin.mask_;
}

}  // namespace synth
