// Unconnected ports that read another port of their node: a lower port
// gives this sample's value, a later one the value it had the last time
// this node's inputs were written (0 before that), whatever another node
// left in the shared input scratch, in every input writer and in a voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modular/program_helpers.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/wide_carrier.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using modular_test::binary64;
using modular_test::index_of;

// Port 0 reads port 2 (later), port 1 reads port 0 (lower), port 2 is
// cabled from signal 0, port 3 reads port 2 (lower), port 4 reads itself.
const std::vector<CompiledPort> kPorts{
    {0, 0, {PortDefaultKind::Input, 2}, 0}, {0, 0, {PortDefaultKind::Input, 0}, 0}, {0, 1, {}, 0},
    {0, 0, {PortDefaultKind::Input, 2}, 0}, {0, 0, {PortDefaultKind::Input, 4}, 0},
};
const std::vector<CompiledCable> kCables{{0, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 0, 0}};
constexpr double kLeftover = 999.0;

// One writer over its own carry slots: writes the node's inputs for one
// sample of signal 0 into a scratch that another node left full of
// `kLeftover`, and answers them widened.
struct Writer {
  const char* name;
  std::function<std::vector<double>(double signal)> write;
};

std::vector<Writer> writers() {
  const InputPorts ports{kPorts, kCables};
  auto narrow = std::make_shared<std::vector<float>>(PortCarry::slots_of(ports), 0.0f);
  auto narrow_timed = std::make_shared<std::vector<float>>(PortCarry::slots_of(ports), 0.0f);
  auto wide_gated = std::make_shared<std::vector<double>>(PortCarry::slots_of(ports), 0.0);
  auto wide_compensated = std::make_shared<std::vector<double>>(PortCarry::slots_of(ports), 0.0);
  auto wide_timed = std::make_shared<std::vector<double>>(PortCarry::slots_of(ports), 0.0);
  CompiledPatch timed_program;
  timed_program.transport = TransportBinding{0, 0, 4, 4};
  auto timing = std::make_shared<TimingState>(TimingState::create({4, 4}, timed_program));
  auto history = std::make_shared<WideHistory>(WideHistory{{0.0, 0.0, 0.0, 0.0}, 0, 3});
  const auto widened = [](const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); };
  return {
      {"binary32",
       [=](double s) {
         std::vector<float> scratch(kPorts.size(), static_cast<float>(kLeftover));
         const std::vector<float> signals{static_cast<float>(s)};
         voice_inputs::gather(ports, signals, VoiceFrame{}, scratch, *narrow);
         return widened(scratch);
       }},
      {"binary32 with history",
       [=](double s) {
         std::vector<float> scratch(kPorts.size(), static_cast<float>(kLeftover));
         const std::vector<float> signals{static_cast<float>(s)};
         timing->gather_inputs(ports, *timed_program.transport, signals, VoiceFrame{}, scratch, *narrow_timed);
         return widened(scratch);
       }},
      {"binary64 plain",
       [=](double s) {
         std::vector<double> inputs(kPorts.size(), kLeftover);
         const std::vector<double> signals{s};
         WideInput::write_block_gated(ports, signals, 440.0, 1.0, inputs, false, *wide_gated);
         return inputs;
       }},
      {"binary64 compensated",
       [=](double s) {
         std::vector<double> inputs(kPorts.size(), kLeftover);
         const std::vector<double> signals{s};
         WideInput::write_block_gated(ports, signals, 440.0, 1.0, inputs, true, *wide_compensated);
         return inputs;
       }},
      {"binary64 with history",
       [=](double s) {
         std::vector<double> inputs(kPorts.size(), kLeftover);
         const std::vector<double> signals{s};
         WideInput::write_block(ports, signals, 440.0, 1.0, inputs, &*history, *timed_program.transport, true,
                                *wide_timed);
         return inputs;
       }},
  };
}

TEST(PortDefaults, LaterPortsReadTheNodesOwnLastSample) {
  EXPECT_EQ(PortCarry::slots_of(InputPorts{kPorts, kCables}), 2u);
  struct Step {
    double signal;
    std::vector<double> inputs;
  };
  const Step steps[] = {
      {5.0, {0.0, 0.0, 5.0, 5.0, 0.0}},
      {7.0, {5.0, 5.0, 7.0, 7.0, 0.0}},
      {-3.0, {7.0, 7.0, -3.0, -3.0, 0.0}},
  };
  for (const Writer& w : writers()) {
    for (std::size_t k = 0; k < std::size(steps); ++k) {
      EXPECT_EQ(w.write(steps[k].signal), steps[k].inputs) << w.name << " sample " << k;
    }
  }
}

TEST(PortDefaults, WithoutCarrySlotsTheNodesOwnInputsStand) {
  // A caller that keeps each node's inputs passes no slots: a later port's
  // slot still holds what that caller's last sample left there.
  const std::vector<float> signals{5.0f};
  std::vector<float> scratch(kPorts.size(), 4.0f);
  voice_inputs::gather({kPorts, kCables}, signals, VoiceFrame{}, scratch);
  EXPECT_EQ(scratch, (std::vector<float>{4.0f, 4.0f, 5.0f, 5.0f, 4.0f}));
}

TEST(PortDefaultsDeathTest, ANamedPortOutsideTheNodeOrMissingSlotsAreBroken) {
  const std::vector<CompiledPort> outside{{0, 0, {PortDefaultKind::Input, 3}, 0}};
  std::vector<float> scratch(4, 0.0f);
  EXPECT_DEATH(voice_inputs::gather({outside, {}}, {}, VoiceFrame{}, scratch), "compiled default port within its node");
  const std::vector<CompiledPort> two_later{{0, 0, {PortDefaultKind::Input, 1}, 0},
                                            {0, 0, {PortDefaultKind::Input, 1}, 0}};
  std::vector<double> inputs(2, 0.0);
  std::vector<double> one_slot(1, 0.0);
  EXPECT_DEATH(WideInput::write_block_gated({two_later, {}}, {}, 440.0, 1.0, inputs, false, one_slot),
               "planned port carry holds every later-port default");
}

TEST(PortDefaults, ABinary32SumOfNegativeZerosStaysNegative) {
  // The sum starts at -0: terms that are all -0 keep the sign.
  const std::vector<CompiledCable> cables{{0, MappingValue::binary32(-1.0f), MappingValue::binary32(-0.0f), 0, 0},
                                          {1, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 0, 0}};
  const std::vector<CompiledPort> ports{{0, 1, {}, 0}, {1, 1, {}, 0}};
  const std::vector<float> signals{0.0f, 0.0f};
  std::vector<float> scratch(2, 7.0f);
  voice_inputs::gather({ports, cables}, signals, VoiceFrame{}, scratch);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(scratch[0]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(scratch[1]), 0u);
}

// A counter (unit delay 1 -> math 2 <- constant 1 (3)) whose count goes to
// the output's right input; the output's left input reads the right one as
// its default, so the left channel shows the last sub-step's count.
// `timed` adds a delayed cable, which gives the voice the history.
CompiledPatch carried_counter(std::uint8_t quality, bool timed, PatchPrecision precision) {
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::UnitDelay}).node(2, NodeKind{NodeType::Math}).node(3, NodeKind{NodeType::Constant});
  b.node(4, NodeKind{NodeType::Output}).node(5, NodeKind{NodeType::Mixer}).output(4).quality(quality);
  b.parameter({3, parameter_id(ParameterCode::Value)}, 1.0);
  b.cable({1, 0}, {2, 0}).cable({3, 0}, {2, 1}).cable({2, 0}, {1, 0}).cable({2, 0}, {4, 1});
  if (timed) b.cable({3, 0}, {5, 0}, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 2);
  CompiledPatch program = b.build();
  CompiledNode& out = program.nodes[index_of(program, 4)];
  out.ports[0] = CompiledPort{0, 0, {PortDefaultKind::Input, 1}, 0};
  return program;
}

struct DefaultsRig {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;
};

DefaultsRig defaults_rig(CompiledPatch program) {
  DefaultsRig r;
  r.resources.internal_rate = 48000.0f * static_cast<float>(program.quality >= 2 ? 4 : program.quality == 1 ? 2 : 1);
  auto plan = VoiceStoragePlan::build(program, r.resources.internal_rate);
  EXPECT_TRUE(plan);
  r.plan = std::move(*plan);
  r.program = std::make_shared<const CompiledPatch>(std::move(program));
  return r;
}

TEST(PortDefaults, AVoiceKeepsEachNodesLastSampleAndClearsItOnReset) {
  struct Case {
    bool wide;
    bool timed;
    std::uint8_t quality;
  };
  const Case cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 0}, {true, true, 0}, {false, false, 2},
                        {true, false, 1}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.wide ? "binary64" : "binary32") + (c.timed ? " timed" : "") + " q" +
                             std::to_string(int(c.quality));
    const DefaultsRig r = defaults_rig(carried_counter(c.quality, c.timed, c.wide ? binary64() : PatchPrecision{}));
    EXPECT_EQ(r.plan.port_carry, 1u) << name;
    test_support::AllocationCounter built;
    ModularVoice v = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
    EXPECT_EQ(built.count(), r.plan.total.allocations + ModularVoice::record_storage(*r.program, r.resources).allocations)
        << name;
    ASSERT_EQ(v.timing() != nullptr || (v.wide_carrier() != nullptr && v.wide_carrier()->history), c.timed) << name;
    const std::size_t out = index_of(*r.program, 4);
    const double subs = c.quality >= 2 ? 4.0 : c.quality == 1 ? 2.0 : 1.0;
    std::vector<float> left(1), right(1);
    for (int round = 0; round < 2; ++round) {
      v.note_on(60, 0.0f, 1.0f);
      test_support::AllocationCounter rendering;
      for (int k = 0; k < 5; ++k) {
        v.render_block(left, right);
        const double count = subs * (k + 1);
        EXPECT_EQ(v.probe_signal(out, 1).value, count) << name << " frame " << k;
        EXPECT_EQ(v.probe_signal(out, 0).value, count - 1.0) << name << " frame " << k;
      }
      EXPECT_EQ(rendering.count(), 0u) << name;
      // A reset returns the carried value to 0 with the count.
      v.reset();
      EXPECT_TRUE(std::all_of(v.port_carry().narrow_values().begin(), v.port_carry().narrow_values().end(),
                              [](float x) { return x == 0.0f; }));
      EXPECT_TRUE(std::all_of(v.port_carry().wide_values().begin(), v.port_carry().wide_values().end(),
                              [](double x) { return x == 0.0; }));
    }
  }
}

TEST(PortDefaults, ACheckpointCopyTakesTheCarriedValues) {
  for (const bool wide : {false, true}) {
    const DefaultsRig r = defaults_rig(carried_counter(0, false, wide ? binary64() : PatchPrecision{}));
    ModularVoice live = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
    ModularVoice twin = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
    twin.note_on(60, 0.0f, 1.0f);
    std::vector<float> left(3), right(3);
    twin.render_block(left, right);
    test_support::AllocationCounter counter;
    ASSERT_TRUE(live.copy_from_checkpoint(twin));
    EXPECT_EQ(counter.count(), 0u);
    const auto carried = [wide](const ModularVoice& v) {
      return wide ? v.port_carry().wide_values()[0] : static_cast<double>(v.port_carry().narrow_values()[0]);
    };
    EXPECT_EQ(carried(twin), 3.0) << wide;
    EXPECT_EQ(carried(live), 3.0) << wide;
    // The copy goes on from there: the next left input is the third count.
    std::vector<float> one(1), other(1);
    live.render_block(one, other);
    EXPECT_EQ(live.probe_signal(index_of(*r.program, 4), 0).value, 3.0) << wide;
    // So does a copy of the pair once checked.
    twin.render_block(left, right);
    ASSERT_TRUE(NodeStates::structures_proved(live, twin));
    ASSERT_TRUE(live.copy_from_checkpoint(twin));
    EXPECT_EQ(carried(live), 6.0) << wide;
  }
}

TEST(PortDefaults, CompiledPatchesPlanNoCarry) {
  // The compiler lets ports read earlier ports only: nothing to carry, and
  // nothing allocated for it.
  const DefaultsRig r = defaults_rig(ProgramBuilder{}
                        .node(1, NodeKind{NodeType::Constant})
                        .node(2, NodeKind{NodeType::Output})
                        .output(2)
                        .cable({1, 0}, {2, 0})
                        .build());
  EXPECT_EQ(r.plan.port_carry, 0u);
  const ModularVoice v = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  EXPECT_TRUE(v.port_carry().narrow_values().empty());
  EXPECT_TRUE(v.port_carry().wide_values().empty());
}

}  // namespace
}  // namespace synth
