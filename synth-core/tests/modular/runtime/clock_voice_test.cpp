// The voice around a musical clock: its transport counts sub-steps while it
// runs, and probes of a clock without quadrature outputs read its phase.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {
namespace {

// What a test needs to create a voice. clock is the position of the clock in the program's node
// list, which probe_signal takes, not the node's identity.
struct ClockVoice {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;
  std::size_t clock = 0;
};

// musical clock (1) -> output (2), or a constant in its place.
ClockVoice clock_voice(std::uint8_t quality, bool with_clock, std::uint8_t quadrature = 1) {
  NodeLaws laws;
  laws.musical_clock_quadrature = quadrature;
  ProgramBuilder b;
  b.node(1, NodeKind{with_clock ? NodeType::MusicalClock : NodeType::Constant}, laws)
      .node(2, NodeKind{NodeType::Output})
      .output(2)
      .quality(quality);
  b.cable({1, 0}, {2, 0});
  ClockVoice v;
  // The internal rate follows the oversampling of the quality: 48000 for 0, 96000 for 1 and 192000
  // from 2 up. The storage plan is built for this same rate.
  v.resources.internal_rate = 48000.0f * static_cast<float>(quality >= 2 ? 4 : quality == 1 ? 2 : 1);
  CompiledPatch program = b.build();
  auto plan = VoiceStoragePlan::build(program, v.resources.internal_rate);
  EXPECT_TRUE(plan);
  v.plan = std::move(*plan);
  for (std::size_t i = 0; i < program.node_count(); ++i) {
    if (program.nodes[i].identity == 1) v.clock = i;
  }
  // The move comes last because the plan and the search for the clock both read the program.
  v.program = std::make_shared<const CompiledPatch>(std::move(program));
  return v;
}

// The samples are discarded; the call serves to advance the voice.
void render(ModularVoice& v, std::size_t frames) {
  std::vector<float> left(frames);
  std::vector<float> right(frames);
  v.render_block(left, right);
}

TEST(ClockVoice, TransportStepsOncePerSubStepWhileRunning) {
  for (const std::uint8_t quality : {0, 1, 2}) {
    const ClockVoice c = clock_voice(quality, true);
    ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
    v.note_on(60, 0.0f, 1.0f);
    render(v, 100);
    // One step per sub-step: 100 frames give 100, 200 and 400 counts for qualities 0, 1 and 2.
    EXPECT_EQ(v.transport().frames, 100u * (1u << quality)) << int(quality);
    // With the transport stopped, another 100 frames must leave the count where it was.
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
  // The probes must read the same whether the clock has its quadrature outputs or not.
  for (const std::uint8_t quadrature : {0, 1}) {
    const ClockVoice c = clock_voice(0, true, quadrature);
    ModularVoice v = ModularVoice::create(c.program, 48000.0f, 0, 1, c.resources, c.plan);
    v.note_on(60, 0.0f, 1.0f);
    // Frames count from 0, so the 6001st is the one that runs at 6000. A quarter beat there means
    // 24000 frames to the beat.
    render(v, 6001);
    // The last frame ran at frame count 6000: a quarter of a beat.
    const double phase = v.probe_signal(c.clock, 0).value;
    EXPECT_EQ(phase, 0.25);
    // The expected value is rounded to float and widened again, since the comparison is exact.
    // This matters for the cosine below, which comes out near 6e-17 and not 0 because M_PI is
    // itself rounded.
    EXPECT_EQ(v.probe_signal(c.clock, 2).value, static_cast<double>(static_cast<float>(std::sin(2 * M_PI * 0.25))));
    EXPECT_EQ(v.probe_signal(c.clock, 3).value, static_cast<double>(static_cast<float>(std::cos(2 * M_PI * 0.25))));
    EXPECT_EQ(v.probe_signal(c.clock, 4).value, 2.0);
  }
}

}  // namespace
}  // namespace synth
