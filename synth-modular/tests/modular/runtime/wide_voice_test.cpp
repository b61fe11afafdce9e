// The binary64 graph as a modular voice renders it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/numbers.hpp"
#include "modular/program_helpers.hpp"
#include "modular/runtime/voice_render.hpp"
#include "modular/runtime/wide_programs.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth_test/sample_rate.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using synth_test::kRateF;
using base::kNaN;
using base::kInf;

using modular_test::binary64;

using modular_test::f64;

using modular_test::index_of;

// Quality 0, 1 and 2 or more give 1, 2 and 4 sub-steps per frame, so a quality 1 program gets
// resources for twice the voice's rate. The storage plan must be built from that same internal
// rate, and before the program is moved into the shared pointer, because build still reads it.
ModularVoice make_voice(CompiledPatch program, float rate = kRateF) {
  const std::uint8_t subs = program.quality >= 2 ? 4 : program.quality == 1 ? 2 : 1;
  PreparedResources resources;
  resources.internal_rate = rate * static_cast<float>(subs);
  auto plan = VoiceStoragePlan::build(program, resources.internal_rate);
  EXPECT_TRUE(plan);
  return ModularVoice::create(std::make_shared<const CompiledPatch>(std::move(program)), rate, 0, 1, resources, *plan);
}

using modular_test::render;

using modular_test::held_program;

// The constant times the cable gain reaches the delay, which limits what it holds: 1e6 * 2.0 = 2e6
// is held as 1e6. A NaN or infinite gain ends as 0, not at the limit. A non-null wide carrier
// shows that the voice really runs the binary64 graph.
TEST(WideVoice, UnitDelayHoldsItsClampedInput) {
  struct Case {
    double value, gain, held;
  };
  for (const Case c : {Case{1e6, 2.0, 1e6}, Case{1e6, kNaN, 0.0}, Case{0.5, kInf, 0.0}}) {
    ModularVoice voice = make_voice(held_program(c.value, c.gain));
    ASSERT_NE(voice.wide_carrier(), nullptr);
    voice.note_on(69, 0.0f, 1.0f);
    // More than one frame is needed: a unit delay puts out the input of the previous run, so after
    // a single frame it would still show its initial 0.
    render(voice, 4);
    const ObservedValue held = voice.probe_signal(index_of(voice.program(), 2), 0);
    EXPECT_TRUE(held.binary64);
    EXPECT_EQ(held.value, c.held);
  }
}

using modular_test::performance_program;

// Output 4 of the performance node carries expression signal 1. The plain note_on brings no
// expression of its own, so per_note() stays false and the signal has to follow the global 0.25,
// not the 0.75 in the note's layer.
TEST(WideVoice, WithoutPerNoteExpressionSignal1FollowsLayerZero) {
  ModularVoice voice = make_voice(performance_program(4));
  voice.note_on(60, 0.0f, 0.8f);
  // An earlier note's layer holds 0.75; the global layer 0.25.
  voice.set_note_expression({0.0f, 0.75f, 0.0f, 0.0f});
  voice.set_global_expression({0.0f, 0.25f, 0.0f, 0.0f});
  ASSERT_FALSE(voice.performance().per_note());
  // The long block gives the signal time to arrive, which is why the check allows 1e-9 instead of
  // asking for equality.
  render(voice, 4800);
  EXPECT_NEAR(voice.probe_signal(0, 4).value, 0.25, 1e-9);
}

// Output 0 is the frequency and output 1 the note pitch. Only output 0 is cabled, yet both can be
// probed. Key 81 with 50 cents is pitch 81.5, and its frequency is the program's own table entry
// times 2^(0.5/12).
TEST(WideVoice, FrequencyAndNotePitchComeFromThePitchDelivery) {
  ModularVoice voice = make_voice(performance_program(0));
  voice.note_on(81, 50.0f, 1.0f);
  render(voice, 2);
  EXPECT_EQ(voice.probe_signal(0, 0).value, voice.program().key_frequencies[81] * std::exp2(0.5 / 12.0));
  EXPECT_EQ(voice.probe_signal(0, 1).value, 81.5);
  // A legato start moves the delivery without a new attack.
  voice.start_note(ModularNote{69, 0.0f, 0.5f, std::nullopt}, note_start_flags::kLegato);
  // Without a glide one frame is enough for both outputs to land exactly on the new key.
  render(voice, 1);
  EXPECT_EQ(voice.probe_signal(0, 0).value, voice.program().key_frequencies[69]);
  EXPECT_EQ(voice.probe_signal(0, 1).value, 69.0);
}

// Covers the first note, a legato glide and a reset in that order, since each step depends on the
// pitch state the one before has left.
TEST(WideVoice, MonoGlideAndItsResetWithTheVoice) {
  CompiledPatch program = performance_program(0);
  // The monophonic setup is added to the finished patch, but it must be there before make_voice,
  // which plans the storage from the program and then makes it const.
  program.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 12.0f, 12.0f}};
  ModularVoice voice = make_voice(std::move(program));
  ASSERT_TRUE(voice.wide_carrier()->pitch.has_glide());
  voice.note_on(69, 0.0f, 1.0f);
  render(voice, 1);
  // The first note has nothing to glide from, so it starts exactly at 440.
  EXPECT_EQ(voice.probe_signal(0, 0).value, 440.0);
  // The note is started with both flags, legato and glide on legato, to get a glide up the octave
  // from 440 to 880.
  voice.start_note(ModularNote{81, 0.0f, 1.0f, std::nullopt}, note_start_flags::kLegato | note_start_flags::kGlideLegato);
  // The block must end while the glide is still running. The checks only ask for a value strictly
  // between the two keys, so they do not depend on the exact curve.
  render(voice, 2400);
  const double halfway = voice.probe_signal(0, 0).value;
  EXPECT_GT(halfway, 440.0);
  EXPECT_LT(halfway, 880.0);
  // After a reset the next note is the first again: it does not glide.
  voice.reset();
  // Key 57 lies below both earlier keys, so any pitch left over from the glide would show up in
  // the exact comparison.
  voice.note_on(57, 0.0f, 1.0f);
  render(voice, 1);
  EXPECT_EQ(voice.probe_signal(0, 0).value, voice.program().key_frequencies[57]);
}

// The active flag is checked from both sides: switched on by hand with nothing to do, and left on
// by a real offset that returns to zero.
TEST(WideVoice, TuningOffsetSwitchesOffAtRest) {
  ModularVoice voice = make_voice(performance_program(0));
  voice.note_on(69, 0.0f, 1.0f);
  ASSERT_FALSE(voice.tuning_offset_active());
  // A settled zero offset with target 0 is switched off on the next step.
  voice.set_tuning_offset_active(true);
  render(voice, 1);
  EXPECT_FALSE(voice.tuning_offset_active());

  // +1 semitone, then back to 0: the smoother glides within 1e-30 of zero,
  // takes 0 and switches off.
  voice.set_tuning_offset(1.0);
  // The offset is smoothed, so the block has to be long enough for the frequency to come within
  // 1e-6 of 440 * 2^(1/12), about 466.16.
  render(voice, 4800);
  EXPECT_NEAR(voice.probe_signal(0, 0).value, 440.0 * std::exp2(1.0 / 12.0), 1e-6);
  voice.set_tuning_offset(0.0);
  int frames = 0;
  // Frames are rendered one at a time until the flag drops. The limit of 100000 turns a smoother
  // that never comes to rest into a failed check instead of an endless loop.
  while (voice.tuning_offset_active() && frames < 100000) {
    render(voice, 1);
    ++frames;
  }
  EXPECT_FALSE(voice.tuning_offset_active());
  EXPECT_LT(frames, 100000);
  // Exact zero matters here: a tiny remainder would keep the smoother from resting, while a true 0
  // gives back exactly 440.
  EXPECT_EQ(voice.tuning_smoother().value(), 0.0);
  EXPECT_EQ(voice.probe_signal(0, 0).value, 440.0);
}

// The mixer adds 1 to the delay's last value, so after k runs it puts out k and the delay shows k
// - 1. Ten frames make 10, 20 and 40 runs at quality 0, 1 and 2, which gives 9, 19 and 39.
TEST(WideVoice, QualityRunsTheGraphPerSubStep) {
  // A self-feeding unit delay counts graph runs.
  for (const std::uint8_t quality : {0, 1, 2}) {
    ProgramBuilder b(binary64());
    b.node(1, NodeKind{NodeType::Constant})
        .node(2, NodeKind{NodeType::Mixer})
        .node(3, NodeKind{NodeType::UnitDelay})
        .node(4, NodeKind{NodeType::Output});
    b.parameter({1, parameter_id(C::Value)}, 1.0);
    // The loop from node 3 to node 2 and back is allowed because the unit delay breaks it: the
    // mixer reads the value of the previous run.
    b.cable({1, 0}, {2, 0}).cable({3, 0}, {2, 1}).cable({2, 0}, {3, 0}).cable({2, 0}, {4, 0});
    b.output(4).quality(quality);
    ModularVoice voice = make_voice(b.build());
    voice.note_on(69, 0.0f, 1.0f);
    render(voice, 10);
    EXPECT_EQ(voice.probe_signal(index_of(voice.program(), 3), 0).value, 10.0 * (1 << quality) - 1.0);
  }
}

// constant -> mixer (gain 0.5) -> output, in either precision.
CompiledPatch mixed_constant_program(PatchPrecision precision) {
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Mixer}).node(3, NodeKind{NodeType::Output});
  // 0.25 * 0.5 = 0.125 is exact in both precisions, so the two graphs can be compared for equality
  // without rounding differences.
  b.parameter({1, parameter_id(C::Value)}, 0.25);
  b.parameter({2, parameter_id(C::Gain1)}, 0.5);
  b.cable({1, 0}, {2, 0}).cable({2, 0}, {3, 0});
  b.output(3);
  return b.build();
}

// The same notes and block size go to both voices, and the carrier checks make sure that one is
// narrow and the other wide, since two voices of the same kind would agree trivially.
TEST(WideVoice, RendersTheSameBlockAsTheBinary32Graph) {
  ModularVoice narrow = make_voice(mixed_constant_program({}));
  ModularVoice wide = make_voice(mixed_constant_program(binary64()));
  ASSERT_EQ(narrow.wide_carrier(), nullptr);
  ASSERT_NE(wide.wide_carrier(), nullptr);
  std::vector<float> a(512), b(512), c(512), d(512);
  narrow.note_on(64, 0.0f, 0.7f);
  wide.note_on(64, 0.0f, 0.7f);
  narrow.render_block(a, b);
  wide.render_block(c, d);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
  // Guards against two silent blocks passing as equal.
  EXPECT_NE(c[511], 0.0f);
}

// Two wide topologies (poly, mono with a glide) x two timings.
CompiledPatch reliability_program(bool mono, bool timed, std::uint8_t quality) {
  // Noise is sampled and held, delayed and shaped by the envelope in the VCA. The timed variant
  // adds a cable delay of 2 and a delayed gate for the envelope, and with them the voice's carrier
  // has a history. The mono variant adds a glide law after the build.
  ProgramBuilder b(binary64());
  b.node(1, NodeKind{NodeType::Noise}, {}, 11)
      .node(2, NodeKind{NodeType::SampleHold})
      .node(3, NodeKind{NodeType::UnitDelay})
      .node(4, NodeKind{NodeType::Envelope})
      .node(5, NodeKind{NodeType::Vca})
      .node(6, NodeKind{NodeType::Performance})
      .node(7, NodeKind{NodeType::Output});
  // The frequency is scaled by 1e-3 before it reaches the second input of the sample and hold, so
  // 440 arrives as 0.44.
  b.cable({1, 0}, {2, 0}).cable({6, 0}, {2, 1}, f64(1e-3), f64(0.0), timed ? 2 : 0).cable({2, 0}, {3, 0});
  b.cable({3, 0}, {5, 0}).cable({4, 0}, {5, 1}).cable({5, 0}, {7, 0});
  if (timed) b.delayed_gate({4, 0}, 1);
  b.output(7).quality(quality);
  CompiledPatch program = b.build();
  if (mono) program.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 40.0f, 20.0f}};
  return program;
}

// Runs 10000 blocks of 16 frames for each of the four variants. Events fall on fixed places in a
// cycle of 50 blocks, so each kind comes up 200 times per variant.
TEST(WideVoice, BlocksAllocateNothingBetweenEvents) {
  const GlideLaw laws[] = {GlideLaw{}, GlideLaw{GlideKind::Exponential, 30.0f, 60.0f},
                           GlideLaw{GlideKind::Linear, -5.0f, 1.0f}, GlideLaw{GlideKind::Linear, 12.0f, 24.0f}};
  for (const bool mono : {false, true}) {
    for (const bool timed : {false, true}) {
      ModularVoice voice = make_voice(reliability_program(mono, timed, 1));
      ASSERT_EQ(voice.wide_carrier()->pitch.has_glide(), mono);
      ASSERT_EQ(voice.wide_carrier()->history.has_value(), timed);
      std::vector<float> left(16), right(16);
      const std::size_t envelope = index_of(voice.program(), 4);
      // The counter starts after the voice, the buffers and the envelope index exist, so their
      // allocations are not counted. It does span the event calls as well as the rendering, so
      // those must not allocate either.
      test_support::AllocationCounter counter;
      for (int block = 0; block < 10000; ++block) {
        switch (block % 50) {
          case 0: voice.note_on(static_cast<std::uint8_t>(40 + block % 40), 25.0f, 0.9f); break;
          case 7: voice.start_note(ModularNote{72, -300.0f, 0.4f, std::nullopt},
                                   note_start_flags::kLegato | note_start_flags::kGlideLegato);
            break;
          case 13: voice.write_control(envelope, 1, ParameterValue::binary64(20.0 + block % 7)); break;
          // One law per cycle of 50 blocks, so the four laws take turns. The call is also made on
          // the poly voice, which has no glide.
          case 17: voice.set_glide_law(laws[(block / 50) % 4]); break;
          case 23: voice.release(); break;
          case 31: voice.note_on_identified(ModularNote{50, 0.0f, 0.6f, PerformanceSignals::Values{0.5f, 0.2f, 0.1f, 0.0f}});
            break;
          case 37: voice.choke(); break;
          case 43: voice.reset(); break;
          default: break;
        }
        voice.render_block(left, right);
      }
      EXPECT_EQ(counter.count(), 0u) << "mono " << mono << " timed " << timed;
    }
  }
}

// Random wide graphs of the kinds built so far.
CompiledPatch random_program(std::mt19937& rng) {
  // Builds 2 to 9 random nodes plus an output node. Which cables are kept is decided by node
  // order, so the graph stays computable whatever the random draws are.
  const NodeType kinds[] = {NodeType::Constant, NodeType::Mixer,      NodeType::Vca,       NodeType::Math,
                            NodeType::Noise,    NodeType::SampleHold, NodeType::UnitDelay, NodeType::Envelope,
                            NodeType::ContourEnvelope, NodeType::Performance};
  // Besides ordinary gains the list has infinities, NaN, huge and tiny values, so cables also
  // carry extreme numbers into the nodes.
  const double gains[] = {1.0, -1.0, 0.5, 1e6, -1e9, kInf, -kInf, kNaN, 1e-300};
  const int n = std::uniform_int_distribution<int>(2, 9)(rng);
  ProgramBuilder b(binary64());
  std::vector<NodeType> types;
  for (int i = 0; i < n; ++i) {
    const NodeType t = kinds[rng() % std::size(kinds)];
    NodeKind kind{t};
    if (t == NodeType::Math) kind.mode = static_cast<std::uint8_t>(rng() % 7);
    b.node(static_cast<NodeId>(i + 1), kind, {}, static_cast<std::uint32_t>(rng() | 1));
    types.push_back(t);
  }
  const NodeId out = static_cast<NodeId>(n + 1);
  b.node(out, NodeKind{NodeType::Output}).output(out).quality(static_cast<std::uint8_t>(rng() % 3));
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
  const bool delays = rng() % 2 == 0;
  for (int to = 0; to <= n; ++to) {
    for (int p = 0; p < inputs_of(types[to]); ++p) {
      // Cables are left out at random, except at a unit delay's input, which is dropped only by
      // the order check below.
      if (types[to] != NodeType::UnitDelay && rng() % 3 == 0) continue;
      const int from = static_cast<int>(rng() % n);
      const std::uint32_t delay = delays ? static_cast<std::uint32_t>(rng() % 4) : 0;
      // A cable from the same or a later node needs a unit delay as its source or a delay of its
      // own. Otherwise it could close a loop within one run. From index 3 to index 1 with delay 0,
      // for example, it is kept only if node 3 is a unit delay.
      if (from >= to && types[from] != NodeType::UnitDelay && delay == 0) continue;
      b.cable({static_cast<NodeId>(from + 1), static_cast<std::uint8_t>(rng() % outputs_of(types[from]))},
              {static_cast<NodeId>(to + 1), static_cast<std::uint8_t>(p)}, f64(gains[rng() % std::size(gains)]),
              f64(gains[rng() % std::size(gains)] * 1e-3), delay);
    }
  }
  CompiledPatch program = b.build();
  if (rng() % 3 == 0) program.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 24.0f, 36.0f}};
  return program;
}

// Sends NaN, infinities and out-of-range numbers through cables, controls and expression, and asks
// only that each rendered sample is finite. The message names trial and block so that a failure
// can be found again.
TEST(WideVoice, RandomProgramsRenderFiniteOutput) {
  std::mt19937 rng(1969);
  const double writes[] = {kNaN, kInf, -kInf, 0.3, -2.0, 1e30, 5.0};
  for (int trial = 0; trial < 40; ++trial) {
    ModularVoice voice = make_voice(random_program(rng));
    voice.set_global_expression({static_cast<float>(kNaN), 0.5f, static_cast<float>(kInf), -1.0f});
    std::vector<float> left(32), right(32);
    for (int block = 0; block < 60; ++block) {
      if (block % 20 == 0) voice.note_on(static_cast<std::uint8_t>(rng() % 128), 0.0f, 0.8f);
      if (block % 20 == 15) voice.release();
      const NodeRuntime& node = voice.nodes()[rng() % voice.nodes().size()];
      // Nodes without controls are passed over, since the modulo below would otherwise divide by
      // zero.
      if (!node.controls.empty()) {
        const std::size_t node_index = static_cast<std::size_t>(&node - voice.nodes().data());
        voice.write_control(node_index, rng() % node.controls.size(),
                            ParameterValue::binary64(writes[rng() % std::size(writes)]));
      }
      // Clearing keeps samples of the previous block out of the check.
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      voice.render_block(left, right);
      for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << "trial " << trial << " block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace synth
