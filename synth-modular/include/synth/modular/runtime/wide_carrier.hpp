#pragma once
// The binary64 execution state of a voice whose patch runs its graph on
// binary64 signals: the signal storage (one slot per node output), one
// node's gathered inputs, the binary32 scratch of the fallback dispatch,
// the optional history of delayed signals and the pitch delivery. Built
// once with the voice from its storage plan; nothing here allocates while
// rendering.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/program/inputs.hpp"
#include "synth/modular/runtime/pitch_delivery.hpp"
#include "synth/modular/storage/voice.hpp"

namespace synth {

// The binary64 history of delayed signals and the gate: values[slot base +
// ((write index - d) AND mask)] is the value d samples back.
struct WideHistory {
  std::vector<double> values;
  std::uint32_t write_index = 0;
  std::uint32_t mask = 0;

  // Copies the values, write index and mask of a history of the same
  // length (another length is a broken invariant). Allocates nothing.
  static void copy_from(WideHistory& target, const WideHistory& source) noexcept;
};
using WideTransport = WideHistory;

// The binary64 forms of the two input gatherers. Each writes one value per
// port into `inputs`, in port order: a cabled port sums its cables'
// gain x source + offset (non-finite sums 0, others clamped to
// [-1e6, 1e6]); an unconnected port takes its default unchanged (another
// input of the node: a lower port gives this sample's value, a later one
// the last sample's, kept in the node's `PortCarry` slots). Plain summation
// rounds gain and offset to binary32 first; compensated summation (binary64
// mappings) uses them at their stored precision with exact products and
// two-sums.
struct WideInput {
  // Delayed cables and a delayed gate read the history (which needs a
  // transport of kind 1 for the gate: "gate history"). Without a history
  // ring a port that has cables or reads the gate stops the thread
  // ("compiled wide transport").
  static void write_block(InputPorts ports, std::span<const double> signals, double pitch_hz, double gate,
                          std::span<double> inputs, const WideHistory* history, const TransportBinding& transport,
                          bool compensated, std::span<double> carry = {}) noexcept;
  // Every cable reads the current signal and the gate port the current gate.
  static void write_block_gated(InputPorts ports, std::span<const double> signals, double pitch_hz, double gate,
                                std::span<double> inputs, bool compensated, std::span<double> carry = {}) noexcept;
};

struct Binary64Carrier {
  std::vector<double> signals;
  std::vector<double> inputs;
  std::vector<float> fallback_inputs;
  std::vector<float> fallback_outputs;
  std::optional<WideHistory> history;
  PitchDelivery pitch;

  // The program must run on binary64 signals ("compiled wide carrier
  // domain") and agree with the plan; a timing plan needs the program's
  // transport binding ("wide timing plan"), and gives a zero-filled history
  // of its length, write index 0 and mask = capacity - 1. The pitch
  // delivery glides when the patch is monophonic. Allocates one block per
  // non-empty array (the preparing thread).
  static Binary64Carrier create(const CompiledPatch& program, double internal_rate, const WidePlan& plan,
                                const std::optional<TimingPlan>& timing);

  // A voice reset: the signals and the history 0, write index 0, the pitch
  // delivery as built. The input and fallback scratch are left as they are.
  void reset() noexcept;

  // The checkpoint copy between a voice and its twin of the same plan:
  // every array element for element (lengths must agree), the history (on
  // both sides or neither: "compiled signal domain binds transport") and
  // the pitch delivery. Allocates nothing.
  static void copy_from(Binary64Carrier& target, const Binary64Carrier& source) noexcept;
};
using WideCarrier = Binary64Carrier;

}  // namespace synth
