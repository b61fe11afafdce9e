/*
 * Renders voices one frame at a time through render_checked_frame and holds the results against
 * the block renderer, bit for bit. The sources helper describes a patch, checked_rig plans storage
 * for it, and the rig then creates as many fresh voices as a test needs. The fault tests switch on
 * the processor's flush-to-zero mode around a single call, which the moment source refuses. They
 * then check what the stopped frame left alone and what had already run. Output variables are
 * preloaded with marker values, so a write or a missing write shows up.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <vector>

#include "modular/program_helpers.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "source_resources.hpp"
#include "synth_test/modular_patches.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using voice_test::source_resources;

using modular_test::binary64;

struct CheckedRig {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;

  // Voices from one rig share the program, plan and resources and get the same arguments, so two
  // of them given the same events can be compared sample by sample.
  ModularVoice voice() const { return ModularVoice::create(program, 48000.0f, 0, 1, resources, plan); }
};

// The resources must be prepared at the internal rate, not the host rate: quality 0, 1 and 2 run
// 1, 2 and 4 sub-steps per frame, so quality 2 gives 48000 * 4 = 192000. The plan is then built
// from that same rate.
CheckedRig checked_rig(CompiledPatch program) {
  const float factor = static_cast<float>(program.quality >= 2 ? 4 : program.quality == 1 ? 2 : 1);
  CheckedRig r{nullptr, {}, source_resources(48000.0f * factor)};
  // The assets are set before the plan is built, because the plan reads the program and the
  // program becomes const once it is shared.
  program.assets = {1, 1, 0};
  auto plan = VoiceStoragePlan::build(program, r.resources.internal_rate);
  EXPECT_TRUE(plan);
  r.plan = std::move(*plan);
  r.program = std::make_shared<const CompiledPatch>(std::move(program));
  return r;
}

using modular_test::index_of;

// FM (1) modulating a wavetable (2), an additive node (3) and a spectral
// morph (4) into the output (5); the wavetable under `law`.
CompiledPatch sources(PhaseSourceLaw law, std::uint8_t quality, bool timed = false, PatchPrecision precision = {}) {
  ProgramBuilder b(precision);
  NodeLaws wave;
  wave.phase_source = law;
  b.node(1, NodeKind{NodeType::FmOperator}).node(2, NodeKind{NodeType::Wavetable}, wave);
  b.node(3, NodeKind{NodeType::Additive, 0, 0, 3}).node(4, NodeKind{NodeType::SpectralMorph, 0, 0, 2});
  b.node(5, NodeKind{NodeType::Mixer}).node(6, NodeKind{NodeType::Output}).output(6).quality(quality);
  b.parameter({1, parameter_id(C::Ratio)}, 0.5);
  b.cable({1, 0}, {2, 3}).cable({2, 0}, {5, 0}).cable({3, 0}, {5, 1}).cable({4, 0}, {5, 2}).cable({5, 0}, {6, 0});
  // The extra cable runs from the FM node to port 1 of the output. The binary64 fault test asks
  // for it and requires the wide carrier to hold a history.
  if (timed) {
    // The mapping constants have to be made in the precision the patch declares for its mappings,
    // so both forms are spelled out.
    const bool wide = precision.mappings == ValuePrecision::Binary64;
    b.cable({1, 0}, {6, 1}, wide ? MappingValue::binary64(0.5) : MappingValue::binary32(0.5f),
            wide ? MappingValue::binary64(0.0) : MappingValue::binary32(0.0f), 3);
  }
  return b.build();
}

TEST(CheckedFrame, PointLawFramesEqualTheBlockRender) {
  std::vector<CompiledPatch> programs;
  for (const std::uint8_t quality : {std::uint8_t{0}, std::uint8_t{2}}) {
    for (const bool timed : {false, true}) programs.push_back(sources(PhaseSourceLaw::LegacyPoint, quality, timed));
  }
  // Oscillators, a mixer, a state-variable filter under an LFO, an envelope
  // and a VCA: kernels the checked frame runs inline rather than through
  // the dispatcher routine.
  for (const std::uint8_t quality : {std::uint8_t{0}, std::uint8_t{1}}) {
    programs.push_back(*synth_test::subtractive_modular_patch(false, quality));
  }
  for (const CompiledPatch& program : programs) {
    const CheckedRig r = checked_rig(program);
    ModularVoice block = r.voice();
    ModularVoice frames = r.voice();
    // Both voices get an identical note, so a later difference can come from the render path
    // alone.
    block.note_on(57, 10.0f, 0.8f);
    frames.note_on(57, 10.0f, 0.8f);
    std::vector<float> left(300, 0.0f);
    std::vector<float> right(300, 0.0f);
    // The block render is split at 150 so that the release falls between samples 149 and 150, the
    // same place where the frame loop calls release.
    block.render_block(std::span(left).first(150), std::span(right).first(150));
    block.release();
    block.render_block(std::span(left).subspan(150), std::span(right).subspan(150));
    // The counter starts after the voices and buffers exist, so it covers the release and the 300
    // checked frames and not the setup.
    test_support::AllocationCounter counter;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (i == 150) frames.release();
      float l = -9.0f;
      float rr = -9.0f;
      const FrameResult result = frames.render_checked_frame(l, rr);
      ASSERT_TRUE(result.has_value());
      ASSERT_TRUE(result->sounding);
      // Bits are compared instead of values because == would accept -0.0 for 0.0. The -9 markers
      // also make a frame that wrote nothing fail here.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(l), std::bit_cast<std::uint32_t>(left[i])) << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(rr), std::bit_cast<std::uint32_t>(right[i])) << i;
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(frames.rendered());
  }
}

TEST(CheckedFrame, ASilentVoiceWritesNothingAndStaysPut) {
  const CheckedRig r = checked_rig(sources(PhaseSourceLaw::Moment20, 0));
  ModularVoice v = r.voice();
  // This is a copy taken before the call, so the comparison below sees the old values even if the
  // voice changes its signals in place.
  const std::vector<float> signals(v.signals().begin(), v.signals().end());
  float l = 7.0f;
  float rr = 8.0f;
  // No note has started. That is a success with sounding false, not a fault, and the markers 7 and
  // 8 must survive it.
  const FrameResult result = v.render_checked_frame(l, rr);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->sounding);
  EXPECT_EQ(l, 7.0f);
  EXPECT_EQ(rr, 8.0f);
  EXPECT_TRUE(std::equal(signals.begin(), signals.end(), v.signals().begin()));
  EXPECT_FALSE(v.rendered());
}

TEST(CheckedFrame, AMomentFaultNamesTheNodeAndLeavesThePlaces) {
  const CheckedRig r = checked_rig(sources(PhaseSourceLaw::Moment20, 2));
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  RenderWorkCounters work;
  float l = 0.0f;
  float rr = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const FrameResult ok = v.render_checked_frame(l, rr, &work);
    ASSERT_TRUE(ok.has_value()) << display_text(ok.error().fault.cause);
  }
  // Three frames of four sub-steps give 3 * 4 = 12.
  EXPECT_EQ(work.counters[0], 12u);  // four sub-steps per frame
  // The smoother and envelope values are taken after three good frames, so they can show whether
  // the faulting frame reached the output stage.
  const float gain = v.voice_gain_smoother().current;
  const double level = v.envelope().level();
  l = 3.0f;
  rr = 4.0f;
  const unsigned csr = _mm_getcsr();
  // Bit 0x8000 of the SSE control register turns on flush-to-zero, which breaks the underflow
  // behaviour the moment source asks for. The saved register goes back right after the call, so
  // the assertions and the next frame run in the normal mode.
  _mm_setcsr(csr | 0x8000u);
  const FrameResult fault = v.render_checked_frame(l, rr, &work);
  _mm_setcsr(csr);
  ASSERT_FALSE(fault.has_value());
  // Node 2 is the wavetable, the one node that sources puts under the phase law passed in. Its
  // number is reported both on the frame error and inside the fault it carries.
  EXPECT_EQ(fault.error().node, 2u);
  EXPECT_EQ(fault.error().fault.node, std::optional<std::uint32_t>(2));
  EXPECT_EQ(fault.error().fault.voice, std::optional<std::uint8_t>(0));
  EXPECT_EQ(fault.error().substep, 0);
  EXPECT_EQ(display_text(fault.error().fault.cause), "moment source requires supported IEEE rounding and underflow controls");
  EXPECT_EQ(l, 3.0f);
  EXPECT_EQ(rr, 4.0f);
  // The output stage did not run.
  EXPECT_EQ(v.voice_gain_smoother().current, gain);
  EXPECT_EQ(v.envelope().level(), level);
  // The count rises from 12 to 13, not 16: the faulting frame had begun its first sub-step, and
  // the other three did not run.
  EXPECT_EQ(work.counters[0], 13u);
  // The FM node ahead of it ran; the next frame renders again.
  EXPECT_TRUE(v.render_checked_frame(l, rr, &work).has_value());
}

TEST(CheckedFrame, AFaultInTheBinary64GraphStopsBeforeHistoryAndTransport) {
  const CheckedRig r = checked_rig(sources(PhaseSourceLaw::Moment20, 0, true, binary64()));
  ModularVoice v = r.voice();
  ASSERT_NE(v.wide_carrier(), nullptr);
  ASSERT_TRUE(v.wide_carrier()->history.has_value());
  v.note_on(60, 0.0f, 1.0f);
  float l = 0.0f;
  float rr = 0.0f;
  ASSERT_TRUE(v.render_checked_frame(l, rr).has_value());
  // The history index and the frame count are read after one good frame, directly before the
  // fault, so equality below means the failed frame advanced neither.
  const std::uint32_t write_index = v.wide_carrier()->history->write_index;
  const auto frames = v.transport().frames;
  // index_of turns the node's identity into its position in the program, which is what
  // probe_signal takes.
  const double fm_before = v.probe_signal(index_of(v.program(), 1), 0).value;
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8000u);
  const FrameResult fault = v.render_checked_frame(l, rr);
  _mm_setcsr(csr);
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error().node, 2u);
  EXPECT_EQ(v.wide_carrier()->history->write_index, write_index);
  EXPECT_EQ(v.transport().frames, frames);
  // The FM operator ran before the failing node and wrote its output.
  EXPECT_NE(v.probe_signal(index_of(v.program(), 1), 0).value, fm_before);
}

TEST(CheckedFrame, TheFrameThatEndsTheFadeIsWritten) {
  const CheckedRig r = checked_rig(sources(PhaseSourceLaw::LegacyPoint, 0));
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  float l = 0.0f;
  float rr = 0.0f;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(v.render_checked_frame(l, rr).has_value());
  // With a factor of 0.5 the fade lasts ten frames. The tenth still reports sounding and writes
  // its sample, and the voice is silent straight afterwards.
  v.set_fade_factor(0.5f);
  v.choke();
  for (int i = 0; i < 10; ++i) {
    // The marker is renewed for each frame, since the sample left by the frame before would hide a
    // missing write.
    l = 99.0f;
    const FrameResult result = v.render_checked_frame(l, rr);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->sounding) << i;
    EXPECT_NE(l, 99.0f) << i;
  }
  EXPECT_FALSE(v.is_sounding());
  l = 5.0f;
  const FrameResult after = v.render_checked_frame(l, rr);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->sounding);
  EXPECT_EQ(l, 5.0f);
}

}  // namespace
}  // namespace synth
