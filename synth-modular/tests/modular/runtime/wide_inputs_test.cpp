/*
 * Checks how the inputs of binary64 nodes are gathered and how the carrier that holds a voice's
 * arrays, history and pitch is built, copied and reset. The first tests pass hand-made ports,
 * cables and signals to WideInput and read back the written inputs: undelayed cables read the
 * signal array, delayed ones the history ring. The later tests compile a small program, let
 * VoiceStoragePlan work out the storage and create carriers from both. Program, plan and timing
 * have to fit together, and so do two carriers in a copy, so several tests check the message given
 * when they do not.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "modular/program_helpers.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/wide_carrier.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using base::kInf;
using base::kNaN;

using modular_test::f64;

// The source is an index into the signals. The history base is where that signal's lane starts in
// the ring and matters only when the delay is not zero.
CompiledCable cable(std::uint32_t source, MappingValue gain, MappingValue offset = MappingValue::binary32(0.0f),
                    std::uint32_t delay = 0, std::uint32_t history_base = 0) {
  return CompiledCable{source, gain, offset, delay, history_base};
}

// One port carrying the given cables.
struct OnePort {
  std::vector<CompiledPort> ports;
  std::vector<CompiledCable> cables;
  InputPorts view() const { return {ports, cables}; }
};

OnePort port_of(std::vector<CompiledCable> cables) {
  OnePort p;
  p.cables = std::move(cables);
  // The fields are the first cable, the number of cables, the default used when there are none,
  // and the gate delay. Here one port owns the whole list.
  p.ports.push_back(CompiledPort{0, static_cast<std::uint32_t>(p.cables.size()), {}, 0});
  return p;
}

double gathered(const OnePort& p, std::span<const double> signals, bool compensated) {
  // Starting from -7 makes a port that was never written stand out from one that was sanitised to
  // 0.
  std::vector<double> inputs(p.ports.size(), -7.0);
  WideInput::write_block_gated(p.view(), signals, 440.0, 1.0, inputs, compensated);
  return inputs[0];
}

TEST(WideInput, SumsSanitiseAndKeepTheirPrecision) {
  const std::vector<double> signals{1e16, 1.0, -1e16, kInf, 2.5e6, -3e9, 1.0, kNaN};
  struct Case {
    const char* what;
    std::vector<CompiledCable> cables;
    double plain, compensated;
  };
  // In plain mode 1e16 + 1 rounds back to 1e16, so the three terms give 0, while the compensated
  // sum keeps the 1. Plain mode also takes gain and offset at binary32 precision, hence 0.1f in
  // its results. In both modes only the finished sum is sanitised: non-finite becomes 0 and the
  // rest is clamped to 1e6 either way. Clamping each term first would turn the plain 0 into 1.
  const std::vector<Case> cases = {
      {"cancelling terms", {cable(0, f64(1.0)), cable(1, f64(1.0)), cable(2, f64(1.0))}, 0.0, 1.0},
      {"binary64 scale 0.1", {cable(6, f64(0.1))}, static_cast<double>(0.1f), 0.1},
      {"offset after the product", {cable(6, f64(2.0), f64(0.1))}, 2.0 + static_cast<double>(0.1f), 2.1},
      {"+inf sum", {cable(3, f64(1.0))}, 0.0, 0.0},
      {"NaN source", {cable(7, f64(1.0))}, 0.0, 0.0},
      {"2.5e6", {cable(4, f64(1.0))}, 1e6, 1e6},
      {"-3e9", {cable(5, f64(1.0))}, -1e6, -1e6},
  };
  for (const Case& c : cases) {
    const OnePort p = port_of(c.cables);
    EXPECT_EQ(gathered(p, signals, false), c.plain) << c.what;
    EXPECT_EQ(gathered(p, signals, true), c.compensated) << c.what;
  }
}

TEST(WideInput, DefaultsAndPortReadsInPortOrder) {
  std::vector<CompiledPort> ports{
      {0, 0, {PortDefaultKind::One, 0}, 0},       {0, 0, {PortDefaultKind::Zero, 0}, 0},
      {0, 0, {PortDefaultKind::Frequency, 0}, 0}, {0, 0, {PortDefaultKind::Gate, 0}, 0},
      {0, 0, {PortDefaultKind::Input, 2}, 0},     {0, 0, {PortDefaultKind::Input, 6}, 0},
      {0, 1, {}, 0},
  };
  std::vector<CompiledCable> cables{cable(0, f64(1.0))};
  const std::vector<double> signals{5.0};
  // The -1.0 stands for what the last sample left behind. Port 5 defaults to port 6 and is written
  // first, so it picks up -1.0 before port 6 receives 5.0.
  std::vector<double> inputs(ports.size(), -1.0);
  // A frequency of 2e7 lies above the 1e6 limit for cable sums, so it shows whether defaults go
  // through the clamp.
  WideInput::write_block_gated({ports, cables}, signals, 2e7, 1.0, inputs, false);
  EXPECT_EQ(inputs[0], 1.0);
  EXPECT_EQ(inputs[1], 0.0);
  EXPECT_EQ(inputs[2], 2e7) << "defaults are not clamped";
  EXPECT_EQ(inputs[3], 1.0);
  EXPECT_EQ(inputs[4], 2e7) << "a lower port gives this sample's value";
  EXPECT_EQ(inputs[5], -1.0) << "a higher port still holds the last sample's value";
  EXPECT_EQ(inputs[6], 5.0);
}

TEST(WideInput, HistoryReadsDelayedCablesAndTheDelayedGate) {
  // Capacity 4: lane 0 holds a signal, lane 1 the gate.
  WideHistory history{{10.0, 11.0, 12.0, 13.0, 0.0, 1.0, 0.0, 0.0}, 2, 3};
  // Kind 1 has a gate lane, which starts at slot 4; each lane has a capacity of 4 and both
  // together hold 8 values.
  const TransportBinding binding{1, 4, 4, 8};
  std::vector<CompiledPort> ports{{0, 1, {}, 0}, {1, 1, {}, 0}, {2, 0, {PortDefaultKind::Gate, 0}, 1},
                                  {2, 0, {PortDefaultKind::Gate, 0}, 0}};
  std::vector<CompiledCable> cables{cable(0, f64(1.0), f64(0.0), 1, 0), cable(0, f64(1.0))};
  const std::vector<double> signals{99.0};
  std::vector<double> inputs(ports.size(), 0.0);
  // The write index is 2 and the mask 3, so one sample back is (2 - 1) & 3 = 1: slot 1 holds 11
  // for the cable and slot 4 + 1 holds 1 for the gate. The current gate is passed as 0, so the 1
  // on port 2 can come only from the ring.
  WideInput::write_block({ports, cables}, signals, 440.0, 0.0, inputs, &history, binding, true);
  EXPECT_EQ(inputs[0], 11.0) << "delay 1 reads the previous sample";
  EXPECT_EQ(inputs[1], 99.0) << "delay 0 reads the signal, never the history";
  EXPECT_EQ(inputs[2], 1.0) << "the gate one sample back";
  EXPECT_EQ(inputs[3], 0.0) << "the current gate";
}

TEST(WideInputDeathTest, DelayedGateNeedsTheGateHistory) {
  WideHistory history{{0.0, 0.0, 0.0, 0.0}, 0, 3};
  // Kind 0 has no gate lane and the ring holds just one lane of 4, yet the port asks for the gate
  // two samples back.
  const TransportBinding binding{0, 0, 4, 4};
  std::vector<CompiledPort> ports{{0, 0, {PortDefaultKind::Gate, 0}, 2}};
  std::vector<double> inputs(1);
  EXPECT_DEATH(WideInput::write_block({ports, {}}, {}, 440.0, 1.0, inputs, &history, binding, false),
               "invariant failed: gate history");
}

TEST(WideInputDeathTest, CablesAndTheGateNeedTheHistoryRing) {
  const TransportBinding binding{1, 4, 4, 8};
  const std::vector<double> signals{1.0};
  std::vector<double> inputs(1);
  const std::vector<CompiledCable> cables{cable(0, f64(1.0))};
  const std::vector<CompiledPort> cabled{{0, 1, {}, 0}};
  const std::vector<CompiledPort> gate{{0, 0, {PortDefaultKind::Gate, 0}, 0}};
  // Neither this cable nor the gate below has a delay, and both still stop: with a transport
  // binding, the ring must be there for any cable or gate read.
  EXPECT_DEATH(WideInput::write_block({cabled, cables}, signals, 440.0, 1.0, inputs, nullptr, binding, false),
               "compiled wide transport");
  EXPECT_DEATH(WideInput::write_block({gate, {}}, signals, 440.0, 1.0, inputs, nullptr, binding, false),
               "compiled wide transport");
  // Defaults that need no history are written without one.
  const std::vector<CompiledPort> plain{{0, 0, {PortDefaultKind::One, 0}, 0}};
  WideInput::write_block({plain, {}}, signals, 440.0, 1.0, inputs, nullptr, binding, false);
  EXPECT_EQ(inputs[0], 1.0);
}

using modular_test::binary64;

CompiledPatch delayed_program(PatchPrecision precision) {
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Mixer}).node(3, NodeKind{NodeType::Output});
  // The mapping values are binary32 whatever the precision, so one function builds both the narrow
  // and the wide program. The delay of 3 is what gives the program a transport.
  b.cable({1, 0}, {2, 0}, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 3).cable({2, 0}, {3, 0});
  b.output(3);
  return b.build();
}

TEST(Binary64Carrier, BuiltFromThePlan) {
  const CompiledPatch program = delayed_program(binary64());
  auto plan = VoiceStoragePlan::build(program, 48000.0);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->wide);
  ASSERT_TRUE(plan->timing);
  // The plan is built before counting starts, so the five allocations are the carrier's own:
  // signals, inputs, the two fallback arrays and the history values.
  test_support::AllocationCounter counter;
  const Binary64Carrier carrier = Binary64Carrier::create(program, 48000.0, *plan->wide, plan->timing);
  EXPECT_EQ(counter.count(), 5u) << "four arrays and the history";
  EXPECT_EQ(carrier.signals.size(), program.signal_count);
  EXPECT_EQ(carrier.inputs.size(), plan->wide->input_scratch);
  ASSERT_TRUE(carrier.history);
  EXPECT_EQ(carrier.history->values.size(), program.transport->history_length);
  // Masking can replace a modulo only when the capacity is a power of two.
  EXPECT_EQ(carrier.history->mask, program.transport->capacity - 1);
  EXPECT_FALSE(carrier.pitch.has_glide());
  EXPECT_EQ(carrier.pitch.pitch, 69.0);

  CompiledPatch mono = program;
  mono.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 5.0f, 5.0f}};
  // The glide comes from the program's monophonic setting, as the plan here is still that of the
  // polyphonic program. Passing no timing is accepted even though the program has a transport.
  EXPECT_TRUE(Binary64Carrier::create(mono, 48000.0, *plan->wide, std::nullopt).pitch.has_glide());
}

// Answers the message of the refused invariant, which arrives as an exception, or "built" if the
// carrier was created, so an unexpected success shows up in the comparison.
std::string refusal(const CompiledPatch& program, const WidePlan& plan, const std::optional<TimingPlan>& timing) {
  try {
    (void)Binary64Carrier::create(program, 48000.0, plan, timing);
  } catch (const base::InvariantFailure& e) {
    return e.message();
  }
  return "built";
}

TEST(Binary64Carrier, ProgramAndPlanMustAgree) {
  const CompiledPatch narrow = delayed_program({});
  const CompiledPatch wide = delayed_program(binary64());
  auto plan = VoiceStoragePlan::build(wide, 48000.0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(refusal(narrow, *plan->wide, std::nullopt),
            "internal error: entered unreachable code: compiled wide carrier domain");
  CompiledPatch untimed = wide;
  untimed.transport.reset();
  // Timing without a transport is refused, whereas a transport without timing is accepted in the
  // test above.
  EXPECT_EQ(refusal(untimed, *plan->wide, plan->timing), "internal error: entered unreachable code: wide timing plan");
}

// A carrier of a monophonic wide voice in mid-glide, with every array and
// the history holding non-zero values.
WideCarrier playing_carrier(const CompiledPatch& program, const VoiceStoragePlan& plan) {
  WideCarrier carrier = WideCarrier::create(program, 1000.0, *plan.wide, plan.timing);
  for (std::size_t i = 0; i < carrier.signals.size(); ++i) carrier.signals[i] = 1.5 + static_cast<double>(i);
  for (std::size_t i = 0; i < carrier.inputs.size(); ++i) carrier.inputs[i] = -2.0 - static_cast<double>(i);
  for (float& v : carrier.fallback_inputs) v = 3.0f;
  for (float& v : carrier.fallback_outputs) v = 4.0f;
  if (carrier.history) {
    for (std::size_t i = 0; i < carrier.history->values.size(); ++i) carrier.history->values[i] = 0.25 * (i + 1.0);
    // A write index other than 0 lets the tests see whether copying carries it over and resetting
    // clears it.
    carrier.history->write_index = 2;
  }
  ModularVoice::apply_master_tuning(carrier.pitch, 60, 261.0, 0.0, false);
  // The first note has to be set and advanced once so that the second has a pitch to glide from;
  // ten more steps then stop partway between 60 and 72.
  carrier.pitch.advance(0.0, 0.0);
  ModularVoice::apply_master_tuning(carrier.pitch, 72, 522.0, 0.0, true);
  for (int i = 0; i < 10; ++i) carrier.pitch.advance(0.0, 0.0);
  return carrier;
}

CompiledPatch mono_delayed_program() {
  CompiledPatch program = delayed_program(binary64());
  program.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 12.0f, 12.0f}};
  return program;
}

TEST(WideCarrier, CopyFromTakesEveryArrayTheHistoryAndThePitch) {
  const CompiledPatch program = mono_delayed_program();
  auto plan = VoiceStoragePlan::build(program, 1000.0);
  ASSERT_TRUE(plan);
  const WideCarrier source = playing_carrier(program, *plan);
  WideCarrier target = WideCarrier::create(program, 1000.0, *plan->wide, plan->timing);
  test_support::AllocationCounter counter;
  WideCarrier::copy_from(target, source);
  // The copy writes into storage the target already has, which is why both carriers must be
  // created with the same shape.
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(target.signals, source.signals);
  EXPECT_EQ(target.inputs, source.inputs);
  EXPECT_EQ(target.fallback_inputs, source.fallback_inputs);
  EXPECT_EQ(target.fallback_outputs, source.fallback_outputs);
  ASSERT_TRUE(target.history);
  EXPECT_EQ(target.history->values, source.history->values);
  EXPECT_EQ(target.history->write_index, 2u);
  // Both go on gliding identically.
  WideCarrier again = source;
  // The source is const and advancing changes the pitch state, so a copy of it runs beside the
  // target. Equal values over 100 steps show that the glide's inner state was copied, not just its
  // current pitch.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(target.pitch.advance(0.0, 0.0), again.pitch.advance(0.0, 0.0));
}

TEST(WideCarrier, ResetClearsSignalsHistoryAndPitchButNotTheScratch) {
  const CompiledPatch program = mono_delayed_program();
  auto plan = VoiceStoragePlan::build(program, 1000.0);
  ASSERT_TRUE(plan);
  WideCarrier carrier = playing_carrier(program, *plan);
  carrier.reset();
  for (const double v : carrier.signals) EXPECT_EQ(v, 0.0);
  for (const double v : carrier.history->values) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(carrier.history->write_index, 0u);
  EXPECT_EQ(carrier.pitch.pitch, 69.0);
  // Pitch 69 gives 440 Hz at once, although the carrier was gliding towards 522 Hz before the
  // reset.
  EXPECT_EQ(carrier.pitch.advance(0.0, 0.0), 440.0);
  EXPECT_TRUE(carrier.pitch.glide->settled);
  EXPECT_FALSE(carrier.pitch.glide->started);
  EXPECT_EQ(carrier.inputs[0], -2.0) << "the input scratch is left as it is";
  EXPECT_EQ(carrier.fallback_outputs[0], 4.0f);
}

TEST(WideCarrierDeathTest, CopyBetweenDifferentShapesIsRefused) {
  const CompiledPatch timed = mono_delayed_program();
  auto plan = VoiceStoragePlan::build(timed, 1000.0);
  ASSERT_TRUE(plan);
  const WideCarrier with_history = WideCarrier::create(timed, 1000.0, *plan->wide, plan->timing);
  WideCarrier without_history = WideCarrier::create(timed, 1000.0, *plan->wide, std::nullopt);
  // EXPECT_DEATH runs the copy in a child process, so with_history can be used again in the cases
  // below.
  EXPECT_DEATH(WideCarrier::copy_from(without_history, with_history), "compiled signal domain binds transport");
  CompiledPatch poly = timed;
  // Without the monophonic setting the carrier has no glide state to receive the source's.
  poly.monophonic.reset();
  WideCarrier poly_carrier = WideCarrier::create(poly, 1000.0, *plan->wide, plan->timing);
  EXPECT_DEATH(WideCarrier::copy_from(poly_carrier, with_history), "one pitch topology owns the cold checkpoint shape");
  WideCarrier shorter = WideCarrier::create(timed, 1000.0, *plan->wide, plan->timing);
  // One signal fewer is enough: lengths must match exactly, as the copy does not resize.
  shorter.signals.pop_back();
  EXPECT_DEATH(WideCarrier::copy_from(shorter, with_history), "checkpoint wide signal length");
}

}  // namespace
}  // namespace synth
