/*
 * Computes a node's binary64 inputs from its cables or port defaults, and builds, copies and
 * resets the buffers a voice keeps for them. write_block reads delayed cables and the delayed gate
 * from a power-of-two history ring, while write_block_gated serves graphs without a ring and reads
 * the signal storage alone. Both pass a connected port through cable_sum and then sanitize_signal.
 * create fixes the buffer sizes from the plan, and copy_from later needs two carriers of equal
 * sizes because it copies without resizing.
 */
#include "synth/modular/runtime/wide_carrier.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "synth/modular/signal_range.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace {

// Input yields 0.0 here, but both callers send that kind to port_defaults::read first and never
// reach this function with it.
double frame_default(PortDefaultKind kind, double pitch_hz, double gate) noexcept {
  switch (kind) {
    case PortDefaultKind::Frequency: return pitch_hz;
    case PortDefaultKind::Gate: return gate;
    case PortDefaultKind::One: return 1.0;
    case PortDefaultKind::Zero:
    case PortDefaultKind::Input: break;
  }
  return 0.0;
}

// The sum of a port's cables in binary64 with gain and offset rounded to
// binary32, or with exact products and two-sums at their stored precision.
template <typename Source>
double cable_sum(std::span<const CompiledCable> cables, bool compensated, Source&& source) noexcept {
  if (!compensated) {
    // -0.0 is the neutral start for a sum: -0.0 + x is x even for x = -0.0, while a start of +0.0
    // would turn a single -0.0 into +0.0.
    double sum = -0.0;
    for (const CompiledCable& cable : cables) {
      const double gain = static_cast<double>(cable.gain.as_f32());
      const double offset = static_cast<double>(cable.offset.as_f32());
      // Gain acts before offset: a source of 1.0 with gain 0.5 and offset 0.25 adds 0.75.
      sum = sum + (offset + gain * source(cable));
    }
    return sum;
  }
  DoubleDouble sum{};
  bool first = true;
  for (const CompiledCable& cable : cables) {
    // two_product keeps the rounding error of the multiplication in lo, so it can still reach the
    // final sum.
    const DoubleDouble product = DoubleDouble::renormalize(DoubleDouble::two_product(source(cable), cable.gain.value));
    if (first) {
      sum = product;
      first = false;
    } else {
      // The high parts are added with their error kept, and both low parts join that error before
      // the pair is renormalized.
      const DoubleDouble high = DoubleDouble::two_sum(sum.hi, product.hi);
      sum = DoubleDouble::renormalize({high.hi, high.lo + (sum.lo + product.lo)});
    }
    // The offset goes in as a term of its own right after the product, so its rounding error is
    // kept as well.
    const DoubleDouble with_offset = DoubleDouble::two_sum(sum.hi, cable.offset.value);
    sum = DoubleDouble::renormalize({with_offset.hi, with_offset.lo + sum.lo});
  }
  // A zero lo is not added, because -0.0 + 0.0 would lose the sign of a negative zero in hi.
  return sum.lo == 0.0 ? sum.hi : sum.hi + sum.lo;
}

}  // namespace

void WideInput::write_block(InputPorts ports, std::span<const double> signals, double pitch_hz, double gate,
                            std::span<double> inputs, const WideHistory* history, const TransportBinding& transport,
                            bool compensated, std::span<double> carry) noexcept {
  // A port with cables or one that reads the gate needs the history ring;
  // the compiler binds one to every timed graph.
  if (history == nullptr) {
    // Checking the ports up front means the history reads in the main loop never meet a null
    // pointer. Even a cable with delay 0 aborts here.
    for (const CompiledPort& port : ports.ports) {
      if (port.cable_count != 0 || port.default_value.kind == PortDefaultKind::Gate) {
        base::invariant_failure_abort("compiled wide transport");
      }
    }
  }
  // The write index is the slot of the current sample, so a value n samples old lies n slots
  // before it.
  const std::uint32_t head = history != nullptr ? history->write_index : 0;
  const std::uint32_t mask = history != nullptr ? history->mask : 0;
  std::size_t carried = 0;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0) {
      if (port.default_value.kind == PortDefaultKind::Input) {
        inputs[p] = port_defaults::read<double>(ports, p, inputs, carry, carried);
      } else if (port.default_value.kind == PortDefaultKind::Gate && port.gate_delay > 0) {
        // WideEpoch::step writes the gate into the ring only for a transport of kind 1, so any
        // other kind has no past gates to read.
        if (transport.kind != 1) base::invariant_failure_abort("gate history");
        // The subtraction may go below zero and the mask wraps it into the ring: head 2, delay 5
        // and mask 7 give -3 & 7, which is slot 5.
        inputs[p] = history->values[transport.gate_slot + ((head - port.gate_delay) & mask)];
      } else {
        inputs[p] = frame_default(port.default_value.kind, pitch_hz, gate);
      }
      continue;
    }
    const double sum = cable_sum(ports.cables_of(p), compensated, [&](const CompiledCable& cable) {
      // An undelayed cable reads whatever its source slot holds now, so the source must already
      // have been written in this sample. A delayed one reads the ring segment that starts at
      // history_base.
      return cable.delay == 0 ? signals[cable.source_slot]
                              : history->values[cable.history_base + ((head - cable.delay) & mask)];
    });
    inputs[p] = sanitize_signal(sum);
  }
  // Runs after the loop, once the inputs of all ports are written, and is skipped when no read
  // moved carried off 0.
  if (carried != 0) port_defaults::keep<double>(ports, inputs, carry);
}

// Ignores cable.delay and port.gate_delay: cables read the current signals and gate ports the
// current gate. It therefore fits only graphs without delays.
void WideInput::write_block_gated(InputPorts ports, std::span<const double> signals, double pitch_hz, double gate,
                                  std::span<double> inputs, bool compensated, std::span<double> carry) noexcept {
  std::size_t carried = 0;
  for (std::size_t p = 0; p < ports.ports.size(); ++p) {
    const CompiledPort& port = ports.ports[p];
    if (port.cable_count == 0) {
      inputs[p] = port.default_value.kind == PortDefaultKind::Input
                      ? port_defaults::read<double>(ports, p, inputs, carry, carried)
                      : frame_default(port.default_value.kind, pitch_hz, gate);
      continue;
    }
    const double sum = cable_sum(ports.cables_of(p), compensated,
                                 [&](const CompiledCable& cable) { return signals[cable.source_slot]; });
    inputs[p] = sanitize_signal(sum);
  }
  if (carried != 0) port_defaults::keep<double>(ports, inputs, carry);
}

Binary64Carrier Binary64Carrier::create(const CompiledPatch& program, double internal_rate, const WidePlan& plan,
                                        const std::optional<TimingPlan>& timing) {
  if (program.precision.signals != ValuePrecision::Binary64) {
    base::invariant_failure("internal error: entered unreachable code: compiled wide carrier domain");
  }
  if (plan.signal_count != program.signal_count) {
    base::invariant_failure("assertion failed: wide plan signal count equals the program's");
  }
  Binary64Carrier carrier;
  carrier.signals.assign(plan.signal_count, 0.0);
  carrier.inputs.assign(plan.input_scratch, 0.0);
  carrier.fallback_inputs.assign(plan.fallback_inputs, 0.0f);
  carrier.fallback_outputs.assign(plan.fallback_outputs, 0.0f);
  // Without a timing plan the history stays empty, and reset and copy_from pass over it.
  if (timing) {
    if (!program.transport) base::invariant_failure("internal error: entered unreachable code: wide timing plan");
    const TransportBinding& binding = *program.transport;
    // x & (x - 1) is zero for powers of two, and for 0, which is excluded separately: 8 & 7 is 0,
    // but 6 & 5 is 4. The ring depends on this because it wraps with a mask instead of a modulo.
    if (timing->history_length != binding.history_length || timing->capacity != binding.capacity ||
        timing->capacity == 0 || (timing->capacity & (timing->capacity - 1)) != 0) {
      base::invariant_failure("internal error: entered unreachable code: wide timing plan");
    }
    WideHistory history;
    history.values.assign(timing->history_length, 0.0);
    // A capacity of 8 gives mask 7, so the slot after 7 is 8 & 7 = 0.
    history.mask = timing->capacity - 1;
    carrier.history = std::move(history);
  }
  carrier.pitch = PitchDelivery::create(
      internal_rate, program.monophonic ? PlayMode::mono(program.monophonic->config()) : PlayMode::polyphonic());
  return carrier;
}

namespace {

// Copies into storage the target already owns, so nothing is allocated. Different lengths abort
// before a value is written.
template <typename T>
void copy_same_length(std::vector<T>& target, const std::vector<T>& source, const char* what) noexcept {
  if (target.size() != source.size()) base::invariant_failure_abort(what);
  std::copy(source.begin(), source.end(), target.begin());
}

}  // namespace

// The write index has to travel with the values: the same ring read from another index would give
// each cable a wrong delay.
void WideHistory::copy_from(WideHistory& target, const WideHistory& source) noexcept {
  copy_same_length(target.values, source.values, "assertion failed: checkpoint wide history length");
  target.write_index = source.write_index;
  target.mask = source.mask;
}

void Binary64Carrier::copy_from(Binary64Carrier& target, const Binary64Carrier& source) noexcept {
  copy_same_length(target.signals, source.signals, "assertion failed: checkpoint wide signal length");
  copy_same_length(target.inputs, source.inputs, "assertion failed: checkpoint wide input length");
  copy_same_length(target.fallback_inputs, source.fallback_inputs, "assertion failed: checkpoint input mirror length");
  copy_same_length(target.fallback_outputs, source.fallback_outputs,
                   "assertion failed: checkpoint output scratch length");
  // Checked before the dereferences below, since a target without a history has no ring to copy
  // into.
  if (target.history.has_value() != source.history.has_value()) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled signal domain binds transport");
  }
  if (source.history) WideHistory::copy_from(*target.history, *source.history);
  PitchDelivery::copy_from_checkpoint(target.pitch, source.pitch);
}

// Clears the signals, the ring and the pitch state. The input scratch and the fallback buffers
// keep their contents, and the mask stays because the ring keeps its size.
void Binary64Carrier::reset() noexcept {
  std::fill(signals.begin(), signals.end(), 0.0);
  if (history) {
    std::fill(history->values.begin(), history->values.end(), 0.0);
    history->write_index = 0;
  }
  pitch.reset();
}

}  // namespace synth
