// Compiled programs played by a voice: the defaults the compiler chooses
// for unpatched ports and the unit delay's one sub-step.
#include <gtest/gtest.h>

#include <array>

#include "compiled_fixtures.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/voice.hpp"

namespace synth {
namespace {

// The voice is built from the plan and resources beside it. Members are destroyed in reverse
// order, so being declared last makes the voice go first, before either of them.
struct Played {
  VoiceStoragePlan plan;
  PreparedResources resources;
  std::optional<ModularVoice> voice;
};

std::unique_ptr<Played> play(std::shared_ptr<const CompiledPatch> program) {
  // Held on the heap so that the plan and resources keep their addresses when the result is
  // returned.
  auto p = std::make_unique<Played>();
  p->resources.internal_rate = 48000.0f;
  auto plan = VoiceStoragePlan::build(*program, p->resources.internal_rate);
  EXPECT_TRUE(plan);
  p->plan = std::move(*plan);
  p->voice.emplace(ModularVoice::create(program, 48000.0f, 0, 1, p->resources, p->plan));
  return p;
}

// Renders in blocks of one frame and hands back only the last one, since the buffers are zeroed
// before each call. With zero frames it returns 0.
float render_frames(ModularVoice& voice, int frames, float* right = nullptr) {
  std::array<float, 1> l{};
  std::array<float, 1> r{};
  for (int i = 0; i < frames; ++i) {
    l[0] = r[0] = 0.0f;
    voice.render_block(l, r);
  }
  if (right) *right = r[0];
  return l[0];
}

TEST(CompiledVoice, UnpatchedEnvelopeFollowsTheVoiceGate) {
  auto p = play(compile_fixtures::envelope_to_output());
  ModularVoice& v = *p->voice;
  v.note_on(60, 0.0f, 1.0f);
  render_frames(v, 1);
  const double early = v.probe_signal(0, 0).value;
  // At 48 kHz this is 10 ms with the note held; the 4800 frames after the release are 100 ms.
  render_frames(v, 480);
  const double held = v.probe_signal(0, 0).value;
  EXPECT_GT(held, early);
  EXPECT_GT(held, 0.1);
  v.release();
  render_frames(v, 4800);
  EXPECT_LT(v.probe_signal(0, 0).value, held * 0.5);
}

TEST(CompiledVoice, LeftOnlyOutputSoundsBothSides) {
  auto p = play(compile_fixtures::left_only_output());
  ModularVoice& v = *p->voice;
  v.note_on(60, 0.0f, 1.0f);
  float right = 0.0f;
  const float left = render_frames(v, 64, &right);
  EXPECT_NE(left, 0.0f);
  EXPECT_EQ(left, right);
}

TEST(CompiledVoice, ChainThroughUnitDelayIsOneSubStepLate) {
  auto p = play(compile_fixtures::unit_delay_chain());
  ModularVoice& v = *p->voice;
  v.note_on(60, 0.0f, 1.0f);
  render_frames(v, 1);
  const std::size_t output = v.program().output_node;
  // The constant reaches the right input directly, so it already reads 0.5, while the left input
  // still sees the delay's initial 0. The next frame brings 0.5 there too.
  EXPECT_EQ(v.probe_signal(output, 0).value, 0.0);
  EXPECT_EQ(v.probe_signal(output, 1).value, 0.5);
  render_frames(v, 1);
  EXPECT_EQ(v.probe_signal(output, 0).value, 0.5);
}

}  // namespace
}  // namespace synth
