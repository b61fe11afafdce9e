/*
 * Steps binary64 voice graphs one sample at a time, without going through
 * ModularVoice::render_block. A compiled program becomes a Rig, which holds the graph state a step
 * works on. Each step gets a fresh view of that state, and the tests then read the returned
 * sample, the carrier's signals, the node states and the flags the step has changed. The cases
 * cover unit delay and sample-and-hold state, pitch and expression delivery, the tuning offset,
 * delayed cables, the transport counter and the invariants that stop the process. The last tests
 * run random and fixed graphs for thousands of samples and check that stepping allocates nothing
 * and, for the random ones, that the output stays finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "modular/program_helpers.hpp"
#include "modular/runtime/wide_programs.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/wide_epoch.hpp"
#include "synth_test/sample_rate.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using synth_test::kRateF;

using modular_test::binary64;

using modular_test::f64;

// A binary64 voice's graph state, as a voice holds it.
struct Rig {
  CompiledPatch program;
  VoiceStoragePlan plan;
  std::vector<NodeRuntime> nodes;
  Binary64Carrier carrier;
  PerformanceSignals signals{kRateF};
  fx::OnePoleSmoother offset = fx::OnePoleSmoother::make(0.0, 5.0, kRateF);
  bool offset_active = false;
  double offset_target = 0.0;
  bool gate = true;
  float velocity = 0.5f;
  VoiceTransport transport{};
  bool tempo = false;

  // The view is rebuilt for every step, so a test can change gate or tempo between steps and have
  // it take effect. What a step changes, such as offset_active or transport.frames, is still in
  // the rig afterwards. Passing false binds a null carrier, which only the death test wants.
  WideGraphVoice view(bool with_carrier = true) {
    return {program, with_carrier ? &carrier : nullptr, nodes, signals, offset, offset_active, offset_target,
            gate,    velocity, transport, tempo, kRateF, std::uint8_t{0}};
  }
  template <bool Timed, bool Checked = false>
  StereoSample step() {
    WideGraphVoice v = view();
    const WideStepResult r = WideEpoch<Timed, Checked>::step(v);
    // A failed step is recorded as a test failure and answered with a default sample, so the
    // caller's comparisons can still run.
    EXPECT_TRUE(r);
    return r ? *r : StereoSample{};
  }
  // A compiled transport means the program has delayed cables or a delayed gate, and those are
  // read by the timed form.
  StereoSample step_auto() { return program.transport ? step<true>() : step<false>(); }

  // Finds a node by its identity, so the tests need not know the order in which the program was
  // compiled. An id that is not in the program gives node_count(), which is no valid index, so
  // callers must pass ids they have built.
  std::size_t index(NodeId id) const {
    for (std::size_t i = 0; i < program.node_count(); ++i) {
      if (program.nodes[i].identity == id) return i;
    }
    return program.node_count();
  }
  // A node's outputs lie next to each other in the carrier's flat signal array, starting at
  // output_offset; output 4 of a node is that offset plus 4.
  double signal(NodeId id, std::uint32_t output = 0) const {
    return carrier.signals[program.nodes[index(id)].output_offset + output];
  }
};

Rig make_rig(CompiledPatch program) {
  Rig rig;
  // The order matters: the plan is built from the program, the node runtimes from plan and
  // program, and the carrier from the program and the plan's wide and timing parts. The program
  // must be a binary64 one, since the carrier refuses others.
  rig.program = std::move(program);
  auto plan = VoiceStoragePlan::build(rig.program, kRateF);
  EXPECT_TRUE(plan);
  rig.plan = std::move(*plan);
  rig.nodes = prepared_resources::build_node_runtimes(rig.plan, rig.program, 0, 1, kRateF, PreparedResources{},
                                                      base::CpuFeatures{});
  rig.carrier = Binary64Carrier::create(rig.program, kRateF, *rig.plan.wide, rig.plan.timing);
  rig.signals.set_wide(true);
  return rig;
}

using modular_test::held_program;

TEST(WideEpoch, BinaryWideNodesTakeTheWideValueStates) {
  Rig rig = make_rig(held_program(1.0, 1.0));
  const WideValueState* held = rig.nodes[rig.index(2)].state.get<WideValueState>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->sub_kind, wide_value::kUnitDelay);
  EXPECT_EQ(rig.nodes[rig.index(2)].state.tag(), 30u);
  EXPECT_EQ(wide_value::node_type_of(wide_value::kSampleHold), NodeType::SampleHold);
  EXPECT_EQ(wide_value::sub_kind_of(NodeType::UnitDelay), wide_value::kUnitDelay);
  // Only kinds with a wide value state have a sub-kind; for the mixer the result is empty.
  EXPECT_FALSE(wide_value::sub_kind_of(NodeType::Mixer));

}

TEST(WideEpoch, UnitDelayHoldsItsSanitisedInput) {
  struct Case {
    double value, gain, held;
  };
  // The held value is the constant times the gain after sanitising: 1e6 * 2 = 2e6 is clamped to
  // 1e6, the NaN product and the infinite 0.25 * inf both become 0, and -0.5 * 3 = -1.5 passes
  // unchanged.
  const Case cases[] = {{1e6, 2.0, 1e6}, {1e6, std::numeric_limits<double>::quiet_NaN(), 0.0},
                        {0.25, std::numeric_limits<double>::infinity(), 0.0}, {-0.5, 3.0, -1.5}};
  for (const Case& c : cases) {
    Rig rig = make_rig(held_program(c.value, c.gain));
    EXPECT_EQ(rig.step<false>().left, 0.0f) << "the first sample hears the initial value";
    // After the first step the new input is already stored although the output was still 0, so the
    // second step is the first to play it.
    EXPECT_EQ(rig.nodes[rig.index(2)].state.get<WideValueState>()->held, c.held);
    const StereoSample out = rig.step<false>();
    EXPECT_EQ(out.left, static_cast<float>(c.held));
    EXPECT_EQ(out.right, static_cast<float>(c.held)) << "the output's right input defaults to its left";
  }
}

TEST(WideEpoch, SelfFeedingUnitDelayGivesTheLastSamplesInput) {
  // constant 1 + unit delay -> mixer -> unit delay: a counter.
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Constant})
      .node(2, NodeKind{NodeType::Mixer})
      .node(3, NodeKind{NodeType::UnitDelay})
      .node(4, NodeKind{NodeType::Output});
  b.parameter({1, parameter_id(C::Value)}, 1.0);
  b.cable({1, 0}, {2, 0}).cable({3, 0}, {2, 1}).cable({2, 0}, {3, 0}).cable({2, 0}, {4, 0});
  b.output(4);
  Rig rig = make_rig(b.build());
  // In step k the delay gives k, the mixer makes 1 + k, and that sum goes both to the output and
  // into the delay. Step 0 gives 0 and 1, step 1 gives 1 and 2. This holds only if the delay's old
  // value is read before the mixer runs and its input is taken afterwards.
  for (int k = 0; k < 50; ++k) {
    const StereoSample out = rig.step<false>();
    EXPECT_EQ(rig.signal(3), static_cast<double>(k));
    EXPECT_EQ(out.left, static_cast<float>(k + 1));
  }
}

using modular_test::performance_program;

TEST(WideEpoch, VoiceFrameComesFromThePitchDelivery) {
  Rig rig = make_rig(performance_program(0));
  // Key 81 is tuned to 880 Hz with a bend of half a semitone, so the frequency output should be
  // 880 * 2^(0.5/12), about 905.8 Hz.
  ModularVoice::apply_master_tuning(rig.carrier.pitch, 81, 880.0, 0.5, false);
  rig.step<false>();
  EXPECT_EQ(rig.signal(1, 0), 880.0 * std::exp2(0.5 / 12.0));
  EXPECT_EQ(rig.signal(1, 1), 81.5) << "note pitch = key + bend";
  // Outputs 2 and 3 repeat the rig's gate and velocity: 1 for a held gate and the rig's default
  // velocity of 0.5.
  EXPECT_EQ(rig.signal(1, 2), 1.0);
  EXPECT_EQ(rig.signal(1, 3), 0.5);
  rig.gate = false;
  rig.step<false>();
  EXPECT_EQ(rig.signal(1, 2), 0.0);
}

TEST(WideEpoch, WithoutPerNoteExpressionSignal1FollowsTheGlobalLayer) {
  Rig rig = make_rig(performance_program(4));
  // Layer 1 holds a value from an earlier note; no note has per-note expression.
  rig.signals.set_note({0.0f, 0.75f, 0.0f, 0.0f});
  // The two layers get different values, 0.75 and 0.25, so the result shows which one was read.
  // The loop is long because the signal is smoothed towards its target.
  rig.signals.set_global({0.0f, 0.25f, 0.0f, 0.0f});
  ASSERT_FALSE(rig.signals.per_note());
  float out = 0.0f;
  for (int i = 0; i < 48000; ++i) out = rig.step<false>().left;
  EXPECT_NEAR(out, 0.25f, 1e-6f);
  EXPECT_EQ(rig.signal(1, 4), rig.signals.layer(0, 1).current);
}

TEST(WideEpoch, TuningOffsetSwitchesOffAtRest) {
  // A settled zero offset with a zero target: off after one step.
  Rig rig = make_rig(performance_program(0));
  // The rig starts with the smoother at 0 and offset_target at 0, so raising the flag alone gives
  // the settled case.
  rig.offset_active = true;
  rig.step<false>();
  EXPECT_FALSE(rig.offset_active);

  // +1 semitone set back to 0 glides until it is within 1e-30 of zero,
  // then takes 0 and switches off instead of stepping subnormals forever.
  rig.offset = fx::OnePoleSmoother::make(1.0, 5.0, kRateF);
  rig.offset_active = true;
  rig.offset.set_target(0.0);
  int steps = 0;
  // The cap keeps the test from hanging if the offset never comes to rest; the check below then
  // demands that it does so in fewer than 20000 steps.
  while (rig.offset_active && steps < 1000000) {
    rig.step<false>();
    ++steps;
  }
  EXPECT_FALSE(rig.offset_active);
  EXPECT_EQ(rig.offset.value(), 0.0);
  EXPECT_LT(steps, 20000);
  // With the offset exactly 0 the frequency is exactly 440 again, with no remainder of the glide.
  EXPECT_EQ(rig.signal(1, 0), 440.0);

  // Off the standard key table the offset keeps running.
  rig.program.standard_key_table = false;
  rig.offset_active = true;
  rig.step<false>();
  EXPECT_TRUE(rig.offset_active);
  // So does an offset whose target is not zero.
  rig.program.standard_key_table = true;
  // Only the rig's target changes here while the smoother still rests at 0, so a smoother value of
  // zero is not enough to switch the offset off.
  rig.offset_target = 0.5;
  rig.step<false>();
  EXPECT_TRUE(rig.offset_active);
}

TEST(WideEpoch, TimedFormReadsDelaysAndRecordsTheGate) {
  // constant -> (delay 3) mixer -> output; the mixer's envelope-free gate
  // history is bound by a delayed gate on an envelope.
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Constant})
      .node(2, NodeKind{NodeType::Mixer})
      .node(3, NodeKind{NodeType::Envelope})
      .node(4, NodeKind{NodeType::Output});
  b.parameter({1, parameter_id(C::Value)}, 0.75);
  b.cable({1, 0}, {2, 0}, f64(1.0), f64(0.0), 3).cable({2, 0}, {4, 0});
  // The delayed gate is what gives the binding its kind 1 and a lane for the gate in the history,
  // beside the lane for the delayed cable.
  b.delayed_gate({3, 0}, 1);
  b.output(4);
  Rig rig = make_rig(b.build());
  ASSERT_TRUE(rig.program.transport);
  const TransportBinding binding = *rig.program.transport;
  ASSERT_EQ(binding.kind, 1);
  for (int k = 0; k < 6; ++k) {
    rig.gate = k % 2 == 0;
    // The index is read before the step, because the step writes the gate at the current index and
    // then moves the index on.
    const std::uint32_t index = rig.carrier.history->write_index;
    const StereoSample out = rig.step<true>();
    // The ring starts out zeroed, so a delay of 3 gives 0 for samples 0 to 2 and the constant 0.75
    // from sample 3 on.
    EXPECT_EQ(out.left, k < 3 ? 0.0f : 0.75f) << k;
    EXPECT_EQ(rig.carrier.history->values[binding.gate_slot + index], rig.gate ? 1.0 : 0.0);
    // The mask is the capacity less one, so the index wraps by masking: with a capacity of 4,
    // index 3 is followed by 0.
    EXPECT_EQ(rig.carrier.history->write_index, (index + 1) & rig.carrier.history->mask);
  }
}

TEST(WideEpoch, TransportAdvancesOnlyWithATempoNodeWhileRunning) {
  Rig rig = make_rig(performance_program(0));
  rig.step<false>();
  EXPECT_EQ(rig.transport.frames, 0u);
  rig.tempo = true;
  rig.step<false>();
  rig.step<false>();
  EXPECT_EQ(rig.transport.frames, 2u);
  rig.transport.running = 0;
  rig.step<false>();
  EXPECT_EQ(rig.transport.frames, 2u);

  VoiceTransport full{};
  // All bits set is the largest count, 2^128 - 1. One more frame must not wrap the position to
  // zero: the elapsed frames move into the anchor and the count starts again at 1. As a double
  // 2^128 - 1 rounds to 2^128, hence the 0x1p128 in the expected anchor.
  full.frames = ~static_cast<unsigned __int128>(0);
  voice_transport::advance_frame(full);
  EXPECT_EQ(full.frames, 1u);
  EXPECT_EQ(full.anchor, 120.0 * 0x1p128 / (60.0 * 48000.0));
}

// Drops the result, since the death tests care only about where the step stops, and lets them
// leave out the carrier.
template <bool Timed, bool Checked>
void step_view(Rig& rig, bool with_carrier) {
  WideGraphVoice v = rig.view(with_carrier);
  (void)WideEpoch<Timed, Checked>::step(v);
}

// Answers only whether the step succeeded, for either Checked form, and leaves the assertion to
// the caller.
template <bool Timed, bool Checked>
bool steps(Rig& rig) {
  WideGraphVoice v = rig.view();
  return WideEpoch<Timed, Checked>::step(v).has_value();
}

TEST(WideEpochDeathTest, ConstructionInvariants) {
  Rig rig = make_rig(performance_program(0));
  EXPECT_DEATH((step_view<false, false>(rig, false)),
      "internal error: entered unreachable code: construction bound wide graph");
  EXPECT_DEATH((step_view<true, true>(rig, true)),
      "internal error: entered unreachable code: wide transport");
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output});
  b.cable({1, 0}, {2, 0}, f64(1.0), f64(0.0), 1).output(2);
  Rig delayed = make_rig(b.build());
  // The carrier was built with the timing plan of the delayed cable, and the program then loses
  // its transport. The two no longer agree, so the timed step has to stop.
  delayed.program.transport.reset();
  EXPECT_DEATH((step_view<true, false>(delayed, true)),
      "internal error: entered unreachable code: compiled wide timing");
}

TEST(WideSampleHold, SamplesOnTheRisingCrossing) {
  WideValueState s = wide_value::construct(NodeType::SampleHold);
  std::array<double, 1> out{};
  const std::array<std::array<double, 2>, 6> frames{
      {{1.5, 0.5}, {2.5, 0.7}, {3.5, 1.0}, {4.5, 0.49}, {5.5, 0.5}, {6.5, 0.0}}};
  // Each frame is a value and a trigger with the threshold at 0.5. The first frame fires and takes
  // 1.5; 0.7 and 1.0 stay above the threshold, so nothing new is taken. Falling to 0.49 allows the
  // next crossing, 0.5 then takes 5.5, and the last frame keeps it.
  const double expected[] = {1.5, 1.5, 1.5, 1.5, 5.5, 5.5};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    wide_value::process(s, frames[i], out);
    EXPECT_EQ(out[0], expected[i]) << i;
  }
  wide_value::reset(s);
  EXPECT_EQ(s.held, 0.0);
  EXPECT_EQ(s.armed, 0);
}

TEST(WideValueDeathTest, OtherKindsAndMismatchedTwinsStop) {
  EXPECT_DEATH(wide_value::construct(NodeType::Mixer), "compiled wide value family");
  WideValueState live = wide_value::construct(NodeType::SampleHold);
  const WideValueState twin = wide_value::construct(NodeType::UnitDelay);
  // A checkpoint may only be copied into a state of the same sub-kind, and here a unit delay meets
  // a sample-and-hold.
  EXPECT_DEATH(wide_value::copy_from_checkpoint(live, twin),
               "internal error: entered unreachable code: checkpoint wide value family");
}

// Random graphs of the kinds built so far, with random cables, delays and
// gains, and non-finite control writes.
CompiledPatch random_program(std::mt19937& rng, bool delays) {
  const NodeType kinds[] = {NodeType::Constant, NodeType::Mixer,    NodeType::Vca,        NodeType::Math,
                            NodeType::Noise,    NodeType::SampleHold, NodeType::UnitDelay, NodeType::Envelope,
                            NodeType::ContourEnvelope, NodeType::Performance};
  const double gains[] = {1.0, -1.0, 0.5, 1e6, -1e9, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e-300};
  std::uniform_int_distribution<int> pick_kind(0, std::size(kinds) - 1);
  std::uniform_int_distribution<int> pick_gain(0, std::size(gains) - 1);
  const int n = std::uniform_int_distribution<int>(2, 9)(rng);
  ProgramBuilder b(binary64());
  std::vector<NodeType> types;
  for (int i = 0; i < n; ++i) {
    const NodeType t = kinds[pick_kind(rng)];
    NodeKind kind{t};
    if (t == NodeType::Math) kind.mode = static_cast<std::uint8_t>(rng() % 7);
    // The | 1 keeps the last argument from ever being zero.
    b.node(static_cast<NodeId>(i + 1), kind, {}, static_cast<std::uint32_t>(rng() | 1));
    types.push_back(t);
  }
  const NodeId out = static_cast<NodeId>(n + 1);
  b.node(out, NodeKind{NodeType::Output}).output(out);
  types.push_back(NodeType::Output);
  auto outputs_of = [](NodeType t) { return t == NodeType::Performance ? 8 : 1; };
  auto inputs_of = [](NodeType t) {
    switch (t) {
      case NodeType::Mixer: return 4;
      case NodeType::Vca:
      case NodeType::Math:
      case NodeType::SampleHold:
      case NodeType::Output: return 2;
      case NodeType::UnitDelay:
      case NodeType::Envelope:
      case NodeType::ContourEnvelope: return 1;
      default: return 0;
    }
  };
  // Every unit delay has an input; feedback without a delay through a unit
  // delay only.
  for (int to = 0; to <= n; ++to) {
    const int ports = inputs_of(types[to]);
    for (int p = 0; p < ports; ++p) {
      if (types[to] != NodeType::UnitDelay && rng() % 3 == 0) continue;
      // Sources are drawn from the first n nodes, so the output node, which comes last, never
      // feeds anything.
      const int from = static_cast<int>(rng() % n);
      // A source at or after its target closes a possible loop. With to = 2 and from = 4, a mixer
      // source is dropped at delay 0 and kept at delay 2, while a unit delay source is always
      // kept.
      const bool backwards = from >= to && types[from] != NodeType::UnitDelay;
      const std::uint32_t delay = delays ? static_cast<std::uint32_t>(rng() % 4) : 0;
      if (backwards && delay == 0) continue;
      b.cable({static_cast<NodeId>(from + 1), static_cast<std::uint8_t>(rng() % outputs_of(types[from]))},
              {static_cast<NodeId>(to + 1), static_cast<std::uint8_t>(p)}, f64(gains[pick_gain(rng)]),
              f64(gains[pick_gain(rng)] * 1e-3), delay);
    }
  }
  return b.build();
}

TEST(WideEpoch, RandomProgramsStayFiniteAndAllocateNothing) {
  std::mt19937 rng(69);
  const double writes[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 0.3, -2.0, 1e30};
  for (int trial = 0; trial < 60; ++trial) {
    // Odd trials have delayed cables and even trials have none, so step_auto can meet both forms.
    Rig rig = make_rig(random_program(rng, trial % 2 == 1));
    ModularVoice::apply_master_tuning(rig.carrier.pitch, static_cast<std::uint8_t>(rng() % 128), 440.0, 0.0, false);
    // The counter starts after the rig is built, so only the stepping is measured.
    test_support::AllocationCounter counter;
    for (int i = 0; i < 2000; ++i) {
      if (i % 97 == 0) {
        NodeRuntime& node = rig.nodes[rng() % rig.nodes.size()];
        if (!node.controls.empty()) {
          const std::size_t c = rng() % node.controls.size();
          // Writes a target, often a non-finite one, straight into a random node's smoother and
          // marks that control as pending. Nodes without controls are passed over.
          node.smoothers.set_target(c, ParameterValue::binary64(writes[rng() % std::size(writes)]));
          node.pending.mark(c);
        }
      }
      if (i % 500 == 250) rig.gate = !rig.gate;
      const StereoSample out = rig.step_auto();
      ASSERT_TRUE(std::isfinite(out.left) && std::isfinite(out.right)) << "trial " << trial << " sample " << i;
    }
    EXPECT_EQ(counter.count(), 0u) << "trial " << trial;
  }
}

TEST(WideEpoch, AllFourFormsAllocateNothing) {
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Noise}, {}, 7)
      .node(2, NodeKind{NodeType::SampleHold})
      .node(3, NodeKind{NodeType::UnitDelay})
      .node(4, NodeKind{NodeType::Envelope})
      .node(5, NodeKind{NodeType::Output});
  // The cable with a delay of 2 gives this program the transport that the timed forms need.
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}, f64(4.0), f64(0.0), 2).cable({2, 0}, {3, 0});
  b.cable({3, 0}, {5, 0}).cable({4, 0}, {5, 1});
  b.output(5);
  Rig rig = make_rig(b.build());
  rig.offset_active = true;
  rig.offset.set_target(0.5);
  rig.tempo = true;
  test_support::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE((steps<true, false>(rig)));
    // Both forms advance the same rig in turn, so they work on each other's state.
    ASSERT_TRUE((steps<true, true>(rig)));
  }
  EXPECT_EQ(counter.count(), 0u);

  Rig untimed = make_rig(held_program(0.5, 1.0));
  // Building the second rig allocates, so the counter is reset only after it.
  counter.reset();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE((steps<false, false>(untimed)));
    ASSERT_TRUE((steps<false, true>(untimed)));
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
