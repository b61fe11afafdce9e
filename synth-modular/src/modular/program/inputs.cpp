/*
 * Gathers the input values of a node's ports from cables, delayed history or port defaults, and
 * keeps the state this needs from one pass to the next. PortCarry holds values for defaults that
 * refer to an input not yet filled in the current pass, while TimingState holds the ring of past
 * samples that delayed cables and gates read. Both are built from the compiled patch by their
 * create functions. A checkpoint can be copied only between instances of equal layout, and a
 * mismatch aborts.
 */
#include "synth/modular/program/inputs.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

void port_defaults::broken(const char* message) noexcept { base::invariant_failure_abort(message); }

std::uint32_t PortCarry::slots_of(const InputPorts& ports) noexcept {
  std::uint32_t slots = 0;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    // Ports are filled in ascending order, so a default naming an earlier input finds its value
    // ready and needs no slot. Port 0 following input 2, or a port following itself, needs the
    // value kept from the pass before.
    if (port.cable_count == 0 && port.default_value.kind == PortDefaultKind::Input && port.default_value.input >= p) {
      ++slots;
    }
  }
  return slots;
}

std::uint32_t PortCarry::slots_of(const CompiledPatch& program) noexcept {
  std::uint32_t slots = 0;
  for (const CompiledNode& row : program.nodes) slots += slots_of(row.input_ports());
  return slots;
}

PortCarry PortCarry::create(const CompiledPatch& program, ValuePrecision precision) {
  PortCarry carry;
  const std::uint32_t total = slots_of(program);
  if (total == 0) return carry;
  carry.starts_.reserve(program.nodes.size() + 1);
  std::uint32_t at = 0;
  for (const CompiledNode& row : program.nodes) {
    carry.starts_.push_back(at);
    at += slots_of(row.input_ports());
  }
  // The closing entry makes starts_ one longer than the node list, so node k owns starts_[k] up to
  // starts_[k + 1]. Slot counts 1, 0 and 2 give 0, 1, 1, 3. A patch without carried ports leaves
  // starts_ empty.
  carry.starts_.push_back(at);
  if (precision == ValuePrecision::Binary64) {
    carry.wide_.assign(total, 0.0);
  } else {
    carry.narrow_.assign(total, 0.0f);
  }
  return carry;
}

void PortCarry::reset() noexcept {
  std::fill(narrow_.begin(), narrow_.end(), 0.0f);
  std::fill(wide_.begin(), wide_.end(), 0.0);
}

void PortCarry::copy_from(PortCarry& target, const PortCarry& source) noexcept {
  // The check has to come first: std::copy writes into the target's existing storage and would run
  // past its end if the source were longer.
  check_checkpoint_twin(target, source);
  copy_checked_twin(target, source);
}

void PortCarry::check_checkpoint_twin(const PortCarry& target, const PortCarry& source) noexcept {
  if (target.narrow_.size() != source.narrow_.size() || target.wide_.size() != source.wide_.size() ||
      target.starts_ != source.starts_) {
    base::invariant_failure_abort("assertion failed: checkpoint port carry length");
  }
}

void PortCarry::copy_checked_twin(PortCarry& target, const PortCarry& source) noexcept {
  std::copy(source.narrow_.begin(), source.narrow_.end(), target.narrow_.begin());
  std::copy(source.wide_.begin(), source.wide_.end(), target.wide_.begin());
}

TimingState TimingState::create(const TimingPlan& plan, const CompiledPatch& program) {
  if (!program.transport) base::invariant_failure("compiled transport metadata");
  const TransportBinding& binding = *program.transport;
  // The capacity must be a nonzero power of two because mask_, set to capacity - 1, replaces a
  // modulo when the ring is read.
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
                                const VoiceFrame& frame, std::span<float> scratch,
                                std::span<float> carry) const noexcept {
  std::size_t carried = 0;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0) {
      if (port.default_value.kind == PortDefaultKind::Input) {
        scratch[p] = port_defaults::read<float>(ports, p, scratch, carry, carried);
      } else if (port.default_value.kind == PortDefaultKind::Gate && port.gate_delay > 0) {
        if (transport.kind != 1) base::invariant_failure_abort("compiler bound gate history");
        scratch[p] = history_[transport.gate_slot + ((write_index_ - port.gate_delay) & mask_)];
      } else {
        scratch[p] = voice_inputs::gathered_frame_default(port.default_value.kind, frame);
      }
      continue;
    }
    // Negative zero is the neutral start of a float sum: -0.0 + -0.0 stays -0.0, whereas starting
    // from +0.0 would lose the sign.
    float sum = -0.0f;
    for (const CompiledCable& cable : ports.cables_of(p)) {
      // Masking wraps the index backwards around the ring. With capacity 8, write index 2 and
      // delay 5, (2 - 5) & 7 is 5. A delay of 0 bypasses the ring and reads the current signals.
      const float signal = cable.delay == 0 ? signals[cable.source_slot]
                                            : history_[cable.history_base + ((write_index_ - cable.delay) & mask_)];
      sum += voice_inputs::gathered_cable_term(cable, signal);
    }
    scratch[p] = sanitize_signal(sum);
  }
  // This runs after the loop so that the kept values are the finished ones of this pass, ready for
  // the next.
  if (carried != 0) port_defaults::keep<float>(ports, scratch, carry);
}

void TimingState::copy_from_checkpoint(const TimingState& twin) noexcept {
  if (history_.size() != twin.history_.size()) base::invariant_failure_abort("checkpoint history length");
  std::copy(twin.history_.begin(), twin.history_.end(), history_.begin());
  // The write index has to travel with the samples, since every delay is measured back from it.
  write_index_ = twin.write_index_;
  mask_ = twin.mask_;
}

}  // namespace synth
