/*
 * Defines the port layout of each node kind: how many inputs and outputs it has, and what an
 * unconnected input reads. node_port_counts gives the sizes, inputs first, and node_port_default
 * gives the fallback for one input. The two belong together, as the port numbers tested in the
 * second are positions within the input count of the first. Both depend on nothing but their
 * arguments.
 */
#include "synth/modular/program/node_ports.hpp"

#include <algorithm>

namespace synth {

namespace {

std::uint32_t count_in(const NodeKind& kind, std::uint32_t lo, std::uint32_t hi) noexcept {
  // A count outside the range is pulled to the nearest limit, so a count of 0 still yields the
  // ports of one member. ParameterCatalog treats the same count differently and returns no rows
  // for it.
  return std::clamp<std::uint32_t>(kind.count, lo, hi);
}

}  // namespace

NodePortCounts node_port_counts(const NodeKind& kind) noexcept {
  switch (kind.type) {
    case NodeType::Performance: return {0, 8};
    case NodeType::Oscillator: return {4, 1};
    case NodeType::SyncOscillator: return {12, 9};
    case NodeType::MultiWaveOscillator: return {12, 11};
    case NodeType::Wavefolder: return {6, 4};
    case NodeType::CombResonator: return {9, 10};
    // Two outputs come on top of one per member, so 16 members give 18. The inputs stay at 6 for
    // any count.
    case NodeType::Unison: return {6, count_in(kind, 1, 16) + 2};
    case NodeType::FmOperator: return {4, 1};
    case NodeType::Additive: return {5, 1};
    case NodeType::Wavetable: return {5, 1};
    case NodeType::Lfo: return {0, 1};
    case NodeType::Envelope: return {1, 1};
    case NodeType::Filter: return {3, 1};
    case NodeType::StateVariableFilter: return {4, 7};
    case NodeType::LadderFilter: return {4, 8};
    case NodeType::FilterBank: return {18, 15};
    case NodeType::Mixer: return {4, 1};
    case NodeType::Vca: return {2, 1};
    case NodeType::Math: return {2, 1};
    case NodeType::Noise: return {0, 1};
    case NodeType::ColoredNoise:
    case NodeType::PhysicalNoise: return {6, 3};
    case NodeType::SampleHold: return {2, 1};
    case NodeType::SampleHoldBank: {
      const std::uint32_t n = count_in(kind, 1, 32);
      // Each lane adds three inputs and four outputs to the shared ones. For n = 4 that makes 15
      // inputs and 18 outputs.
      return {3 + 3 * n, 2 + 4 * n};
    }
    case NodeType::TriggerDelay: {
      const std::uint32_t n = count_in(kind, 1, 32);
      // Here a lane adds three of each, so n = 4 gives 14 inputs and 14 outputs.
      return {2 + 3 * n, 2 + 3 * n};
    }
    case NodeType::Slew: return {6, 5};
    case NodeType::StepSequencer: return {2, 2};
    case NodeType::MusicalClock: return {0, 6};
    case NodeType::SequentialSwitch: {
      const std::uint32_t n = count_in(kind, 1, 16);
      return {4 + n, 4 + n};
    }
    case NodeType::ControlSequencer: {
      const std::uint32_t n = count_in(kind, 1, 32);
      // Only one input and one output are added per step; n = 8 gives 15 inputs and 18 outputs.
      return {7 + n, 10 + n};
    }
    case NodeType::UnitDelay: return {1, 1};
    case NodeType::Constant: return {0, 1};
    case NodeType::Output: return {2, 2};
    case NodeType::ContourEnvelope: return {1, 1};
    case NodeType::FunctionGenerator: return {5, 9};
    case NodeType::SpectralMorph: return {6, 1};
    case NodeType::SamplePlayer: return {10, 4};
    case NodeType::Granular: return {12, 5};
  }
  // Reached only when the type holds a value that matches no enumerator above.
  return {};
}

PortDefault node_port_default(const NodeKind& kind, std::uint32_t port) noexcept {
  constexpr PortDefault kZero{PortDefaultKind::Zero, 0};
  constexpr PortDefault kFrequency{PortDefaultKind::Frequency, 0};
  constexpr PortDefault kGate{PortDefaultKind::Gate, 0};
  switch (kind.type) {
    case NodeType::Oscillator:
    case NodeType::SyncOscillator:
    case NodeType::MultiWaveOscillator:
    case NodeType::Unison:
    case NodeType::FmOperator:
    case NodeType::Wavetable: return port == 0 ? kFrequency : kZero;
    // Note gate and level of the sampled sources.
    case NodeType::SamplePlayer:
      // Inputs 0, 5 and 8 are special here. The sampler and the granular source share the same
      // three fallbacks but at different port numbers, so the cases cannot be merged.
      return port == 0 ? kFrequency : port == 5 ? kGate : port == 8 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    case NodeType::Granular:
      return port == 0 ? kFrequency : port == 7 ? kGate : port == 11 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    case NodeType::Additive:
    case NodeType::SpectralMorph: return port == 0 ? kFrequency : port == 4 ? kGate : kZero;
    case NodeType::CombResonator: return port == 1 ? kFrequency : kZero;
    case NodeType::Envelope:
    case NodeType::ContourEnvelope:
    case NodeType::FunctionGenerator: return port == 0 ? kGate : kZero;
    case NodeType::Vca: return port == 1 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    // An unconnected level multiplier leaves the noise at its level.
    case NodeType::ColoredNoise:
    case NodeType::PhysicalNoise: return port == 5 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    // An unconnected run input runs the sequencer.
    case NodeType::StepSequencer: return port == 1 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    // An unconnected run input runs the control sequencer.
    case NodeType::ControlSequencer: return port == 2 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    // An unconnected enable lets the trigger delay run.
    case NodeType::TriggerDelay: return port == 1 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    // An unconnected capture enable lets the hold bank capture.
    case NodeType::SampleHoldBank: return port == 2 ? PortDefault{PortDefaultKind::One, 0} : kZero;
    // Input 1 repeats input 0 when it has no cable, so a single cable feeds both. As 0 lies below
    // 1, the value is already gathered and PortCarry reserves no slot for it.
    case NodeType::Output: return port == 1 ? PortDefault{PortDefaultKind::Input, 0} : kZero;
    // Kinds without a case of their own, such as the filters and the mixer, read zero on every
    // unconnected input.
    default: return kZero;
  }
}

}  // namespace synth
