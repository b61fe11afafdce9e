// Source, clock and function nodes inside a whole voice: the musical
// clock's transport counts sub-steps while it runs and probes of a clock
// without quadrature outputs read its phase; note starts restart the LFO
// and the function generator; a binary64 oscillator keeps its pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modular/program_helpers.hpp"
#include "modular/runtime/voice_render.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {
namespace {

using modular_test::binary64;

// Keeps the program, plan and resources of one small patch together, so that a voice can be
// created from them. The clock field is the position of node 1 in the program, whatever kind that
// node has.
struct ClockVoice {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;
  std::size_t clock = 0;
};

// `kind` (1) -> output (2).
ClockVoice node_voice(NodeKind kind, NodeLaws laws = {}, std::uint8_t quality = 0, PatchPrecision precision = {}) {
  ProgramBuilder b(precision);
  b.node(1, kind, laws)
      .node(2, NodeKind{NodeType::Output})
      .output(2)
      .quality(quality);
  b.cable({1, 0}, {2, 0});
  ClockVoice v;
  // The plan is built for the internal rate, so the rate has to be set first: 48000, 96000 or
  // 192000 for quality 0, 1 or 2.
  v.resources.internal_rate = 48000.0f * static_cast<float>(quality >= 2 ? 4 : quality == 1 ? 2 : 1);
  CompiledPatch program = b.build();
  auto plan = VoiceStoragePlan::build(program, v.resources.internal_rate);
  EXPECT_TRUE(plan);
  v.plan = std::move(*plan);
  // Probes and control writes take a position, not an identity, so the position of node 1 is
  // looked up instead of assumed.
  for (std::size_t i = 0; i < program.node_count(); ++i) {
    if (program.nodes[i].identity == 1) v.clock = i;
  }
  // The program is moved last, because both the plan and the lookup still read it.
  v.program = std::make_shared<const CompiledPatch>(std::move(program));
  return v;
}

// musical clock (1) -> output (2), or a constant in its place.
ClockVoice clock_voice(std::uint8_t quality, bool with_clock, std::uint8_t quadrature = 1) {
  NodeLaws laws;
  laws.musical_clock_quadrature = quadrature;
  // The constant keeps the patch the same shape, so the presence of the clock is the difference
  // under test.
  return node_voice(NodeKind{with_clock ? NodeType::MusicalClock : NodeType::Constant}, laws, quality);
}

using modular_test::render;

TEST(ClockVoice, TransportStepsOncePerSubStepWhileRunning) {
  for (const std::uint8_t quality : {0, 1, 2}) {
    const ClockVoice c = clock_voice(quality, true);
    ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
    v.note_on(60, 0.0f, 1.0f);
    render(v, 100);
    // The sub-steps per frame are 1 << quality, so 100 frames count 100, 200 and 400.
    EXPECT_EQ(v.transport().frames, 100u * (1u << quality)) << int(quality);
    // Clearing the flag holds the count where it is while the voice goes on rendering.
    v.transport().running = 0;
    render(v, 100);
    EXPECT_EQ(v.transport().frames, 100u * (1u << quality)) << int(quality);
  }
  // Without a musical clock the transport never moves.
  const ClockVoice none = clock_voice(2, false);
  ModularVoice v = ModularVoice::create(none.program, 48000.0f, 0, 1, none.resources, none.plan);
  v.note_on(60, 0.0f, 1.0f);
  render(v, 100);
  EXPECT_EQ(v.transport().frames, 0u);
}

TEST(ClockVoice, ProbesOfAClockWithoutQuadratureReadItsPhase) {
  for (const std::uint8_t quadrature : {0, 1}) {
    const ClockVoice c = clock_voice(0, true, quadrature);
    ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
    v.note_on(60, 0.0f, 1.0f);
    // The first frame sees count 0, so it takes 6001 frames for the last one to see 6000. A phase
    // of 0.25 there means 24000 frames to the beat.
    render(v, 6001);
    // The last frame ran at frame count 6000: a quarter of a beat.
    const double phase = v.probe_signal(c.clock, 0).value;
    EXPECT_EQ(phase, 0.25);
    // The expected values go through binary32 and back because the comparison is exact. The cosine
    // is computed instead of written as 0, since M_PI is rounded and the result is a tiny non-zero
    // number.
    EXPECT_EQ(v.probe_signal(c.clock, 2).value, static_cast<double>(static_cast<float>(std::sin(2 * M_PI * 0.25))));
    EXPECT_EQ(v.probe_signal(c.clock, 3).value, static_cast<double>(static_cast<float>(std::cos(2 * M_PI * 0.25))));
    EXPECT_EQ(v.probe_signal(c.clock, 4).value, 2.0);
  }
}

TEST(SourceVoice, LfoRestartsOnEachNote) {
  for (const AccuracyLaw law : {AccuracyLaw::LegacyF32, AccuracyLaw::Accurate}) {
    NodeLaws laws;
    laws.lfo_phase = law;
    const ClockVoice c = node_voice(NodeKind{NodeType::Lfo}, laws);
    ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
    // Controls are addressed by slot. Slot 2 is the value that output 0 must show on the first
    // frame of a note.
    v.write_control(c.clock, 0, ParameterValue::binary32(2.7f));
    v.write_control(c.clock, 2, ParameterValue::binary32(0.4f));
    v.write_control(c.clock, 3, ParameterValue::binary32(1.0f));
    for (int note = 0; note < 2; ++note) {
      v.note_on(60, 0.0f, 1.0f);
      render(v, 1);
      // The expected value is 0.4f widened, which is not the double 0.4.
      EXPECT_EQ(v.probe_signal(c.clock, 0).value, static_cast<double>(0.4f)) << note;
      render(v, 62400);  // 1.3 s
      // The output has to have left 0.4 by now, or the check in the second pass would hold without
      // a restart.
      EXPECT_NE(v.probe_signal(c.clock, 0).value, static_cast<double>(0.4f));
    }
  }
}

TEST(SourceVoice, FunctionGeneratorStartsWithEveryNote) {
  const ClockVoice c = node_voice(NodeKind{NodeType::FunctionGenerator, 0, 0, 2});
  ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
  v.write_control(c.clock, 11, ParameterValue::binary32(1.0f));
  // The first pass ends with the output at 2, so reading 1 at the start of the second pass shows
  // that the note restarted the generator.
  for (int note = 0; note < 2; ++note) {
    v.note_on(60, 0.0f, 1.0f);
    render(v, 1);
    EXPECT_EQ(v.probe_signal(c.clock, 3).value, 1.0) << note;
    // 4800 frames are exactly 100 ms at 48000. Together with the frame already rendered that makes
    // 4801, just over the segment's end.
    render(v, 4800);  // past the first 100 ms segment
    EXPECT_EQ(v.probe_signal(c.clock, 3).value, 2.0) << note;
  }
}

TEST(SourceVoice, Binary64OscillatorKeepsItsPitch) {
  for (const std::uint8_t variant : {2, 3}) {
    NodeLaws laws;
    laws.oscillator_variant = variant;
    const ClockVoice c = node_voice(NodeKind{NodeType::Oscillator, 1}, laws, 0, binary64());
    ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
    ASSERT_NE(v.wide_carrier(), nullptr);
    v.note_on(69, 0.0f, 1.0f);
    // One second of samples at quality 0, where a frame is a single sub-step and a probe after
    // each frame therefore misses nothing.
    std::vector<double> x(48000);
    for (double& value : x) {
      // A probe shows the latest value alone, so the voice is rendered frame by frame to collect
      // them.
      render(v, 1);
      value = v.probe_signal(c.clock, 0).value;
    }
    // Upward crossings of 0 of the saw's ramp, placed by interpolation.
    double first = -1.0;
    // A negative value marks that no crossing has been found yet. Real crossing times are
    // positive, so the two cannot be confused.
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      // The saw's drop goes from positive to negative and does not match, which leaves one
      // crossing per cycle.
      if (x[i] < 0.0 && x[i + 1] >= 0.0) {
        // Linear interpolation between the two samples: with -0.25 at 10 and 0.75 at 11, the
        // crossing is at 10 + 0.25 / 1 = 10.25.
        const double t = static_cast<double>(i) - x[i] / (x[i + 1] - x[i]);
        if (first < 0.0) first = t;
        last = t;
        ++crossings;
      }
    }
    // N crossings enclose N - 1 whole periods. Measuring from the first to the last spreads the
    // placement error over the full second.
    const double f = (crossings - 1) * 48000.0 / (last - first);
    // Note 69 is 440 Hz, and an octave has 1200 cents. One cent at this pitch is about 0.25 Hz.
    EXPECT_LT(std::fabs(1200.0 * std::log2(f / 440.0)), 1.0) << int(variant);
  }
}

}  // namespace
}  // namespace synth
