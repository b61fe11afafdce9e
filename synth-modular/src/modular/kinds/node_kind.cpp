/*
 * Reduces a node kind to a small word and compares two kinds, reading just the fields that matter
 * for the type. Equal kinds give equal words, but the reverse does not hold: two oscillators with
 * different waveforms share a word. A new type with settings of its own needs a case in both
 * switches.
 */
#include "synth/modular/kinds/node_kind.hpp"

namespace synth {

NodeKindWord NodeKind::word() const noexcept {
  switch (type) {
    case NodeType::Unison:
    case NodeType::Additive:
    case NodeType::SpectralMorph:
    case NodeType::SampleHoldBank:
    case NodeType::TriggerDelay:
    case NodeType::SequentialSwitch:
    case NodeType::ControlSequencer:
    case NodeType::FunctionGenerator: return {type, count};
    case NodeType::CombResonator:
    case NodeType::Slew: return {type, mode};
    // Types without a case carry 0, so their other fields do not show in the word.
    default: return {type, 0};
  }
}

bool NodeKind::eq(const NodeKind& a, const NodeKind& b) noexcept {
  if (a.type != b.type) return false;
  switch (a.type) {
    case NodeType::Oscillator:
    case NodeType::SyncOscillator: return a.waveform == b.waveform;
    case NodeType::CombResonator: return a.minimum_frequency_hz == b.minimum_frequency_hz && a.mode == b.mode;
    case NodeType::Unison: return a.waveform == b.waveform && a.count == b.count;
    case NodeType::Additive:
    case NodeType::ColoredNoise:
    case NodeType::PhysicalNoise:
    case NodeType::SampleHoldBank:
    case NodeType::TriggerDelay:
    case NodeType::SequentialSwitch:
    case NodeType::ControlSequencer: return a.count == b.count;
    case NodeType::Wavetable:
    case NodeType::SamplePlayer: return a.asset == b.asset;
    case NodeType::Lfo:
    case NodeType::Filter:
    case NodeType::LadderFilter:
    case NodeType::Math:
    case NodeType::Slew: return a.mode == b.mode;
    case NodeType::FunctionGenerator: return a.count == b.count && a.mode == b.mode;
    case NodeType::SpectralMorph:
      return a.count == b.count && a.asset == b.asset && a.interpolation == b.interpolation;
    case NodeType::Granular: return a.asset == b.asset && a.count == b.count;
    // Types not listed are equal by type alone; a field added to one of them is ignored until it
    // gets a case.
    default: return true;
  }
}

}  // namespace synth
