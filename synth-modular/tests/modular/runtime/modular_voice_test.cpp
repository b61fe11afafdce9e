/*
 * Builds small patches and plays them through whole voices, checking note starts, control writes,
 * tuning, glide, timing history, fades, reset, allocations and numeric limits. A rig compiles a
 * patch, derives the storage plan at the internal rate and holds both with the shared resources;
 * voices are then created from it, started, rendered in blocks and read back through probes. Plan
 * and program must belong together, or creation throws. The graph runs one, two or four times per
 * output frame at quality 0, 1 and 2, which sets the counts many expectations rest on.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "modular/program_helpers.hpp"
#include "modular/runtime/voice_render.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth_test/bits.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using base::kNaNF;
using base::kInfF;

using modular_test::binary64;

// A program, its storage plan and the resources its voices share.
struct VoiceRig {
  std::shared_ptr<const CompiledPatch> program;
  // Must be built from the program above; create compares the two and throws when they disagree.
  VoiceStoragePlan plan;
  PreparedResources resources;

  // Passes index + 1 as the voice count, so that the index is below the count. The rate is given
  // apart from the rig's own, which lets a test hand the voice a rate its plan was not built for.
  ModularVoice voice(float rate = 48000.0f, std::uint64_t index = 0) const {
    return ModularVoice::create(program, rate, index, index + 1, resources, plan);
  }
};

// Prepared once and shared by the filtered rigs, so the coefficients are not computed again for
// each test.
std::shared_ptr<const GeneratorReturnPlan> return_plan() {
  static const auto plan = std::make_shared<const GeneratorReturnPlan>(GeneratorReturnPlan::prepare());
  return plan;
}

VoiceRig voice_rig(CompiledPatch program, float rate = 48000.0f, bool filtered = false) {
  VoiceRig r;
  const float factor = static_cast<float>(program.quality >= 2 ? 4 : program.quality == 1 ? 2 : 1);
  // The rate must be set before the plan is built, since the plan is made for it. At quality 2 a
  // rate of 48000 becomes 192000; a rate that is not finite falls back to 48000 first, so the plan
  // never sees a NaN.
  r.resources.internal_rate = (std::isfinite(rate) ? rate : 48000.0f) * factor;
  if (filtered) {
    r.resources.return_law = ReturnLaw::FilteredCounted;
    r.resources.output_return = ReturnResources{return_plan(), 0};
  }
  auto plan = VoiceStoragePlan::build(program, r.resources.internal_rate);
  EXPECT_TRUE(plan);
  r.plan = std::move(*plan);
  // The program is moved last, because its quality and its nodes are still read above.
  r.program = std::make_shared<const CompiledPatch>(std::move(program));
  return r;
}

using modular_test::index_of;

// constant (1) -> output (2).
CompiledPatch constant_program(double value = 0.5, std::uint8_t quality = 0, PatchPrecision precision = {}) {
  // Value, quality and precision are the only things that vary. The constant goes to input 0 of
  // the output alone; input 1 stays open.
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2).quality(quality);
  b.parameter({1, parameter_id(C::Value)}, value);
  b.cable({1, 0}, {2, 0});
  return b.build();
}

using synth_test::bits;

using modular_test::render;

TEST(ModularVoice, ConstructionSanitisesTheTransportRate) {
  struct Case {
    float rate;
    double expected;
  };
  // A NaN becomes 48000, other rates are limited to 8000..384000 and rounded to whole hertz. The
  // quality factor comes after that, so 400000 at quality 2 gives 384000 x 4 = 1536000, above the
  // limit itself.
  const Case cases[] = {{kNaNF, 48000.0}, {4000.0f, 8000.0}, {400000.0f, 384000.0}, {44100.4f, 44100.0}};
  for (const std::uint8_t quality : {0, 1, 2}) {
    const VoiceRig r = voice_rig(constant_program(0.5, quality));
    const double factor = quality == 0 ? 1.0 : quality == 1 ? 2.0 : 4.0;
    for (const Case& c : cases) {
      ModularVoice v = r.voice(c.rate);
      EXPECT_EQ(v.transport().rate, c.expected * factor) << c.rate << " q" << int(quality);
      EXPECT_EQ(v.transport().tempo, 120.0);
      EXPECT_EQ(v.transport().running, 1);
      EXPECT_EQ(v.transport().frames, 0u);
      // Before any note the voice reports A4, key 69 at 440 Hz, with zero velocity and no gate.
      EXPECT_EQ(v.key_frequency(), 440.0);
      EXPECT_EQ(v.note_pitch(), 69.0f);
      EXPECT_EQ(v.velocity(), 0.0f);
      EXPECT_FALSE(v.is_sounding());
      EXPECT_FALSE(v.gate() || v.fading() || v.rendered());
      EXPECT_EQ(v.start_count(), 0u);
      EXPECT_TRUE(v.start_count_exact());
    }
  }
}

CompiledPatch counter_program(std::uint8_t quality, bool timed, PatchPrecision precision);

// Returns an empty string when nothing is thrown, so a check that fails to fire shows up as a
// wrong message in the comparisons below. Exceptions of other types pass through and fail the
// test.
std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InvariantFailure& e) {
    return e.message();
  }
  return "";
}

TEST(ModularVoice, ConstructionChecksPlanAndTransport) {
  const VoiceRig one = voice_rig(constant_program());
  const VoiceRig timed = voice_rig(counter_program(0, true, {}));
  // A plan of another program.
  EXPECT_NE(invariant_message([&] { (void)ModularVoice::create(one.program, 48000.0f, 0, 1, one.resources, timed.plan); })
                .find("left == right"),
            std::string::npos);
  // A timed plan for a program without a transport binding.
  CompiledPatch untimed = *timed.program;
  // Only the transport is removed while the plan stays timed, so the failure is a different one
  // from the plan mismatch above and has its own message.
  untimed.transport.reset();
  const auto program = std::make_shared<const CompiledPatch>(untimed);
  EXPECT_EQ(invariant_message([&] { (void)ModularVoice::create(program, 48000.0f, 0, 1, timed.resources, timed.plan); }),
            "internal error: entered unreachable code: compiled transport metadata");
}

TEST(ModularVoiceDeathTest, AnUnmappedKeyIsABrokenInvariant) {
  CompiledPatch p = constant_program();
  // With the standard table off, the patch's own frequencies count, and a frequency of 0 marks key
  // 30 as unmapped.
  p.standard_key_table = false;
  p.key_frequencies[30] = 0.0;
  const VoiceRig r = voice_rig(p);
  ModularVoice v = r.voice();
  // An unmapped key has no frequency to fall back on: the host has to refuse it beforehand, and
  // the voice stops the process if it arrives.
  EXPECT_DEATH(v.note_on(30, 0.0f, 1.0f), "host accepts only mapped keys");
}

TEST(ModularVoice, TuningOffsetFromTheMasterTuning) {
  CompiledPatch p = constant_program();
  p.master_tuning.transpose_semitones = 2.0f;
  p.master_tuning.fine_cents = 50.0f;
  p.master_tuning.override_reference = true;
  p.master_tuning.reference_hz = 880.0;
  p.tuning_reference_hz = 440.0;
  ModularVoice v = voice_rig(p).voice();
  // 2 semitones of transposition plus 50 cents make 2.5; the reference moved from 440 to 880 Hz
  // adds 12 x log2(2) = 12. The smoother starts at the sum, 14.5, instead of gliding there from
  // zero.
  EXPECT_EQ(v.tuning_offset(), 2.5 + 12.0);
  EXPECT_EQ(v.tuning_smoother().value(), 14.5);
  EXPECT_TRUE(v.tuning_offset_active());
  // Equal temperament at A4 = 440 with no offset leaves the smoother off;
  // mapped keys always keep it on.
  EXPECT_FALSE(voice_rig(constant_program()).voice().tuning_offset_active());
  CompiledPatch mapped = constant_program();
  mapped.standard_key_table = false;
  EXPECT_TRUE(voice_rig(mapped).voice().tuning_offset_active());
}

TEST(ModularVoice, FullStartsSanitiseBendKeyAndVelocity) {
  struct Case {
    std::uint8_t key;
    float bend;
    float velocity;
    float pitch;
    double bend_semitones;
    std::size_t table_key;
    float stored_velocity;
  };
  // Bend is in cents and limited to 96 semitones: 12000 becomes 96, and the pitch 60 + 96 = 156
  // may pass 127. A bend of NaN or minus infinity counts as 0, not as the limit. Keys above 127
  // become 127; velocity is limited to 0..1, with NaN as 0.
  const Case cases[] = {
      {60, 12000.0f, 0.5f, 156.0f, 96.0, 60, 0.5f},  {60, kNaNF, 2.0f, 60.0f, 0.0, 60, 1.0f},
      {200, 0.0f, kNaNF, 127.0f, 0.0, 127, 0.0f},     {64, -250.0f, -1.0f, 61.5f, -2.5, 64, 0.0f},
      {10, -kInfF, 0.25f, 10.0f, 0.0, 10, 0.25f},
  };
  const VoiceRig r = voice_rig(constant_program());
  for (const Case& c : cases) {
    ModularVoice v = r.voice();
    v.note_on(c.key, c.bend, c.velocity);
    EXPECT_EQ(v.note_pitch(), c.pitch) << int(c.key) << " " << c.bend;
    EXPECT_EQ(v.bend(), c.bend_semitones);
    EXPECT_EQ(v.key_frequency(), r.program->key_frequencies[c.table_key]);
    EXPECT_EQ(v.velocity(), c.stored_velocity);
    EXPECT_TRUE(v.gate());
    EXPECT_FALSE(v.envelope().is_idle());
    EXPECT_EQ(v.start_count(), 1u);
  }
}

// A legato start changes pitch and, unless told to keep it, velocity, but leaves the envelope's
// stage and level where they were. The last case keeps the 0.7 of the first note although 0.9 was
// sent. Bend and velocity get the same limits as in a full start: 20000 cents become 96 semitones.
TEST(ModularVoice, LegatoStartsKeepTheEnvelope) {
  struct Case {
    float bend;
    float velocity;
    std::uint32_t flags;
    float pitch;
    float stored_velocity;
  };
  using namespace note_start_flags;
  const Case cases[] = {
      {20000.0f, 0.3f, kLegato, 60.0f + 96.0f, 0.3f},
      {0.0f, 2.0f, kLegato, 60.0f, 1.0f},
      {0.0f, kNaNF, kLegato, 60.0f, 0.0f},
      {100.0f, 0.9f, kLegato | kKeepVelocity, 61.0f, 0.7f},
  };
  const VoiceRig r = voice_rig(constant_program());
  for (const Case& c : cases) {
    ModularVoice v = r.voice();
    v.note_on(50, 0.0f, 0.7f);
    render(v, 8);
    const AdsrEnvelope::Stage stage = v.envelope().legacy()->stage();
    const float level = v.envelope().legacy()->level();
    v.start_note(ModularNote{60, c.bend, c.velocity, std::nullopt}, c.flags);
    EXPECT_EQ(v.note_pitch(), c.pitch);
    EXPECT_EQ(v.velocity(), c.stored_velocity);
    EXPECT_EQ(v.envelope().legacy()->stage(), stage);
    EXPECT_EQ(v.envelope().legacy()->level(), level);
    EXPECT_EQ(v.start_count(), 2u);
    // The first eight frames had set this flag; a start clears it, so it speaks of the current
    // note only.
    EXPECT_FALSE(v.rendered());
  }
}

TEST(ModularVoice, AStartWhileTheTailRingsKeepsNodesAndSmoothers) {
  // A filtered return at two sub-steps holds a tail of 39 frames.
  const VoiceRig r = voice_rig(constant_program(0.5, 1), 48000.0f, true);
  const std::size_t constant = index_of(*r.program, 1);
  // Both runs reach the same idle envelope. One starts the next note while the return still holds
  // its tail, the other waits until the voice has stopped sounding.
  for (const bool ringing : {true, false}) {
    ModularVoice v = r.voice();
    ModularVoiceSettings s = v.settings();
    // Times this short bring the release to its end well within the limit of 10000 frames below.
    s.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 2.0f};
    v.set_voice_settings(s);
    v.note_on(60, 0.0f, 1.0f);
    render(v, 64);
    v.release();
    std::size_t frames = 0;
    // One frame at a time, to stop on the first frame with an idle envelope. A longer block could
    // run past the 39 frames of tail that the next check relies on.
    while (!v.envelope().is_idle() && frames < 10000) {
      render(v, 1);
      ++frames;
    }
    ASSERT_TRUE(v.envelope().is_idle());
    ASSERT_TRUE(v.output_return().holds_tail());
    // A voice counts as sounding while its tail lasts, so this loop drains the return even though
    // the envelope is already idle.
    if (!ringing) {
      while (v.is_sounding()) render(v, 1);
    }
    // The write moves the target from 0.5 to 0.25. No frame is rendered before the probe, so a
    // value of 0.25 can only come from the start snapping the smoother.
    v.write_control(constant, 0, ParameterValue::binary32(0.25f));
    v.note_on(72, 100.0f, 0.5f);
    EXPECT_EQ(v.note_pitch(), 73.0f);
    EXPECT_EQ(v.velocity(), 0.5f);
    EXPECT_TRUE(v.gate());
    // Only a voice at rest snaps its smoothers to their targets.
    EXPECT_EQ(v.probe_control(constant, 0).value, ringing ? 0.5 : 0.25) << ringing;
  }
}

TEST(ModularVoice, WriteControlMarksTheControlAndReconfiguresEnvelopes) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Envelope}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  const VoiceRig r = voice_rig(b.build());
  const std::size_t envelope = index_of(*r.program, 1);
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  render(v, 4);
  // Rendering has left no marks, so the bit checked next comes from the write alone.
  ASSERT_FALSE(v.nodes()[envelope].pending.any());
  v.write_control(envelope, 3, ParameterValue::binary32(500.0f));
  // Controls 0 to 63 have their own bit in the primary word, here bit 3 for control 3. The summary
  // belongs to the words for higher controls and stays 0.
  EXPECT_EQ(v.nodes()[envelope].pending.primary(), std::uint64_t{1} << 3);
  EXPECT_EQ(v.nodes()[envelope].pending.summary(), 0u);
  // A non-finite value is ignored.
  v.write_control(envelope, 1, ParameterValue::binary32(kNaNF));
  EXPECT_EQ(v.nodes()[envelope].pending.primary(), std::uint64_t{1} << 3);
  // The decay changes before the next sample.
  v.write_control(envelope, 1, ParameterValue::binary32(1234.0f));
  // Nothing was rendered since the writes, so the settings read here show that write_control
  // itself reconfigures the envelope. The release written first must survive the later decay
  // write.
  const EnvelopeNodeState* state = v.nodes()[envelope].state.get<EnvelopeNodeState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->envelope.legacy()->settings().decay_ms, 1234.0f);
  EXPECT_EQ(state->envelope.legacy()->settings().release_ms, 500.0f);
}

TEST(ModularVoice, WriteControlClampsToTheControlsRange) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Envelope}).node(2, NodeKind{NodeType::Filter}).node(3, NodeKind{NodeType::Output});
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).output(3);
  const VoiceRig r = voice_rig(b.build());
  const std::size_t envelope = index_of(*r.program, 1);
  const std::size_t filter = index_of(*r.program, 2);
  ModularVoice v = r.voice();
  struct Case {
    std::size_t node, control;
    float written, stored;
  };
  // Attack 0.5..20000 ms, sustain 0..1, release 2..30000 ms; the filter's
  // cutoff 20 Hz up to 20 kHz or 0.45 x the voice's rate, the lower.
  const float cap = std::fmin(20000.0f, ParameterDomain::frequency_cap(v.sample_rate()));
  // At 48000 Hz the rate limit is 0.45 x 48000 = 21600, above 20000, so the fixed limit decides
  // the cutoff. Values inside the range, such as a sustain of 0.25, pass unchanged.
  const Case cases[] = {
      {envelope, 0, 1e9f, 20000.0f}, {envelope, 2, -3.0f, 0.0f}, {envelope, 3, 0.0f, 2.0f},
      {envelope, 2, 0.25f, 0.25f},   {filter, 0, 1e7f, cap},
  };
  // The cases share one voice and run in order, so the last attack and release written are the
  // ones the envelope is checked for afterwards.
  for (const Case& c : cases) {
    v.write_control(c.node, c.control, ParameterValue::binary32(c.written));
    EXPECT_EQ(v.nodes()[c.node].target(c.control), c.stored) << c.node << " " << c.control;
  }
  // The envelope reconfigures from the clamped targets.
  const EnvelopeNodeState* state = v.nodes()[envelope].state.get<EnvelopeNodeState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->envelope.legacy()->settings().attack_ms, 20000.0f);
  EXPECT_EQ(state->envelope.legacy()->settings().release_ms, 2.0f);
}

TEST(ModularVoice, WritesPastTheSixtyFourthControlMarkAnExtensionWord) {
  // A unison node of 16 voices has more than 64 controls.
  NodeKind unison{NodeType::Unison};
  unison.count = 16;
  ASSERT_GE(parameter_descriptors(unison).size(), 71u);
  ProgramBuilder b;
  b.node(1, unison).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  const VoiceRig r = voice_rig(b.build());
  ModularVoice v = r.voice();
  const std::size_t node = index_of(*r.program, 1);
  // Clears the marks through the edit access, since nothing has been rendered to consume any. What
  // is set later then stems from the one write.
  v.edit_nodes()[node].pending.primary() = 0;
  for (std::uint64_t& word : v.edit_nodes()[node].pending.words) word = 0;
  v.edit_nodes()[node].pending.summary() = 0;
  // Brought into the control's range beforehand, so that the target can be compared with the
  // written value without a second clamp changing it.
  const float value = parameter_descriptors(unison)[70].clamp_at_rate(0.5f, v.sample_rate());
  v.write_control(node, 70, ParameterValue::binary32(value));
  EXPECT_EQ(v.nodes()[node].pending.primary(), 0u);
  // Extension words start at control 64, so control 70 is bit 70 - 64 = 6 of the first one.
  EXPECT_EQ(v.nodes()[node].pending.words[0], std::uint64_t{1} << 6);
  // Bit 0 of the summary says that extension word 0 holds a mark. A write that set only the word
  // would leave the two out of step.
  EXPECT_EQ(v.nodes()[node].pending.summary(), 1u);
  EXPECT_EQ(v.nodes()[node].target(70), value);
}

TEST(ModularVoice, VelocityAmountShapesTheGain) {
  const VoiceRig r = voice_rig(constant_program(1.0));
  // Each call takes a new voice and returns its first frame, so results differ only by amount and
  // velocity and not by the envelope's progress.
  auto first_frame = [&](float amount, float velocity) {
    ModularVoice v = r.voice();
    ModularVoiceSettings s = v.settings();
    s.velocity_amount = amount;
    v.set_voice_settings(s);
    v.reset();  // the smoother takes the new amount at once
    v.note_on(60, 0.0f, velocity);
    return render(v, 1)[0];
  };
  for (const float velocity : {0.0f, 0.3f, 1.0f}) {
    // The reference has amount 0, where velocity must not matter at all, down to the last bit. At
    // amount 1 the gain follows the square of the velocity: 0.3 gives 0.09 of the full level, and
    // 0 gives silence.
    const float full = first_frame(0.0f, 1.0f);
    EXPECT_EQ(bits(first_frame(0.0f, velocity)), bits(full)) << velocity;
    EXPECT_NEAR(first_frame(1.0f, velocity), full * velocity * velocity, 1e-7f * full) << velocity;
  }
}

TEST(ModularVoice, RenderCoversTheShorterBufferAndAnIdleVoiceAddsNothing) {
  const VoiceRig r = voice_rig(constant_program(1.0));
  ModularVoice idle = r.voice();
  // Filling with 7 tells three cases apart: samples left alone stay 7, added ones rise above 7,
  // and overwritten ones would lose the 7.
  std::vector<float> left(64, 7.0f);
  std::vector<float> right(32, 7.0f);
  idle.render_block(left, right);
  for (float x : left) EXPECT_EQ(x, 7.0f);
  for (float x : right) EXPECT_EQ(x, 7.0f);
  EXPECT_FALSE(idle.rendered());

  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  v.render_block(left, right);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_GT(left[i], 7.0f) << i;
    // Only input 0 of the output node is cabled, and both channels still receive the same samples.
    EXPECT_EQ(bits(left[i]), bits(right[i])) << i;
  }
  for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(left[i], 7.0f) << i;
  EXPECT_TRUE(v.rendered());
}

TEST(ModularVoice, QualityTwoRunsTheGraphFourTimesPerFrame) {
  for (const std::uint8_t quality : {0, 1, 2}) {
    ProgramBuilder b;
    b.node(1, NodeKind{NodeType::Noise}, {}, 9).node(2, NodeKind{NodeType::Output}).output(2).quality(quality);
    b.cable({1, 0}, {2, 0});
    const VoiceRig r = voice_rig(b.build());
    ModularVoice v = r.voice();
    v.note_on(60, 0.0f, 1.0f);
    // Read after the note start, so anything the start does to the generator is already included.
    std::uint32_t x = v.nodes()[index_of(*r.program, 1)].state.get<NoiseState>()->x;
    render(v, 3);
    // 3 frames make 3, 6 or 12 runs of the graph. The noise node takes one xorshift step per run,
    // so repeating the steps by hand and comparing the state counts the runs exactly.
    const int runs = 3 * (1 << quality);
    for (int i = 0; i < runs; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
    }
    EXPECT_EQ(v.nodes()[index_of(*r.program, 1)].state.get<NoiseState>()->x, x) << int(quality);
  }
}

TEST(ModularVoice, NodeOutputsReachTheNextNodeSanitised) {
  // constant 1e6 -> math (multiply by itself, scaled) -> mixer -> output.
  // A scale beyond the control's range is stored as its maximum, 16.
  struct Case {
    float scale;
    float expected;
  };
  // The product is 1e6 x 1e6 = 1e12. A scale of 3e38 is stored as 16 and still gives 1.6e13, and
  // 3e-6 gives 3e6; both are limited to 1e6. With 1e-12 the result is 1 and passes untouched.
  const Case cases[] = {{3e38f, 1e6f}, {3e-6f, 1e6f}, {1e-12f, 1.0f}};
  ProgramBuilder b;
  NodeKind multiply{NodeType::Math};
  multiply.mode = static_cast<std::uint8_t>(MathOperation::Multiply);
  b.node(1, NodeKind{NodeType::Constant}).node(2, multiply).node(3, NodeKind{NodeType::Mixer});
  b.node(4, NodeKind{NodeType::Output}).output(4);
  b.parameter({1, parameter_id(C::Value)}, 1e6);
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).cable({2, 0}, {3, 0}).cable({3, 0}, {4, 0});
  const VoiceRig r = voice_rig(b.build());
  for (const Case& c : cases) {
    ModularVoice v = r.voice();
    v.write_control(index_of(*r.program, 2), 0, ParameterValue::binary32(c.scale));
    v.note_on(60, 0.0f, 1.0f);
    render(v, 1);
    EXPECT_EQ(v.probe_signal(index_of(*r.program, 2), 0).value, c.expected) << c.scale;
    // The mixer must read the limited value, not the raw product, so the limit has to be applied
    // before the next node runs.
    EXPECT_EQ(v.probe_signal(index_of(*r.program, 3), 0).value, c.expected) << c.scale;
  }
}

TEST(ModularVoice, PolyEqualTemperedFrequencyIsClampedAndDefaulted) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Performance}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  const VoiceRig r = voice_rig(b.build());
  const std::size_t performance = index_of(*r.program, 1);
  {
    // Key 127 + 73 semitones of bend = pitch 200, clamped to 150.
    ModularVoice v = r.voice();
    v.note_on(127, 7300.0f, 1.0f);
    // Makes sure the equal-tempered path is the one tested; an active offset would compute the
    // frequency another way.
    ASSERT_FALSE(v.tuning_offset_active());
    render(v, 1);
    // The clamped pitch lies 150 - 69 = 81 semitones above A4, hence the exponent 81 / 12. It is
    // computed in float to match the signal's precision.
    EXPECT_EQ(v.probe_signal(performance, 0).value, static_cast<double>(440.0f * std::exp2(81.0f / 12.0f)));
    // Only the frequency uses the clamped pitch; the pitch output itself still reports 200.
    EXPECT_EQ(v.probe_signal(performance, 1).value, 200.0);
  }
  {
    // A pitch bend signal that overflows makes the pitch non-finite: 440.
    ModularVoice v = r.voice();
    // 3e38 is still a finite float, so the input is accepted as it is and the overflow arises only
    // in the voice's own arithmetic.
    v.set_global_expression({3e38f, 0.0f, 0.0f, 0.0f});
    v.note_on_identified(ModularNote{60, 0.0f, 1.0f, PerformanceSignals::Values{3e38f, 0.0f, 0.0f, 0.0f}});
    render(v, 1);
    EXPECT_EQ(v.probe_signal(performance, 0).value, 440.0);
  }
}

TEST(ModularVoice, MappedKeysAndTheTuningOffsetMoveTheFrequency) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Performance}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  CompiledPatch p = b.build();
  p.standard_key_table = false;
  // Differs from the tempered frequency of key 60, about 261.6 Hz, so a voice that ignored the
  // table would be noticed.
  p.key_frequencies[60] = 300.0;
  const VoiceRig r = voice_rig(p);
  ModularVoice v = r.voice();
  v.note_on(60, 50.0f, 1.0f);
  render(v, 1);
  // 50 cents of bend scale the table's frequency: 300 x 2^(0.5 / 12) is about 308.8 Hz. The
  // product is formed in double and then narrowed to float, as the signal stores it.
  EXPECT_EQ(v.probe_signal(0, 0).value, static_cast<double>(static_cast<float>(300.0 * std::exp2(0.5 / 12.0))));
}

TEST(ModularVoice, ASettledZeroTuningOffsetSwitchesTheSmootherOff) {
  CompiledPatch p = constant_program();
  p.master_tuning.transpose_semitones = 1.0f;
  ModularVoice v = voice_rig(p).voice();
  v.note_on(60, 0.0f, 1.0f);
  ASSERT_TRUE(v.tuning_offset_active());
  // The voice starts one semitone up, and the glide down to zero begins here. At zero, with the
  // standard key table, the smoother has nothing left to do.
  v.set_tuning_offset(0.0);
  std::size_t frames = 0;
  // The limit of 48000 frames, one second, ends the loop if the smoother never settles; the last
  // check then turns that into a failure.
  while (v.tuning_offset_active() && frames < 48000) {
    render(v, 1);
    ++frames;
  }
  // Without the settle rule the glide would stall on a subnormal forever.
  EXPECT_FALSE(v.tuning_offset_active());
  // Exactly zero, not merely close: a remainder left behind when the smoother switches off would
  // stay as a lasting detune.
  EXPECT_EQ(v.tuning_smoother().value(), 0.0);
  EXPECT_LT(frames, 48000u);
}

// The performance node into the output, monophonic with a linear glide of
// 1200 semitones per second.
CompiledPatch mono_glide_program() {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Performance}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  CompiledPatch p = b.build();
  p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 1200.0f, 1200.0f}};
  return p;
}

TEST(ModularVoice, MonoVoicesFollowTheGlide) {
  const VoiceRig r = voice_rig(mono_glide_program());
  ModularVoice v = r.voice();
  // A voice has a glide only when its patch is monophonic; the tests below depend on it.
  ASSERT_NE(v.glide(), nullptr);
  v.start_note(ModularNote{69, 0.0f, 1.0f, std::nullopt}, 0);
  render(v, 1);
  // The first note has no pitch to glide from, so it sounds at 440 Hz from its first frame.
  EXPECT_EQ(v.probe_signal(0, 0).value, 440.0);
  // An octave up at 1200 semitones per second takes 10 ms.
  v.start_note(ModularNote{81, 0.0f, 1.0f, std::nullopt}, note_start_flags::kLegato | note_start_flags::kGlideLegato);
  // 12 semitones at 1200 per second take 480 frames at 48000 Hz. After 240 of them the pitch is 6
  // semitones up, and the bounds allow a tenth of a semitone either way.
  render(v, 240);
  const double mid = v.probe_signal(0, 0).value;
  EXPECT_GT(mid, 440.0 * std::exp2(5.9 / 12.0));
  EXPECT_LT(mid, 440.0 * std::exp2(6.1 / 12.0));
  // Passes the end of the glide by 240 frames: it must land on 880 exactly and stay there without
  // overshoot.
  render(v, 480);
  EXPECT_EQ(v.probe_signal(0, 0).value, 880.0);
  // The off law jumps.
  v.set_glide_law(GlideLaw{});
  // The flags ask for a glide again, so it is the law alone that makes this note arrive at 220 Hz
  // in one frame.
  v.start_note(ModularNote{57, 0.0f, 1.0f, std::nullopt}, note_start_flags::kLegato | note_start_flags::kGlideLegato);
  render(v, 1);
  EXPECT_EQ(v.probe_signal(0, 0).value, 220.0);
}

TEST(ModularVoice, MonoFullStartsRetargetTheGlide) {
  const VoiceRig r = voice_rig(mono_glide_program());
  using Start = void (*)(ModularVoice&, std::uint8_t);
  // Both entry points for a full start must retarget the glide, so the same sequence runs through
  // each of them on a voice of its own.
  const Start plain = [](ModularVoice& v, std::uint8_t key) { v.note_on(key, 0.0f, 1.0f); };
  const Start identified = [](ModularVoice& v, std::uint8_t key) {
    v.note_on_identified(ModularNote{key, 0.0f, 1.0f, std::nullopt});
  };
  for (const Start start : {plain, identified}) {
    ModularVoice v = r.voice();
    // The first note starts at its pitch.
    start(v, 57);
    render(v, 1);
    EXPECT_EQ(v.probe_signal(0, 0).value, 220.0);
    // The next one glides there: an octave at 1200 semitones per second.
    start(v, 69);
    // Half of the 480 frames an octave takes, so the pitch should be 6 semitones above the first
    // note. A full start that jumped would already read 440 here.
    render(v, 240);
    const double mid = v.probe_signal(0, 0).value;
    EXPECT_GT(mid, 220.0 * std::exp2(5.9 / 12.0));
    EXPECT_LT(mid, 220.0 * std::exp2(6.1 / 12.0));
    render(v, 480);
    EXPECT_EQ(v.probe_signal(0, 0).value, 440.0);
  }
}

// unit delay (1) -> math add 1 (2) -> unit delay; math -> output.
CompiledPatch counter_program(std::uint8_t quality, bool timed, PatchPrecision precision) {
  ProgramBuilder b(precision);
  // Mapping values must have the width the patch declares for its mappings, so the timed cable
  // below picks its constants by this flag.
  const bool wide = precision.mappings == ValuePrecision::Binary64;
  b.node(1, NodeKind{NodeType::UnitDelay}).node(2, NodeKind{NodeType::Math}).node(3, NodeKind{NodeType::Constant});
  b.node(4, NodeKind{NodeType::Output}).output(4).quality(quality);
  b.parameter({3, parameter_id(C::Value)}, 1.0);
  // The sum goes back into the unit delay, which hands it out one sub-step later. The math output
  // therefore counts 1, 2, 3 and so on, one per run of the graph, and tests can read the number of
  // runs from it.
  b.cable({1, 0}, {2, 0}).cable({3, 0}, {2, 1}).cable({2, 0}, {1, 0}).cable({2, 0}, {4, 0});
  // A delayed cable makes the graph timed.
  if (timed) {
    // The last argument is a delay of two sub-steps on the way to the output's input 1. The loop
    // itself does not use this cable, so the count is the same with or without it.
    b.cable({3, 0}, {4, 1}, wide ? MappingValue::binary64(1.0) : MappingValue::binary32(1.0f),
            wide ? MappingValue::binary64(0.0) : MappingValue::binary32(0.0f), 2);
  }
  return b.build();
}

TEST(ModularVoice, AUnitDelayFeedingItselfGivesThePreviousSubStep) {
  for (const bool timed : {false, true}) {
    const VoiceRig r = voice_rig(counter_program(0, timed, {}));
    ModularVoice v = r.voice();
    // Timed and untimed graphs must give the same counts; this makes sure that both kinds are
    // really being run.
    ASSERT_EQ(v.timing() != nullptr, timed);
    v.note_on(60, 0.0f, 1.0f);
    for (int k = 0; k < 6; ++k) {
      render(v, 1);
      // The delay starts at 0, so in step k it gives k and the sum is k + 1. If the delay passed
      // its input on within the same step, both would be ahead by one.
      EXPECT_EQ(v.probe_signal(index_of(*r.program, 1), 0).value, static_cast<double>(k)) << timed;
      EXPECT_EQ(v.probe_signal(index_of(*r.program, 2), 0).value, static_cast<double>(k + 1)) << timed;
    }
  }
  // At four sub-steps per frame the count moves by four.
  const VoiceRig r = voice_rig(counter_program(2, false, {}));
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  // 2 frames at four runs each are 8 steps, and the probe shows the last of them.
  render(v, 2);
  EXPECT_EQ(v.probe_signal(index_of(*r.program, 2), 0).value, 8.0);
}

TEST(ModularVoice, TheHistoryRecordsDelayedSignals) {
  // constant 1 reaches the output's right input two sub-steps late.
  const VoiceRig r = voice_rig(counter_program(0, true, {}));
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  std::vector<float> left(4, 0.0f);
  std::vector<float> right(4, 0.0f);
  v.render_block(left, right);
  EXPECT_EQ(right[0], 0.0f);
  EXPECT_EQ(right[1], 0.0f);
  EXPECT_GT(right[2], 0.0f);
  // Four sub-steps were written, one slot each. The index wraps by the mask, so the expected value
  // is masked too and holds for a short ring as well.
  EXPECT_EQ(v.timing()->write_index(), 4u & v.timing()->mask());
}

TEST(ModularVoice, TheGateHistoryRecordsTheVoiceGate) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Envelope}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  b.delayed_gate({1, 0}, 2);
  const VoiceRig r = voice_rig(b.build());
  ASSERT_EQ(r.program->transport->kind, 1);
  const std::uint32_t gate_slot = r.program->transport->gate_slot;
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  render(v, 3);
  // The span is a view of the voice's own history and is not fetched again after the release: the
  // check at the end reads a sample written later through the same view.
  const std::span<const float> history = v.timing()->history();
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(history[gate_slot + i], 1.0f) << i;
  v.release();
  render(v, 1);
  // The fourth sub-step follows the release, so its slot holds a closed gate, while the first
  // three were recorded with the gate open.
  EXPECT_EQ(history[gate_slot + 3], 0.0f);
}

TEST(ModularVoice, AFadeOfHalfResetsInTheTenthFrame) {
  const VoiceRig r = voice_rig(constant_program(1.0));
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  render(v, 4);
  // Set after the note start and before the choke, so that the fade runs with a factor whose steps
  // are easy to follow by hand.
  v.set_fade_factor(0.5f);
  v.choke();
  // The twin gets the same note and the same four frames but no choke, and so supplies the samples
  // as they would be without the fade.
  ModularVoice twin = r.voice();
  twin.note_on(60, 0.0f, 1.0f);
  render(twin, 4);
  const std::vector<float> faded = render(v, 12);
  const std::vector<float> plain = render(twin, 12);
  float gain = 1.0f;
  for (std::size_t i = 0; i < 10; ++i) {
    // The first faded frame still has gain 1; the factor acts after each frame. The tenth has
    // 1/512, and the next halving gives 1/1024, just under 0.001, where the voice resets and the
    // rest is silence.
    EXPECT_EQ(bits(faded[i]), bits(plain[i] * gain)) << i;
    gain *= 0.5f;
  }
  EXPECT_EQ(faded[10], 0.0f);
  EXPECT_EQ(faded[11], 0.0f);
  EXPECT_FALSE(v.is_sounding());
  EXPECT_FALSE(v.fading());
  // Back at 1, or the next note on this voice would start at the faded level.
  EXPECT_EQ(v.fade_gain(), 1.0f);
}

TEST(ModularVoice, AChokeFadesForThreeMilliseconds) {
  for (const float rate : {48000.0f, kNaNF}) {
    ModularVoice v = voice_rig(constant_program(1.0), rate).voice(rate);
    EXPECT_TRUE(std::isfinite(v.fade_factor()));
    EXPECT_LT(v.fade_factor(), 1.0f);
    v.note_on(60, 0.0f, 1.0f);
    render(v, 16);
    v.choke();
    std::size_t frames = 0;
    while (v.is_sounding() && frames < 100000) {
      render(v, 1);
      ++frames;
    }
    // Three milliseconds at 48000 Hz are 144 frames, after which the gain is about 0.001; one more
    // frame ends the voice. The NaN rate falls back to 48000 and must give the same count.
    EXPECT_EQ(frames, 145u) << rate;
    EXPECT_FALSE(v.is_sounding());
    EXPECT_EQ(render(v, 8), std::vector<float>(8, 0.0f));
  }
}

TEST(ModularVoice, TheFadeFactorComesFromTheSanitisedRate) {
  // Every rate the factory passes keeps its factor.
  struct Case {
    float rate;
    float factor_rate;
  };
  const Case cases[] = {{44100.0f, 44100.0f}, {96000.0f, 96000.0f}, {kNaNF, 48000.0f}, {-1.0f, 8000.0f},
                        {1e9f, 384000.0f}};
  const VoiceRig r = voice_rig(constant_program());
  for (const Case& c : cases) {
    // The factor is chosen so that its product over 3 ms is exp(-6.9077554), about 0.001. At 48000
    // Hz that is exp(-6.9077554 / 144), about 0.953 per frame. The comparison is by bits, so the
    // expression has to stay in float and in this order.
    EXPECT_EQ(bits(r.voice(c.rate).fade_factor()), bits(std::exp(-6.9077554f / (0.003f * c.factor_rate)))) << c.rate;
  }
}

TEST(ModularVoice, ResetReturnsEveryPartToRest) {
  // The timed counter keeps state in several places at once, the unit delay, the signals and the
  // history ring, so a reset that forgot one of them would be seen.
  const VoiceRig r = voice_rig(counter_program(0, true, {}));
  ModularVoice v = r.voice();
  v.note_on(60, 0.0f, 1.0f);
  render(v, 5);
  v.reset();
  EXPECT_FALSE(v.is_sounding());
  EXPECT_FALSE(v.gate());
  EXPECT_EQ(v.timing()->write_index(), 0u);
  for (float x : v.timing()->history()) EXPECT_EQ(x, 0.0f);
  for (float x : v.signals()) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(v.nodes()[index_of(*r.program, 1)].state.get<UnitDelayState>()->held, 0.0f);
  v.note_on(60, 0.0f, 1.0f);
  render(v, 1);
  // The count starts over at 0 + 1. Had the delay kept its value from the five frames before, the
  // sum would go on from there.
  EXPECT_EQ(v.probe_signal(index_of(*r.program, 2), 0).value, 1.0);
}

TEST(ModularVoice, ProbesReadTheStorageOfTheirPrecision) {
  const VoiceRig narrow = voice_rig(constant_program(0.5));
  ModularVoice v = narrow.voice();
  EXPECT_EQ(v.probe_control(0, 0), (ObservedValue{0.5, false, 0.5f}));
  // 0.1 is rounded differently in float and in double, so it shows which storage a probe read; 0.5
  // would look the same in both.
  const VoiceRig wide = voice_rig(constant_program(0.1, 0, binary64()));
  ModularVoice w = wide.voice();
  ASSERT_NE(w.wide_carrier(), nullptr);
  const ObservedValue control = w.probe_control(0, 0);
  EXPECT_EQ(control.value, 0.1);
  EXPECT_TRUE(control.binary64);
  // A control of a binary64 voice reports its double and, beside it, a float of the same setting.
  EXPECT_EQ(control.binary32, 0.1f);
  w.note_on(60, 0.0f, 1.0f);
  render(w, 1);
  // A signal of such a voice has only the double, so the float field stays empty, unlike that of a
  // control.
  EXPECT_EQ(w.probe_signal(0, 0), (ObservedValue{0.1, true, std::nullopt}));
}

TEST(ModularVoice, BuildingAVoiceMakesThePlannedAllocations) {
  // The node storage and buffers are the plan's; the record adds its node
  // list, one scratch and the return's blocks.
  struct Case {
    bool timed;
    std::uint8_t quality;
    bool filtered;
    bool wide;
  };
  const Case cases[] = {{false, 0, false, false}, {true, 0, false, false}, {true, 2, false, false},
                        {false, 1, true, false},  {false, 0, false, true}, {true, 0, false, true}};
  for (const Case& c : cases) {
    // The wide case without timing uses the constant patch; the others use the counter, where the
    // timed flag decides whether there is a history to allocate.
    CompiledPatch p = c.wide && !c.timed ? constant_program(0.5, c.quality, binary64())
                                         : counter_program(c.quality, c.timed, c.wide ? binary64() : PatchPrecision{});
    VoiceRig r = voice_rig(std::move(p), 48000.0f, c.filtered);
    // Set after the rig is built, but both the voice and record_storage read it from the
    // resources, so made and expected counts include the same gain delay.
    if (c.filtered) r.resources.output_return->gain_delay = 5;
    // Starts only after patch, plan and resources exist, so the count covers nothing but the
    // creation of the voice.
    test_support::AllocationCounter counter;
    ModularVoice v = r.voice();
    // Taken before the expectation is evaluated, so that whatever record_storage allocates itself
    // cannot slip into the count.
    const std::uint64_t made = counter.count();
    EXPECT_EQ(made, r.plan.total.allocations + ModularVoice::record_storage(*r.program, r.resources).allocations)
        << c.timed << int(c.quality) << c.filtered << c.wide;
  }
}

// Programs of the four instances and both precisions.
std::vector<VoiceRig> every_instance() {
  std::vector<VoiceRig> rigs;
  for (const PatchPrecision precision : {PatchPrecision{}, binary64()}) {
    for (const bool mono : {false, true}) {
      for (const bool timed : {false, true}) {
        ProgramBuilder b(precision);
        b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Envelope});
        b.node(3, NodeKind{NodeType::Vca}).node(4, NodeKind{NodeType::Performance});
        b.node(5, NodeKind{NodeType::UnitDelay}).node(6, NodeKind{NodeType::Mixer});
        b.node(7, NodeKind{NodeType::Output}).output(7).quality(timed ? 1 : 2);
        b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {6, 0}).cable({4, 0}, {6, 1});
        b.cable({6, 0}, {5, 0}).cable({5, 0}, {6, 2}).cable({6, 0}, {7, 0});
        const MappingValue one =
            precision.mappings == ValuePrecision::Binary64 ? MappingValue::binary64(1.0) : MappingValue::binary32(1.0f);
        const MappingValue zero =
            precision.mappings == ValuePrecision::Binary64 ? MappingValue::binary64(0.0) : MappingValue::binary32(0.0f);
        b.modulation({1, 0}, {6, parameter_id(C::Gain1)}, one, zero);
        // A single cable delayed by three sub-steps is what turns the patch into a timed one; the
        // rest of the graph stays the same.
        if (timed) b.cable({3, 0}, {7, 1}, one, zero, 3);
        CompiledPatch p = b.build();
        if (mono) p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Exponential, 20.0f, 30.0f}};
        rigs.push_back(voice_rig(std::move(p)));
      }
    }
  }
  return rigs;
}

// Plays a cycle of 50 blocks over and over, with a note start, legato, a control write, a new
// glide law, release, an identified start, choke and reset at fixed places. None of these calls
// nor the rendering between them may allocate, whether or not the patch is monophonic.
TEST(ModularVoice, TenThousandBlocksAllocateNothing) {
  std::vector<float> left(32);
  std::vector<float> right(32);
  for (const VoiceRig& r : every_instance()) {
    ModularVoice v = r.voice();
    const std::size_t mixer = index_of(*r.program, 6);
    const bool wide = r.program->precision.parameters == ValuePrecision::Binary64;
    // Created after the voice and the lookups above, so only the events and the rendering are
    // counted.
    test_support::AllocationCounter counter;
    for (int block = 0; block < 10000; ++block) {
      switch (block % 50) {
        case 0: v.note_on(static_cast<std::uint8_t>(40 + block % 30), 10.0f, 0.8f); break;
        case 10: v.start_note(ModularNote{52, -30.0f, 0.5f, std::nullopt}, note_start_flags::kLegato | note_start_flags::kGlideLegato); break;
        case 15:
          v.write_control(mixer, 1, wide ? ParameterValue::binary64(0.25) : ParameterValue::binary32(0.25f));
          break;
        case 20: v.set_glide_law(GlideLaw{GlideKind::Linear, 100.0f, 50.0f}); break;
        case 25: v.release(); break;
        case 35: v.note_on_identified(ModularNote{64, 0.0f, 1.0f, PerformanceSignals::Values{0.5f, 0.1f, 0.2f, 0.3f}}); break;
        // Five blocks of 32 frames, 160 in all, lie between the choke and the reset. The fade
        // needs 145, so the voice ends by itself before the reset arrives.
        case 40: v.choke(); break;
        case 45: v.reset(); break;
        default: break;
      }
      // render_block adds to what the buffers hold, so without clearing them the sums would grow
      // from block to block.
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      v.render_block(left, right);
    }
    EXPECT_EQ(counter.count(), 0u);
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
  }
}

// Builds 40 random graphs and feeds them extreme control and expression values; whatever the
// wiring, the output must stay finite.
TEST(ModularVoice, RandomProgramsRenderFiniteOutput) {
  const NodeType kinds[] = {NodeType::Noise,    NodeType::Constant, NodeType::Mixer,       NodeType::Vca,
                            NodeType::Math,     NodeType::SampleHold, NodeType::UnitDelay, NodeType::Envelope,
                            NodeType::ContourEnvelope, NodeType::Performance};
  // Values that break careless arithmetic: not a number, both infinities, floats close to the
  // largest one, about 3.4e38, and a subnormal.
  const float specials[] = {kNaNF, kInfF, -kInfF, 3e38f, -3e38f, 0.0f, 1e-40f};
  // A fixed seed repeats the same programs on each run, so the indices printed by a failure lead
  // back to it.
  std::mt19937 random(1234);
  for (int program = 0; program < 40; ++program) {
    // Programs 3, 7, 11 and so on are binary64. Mapping and parameter values below must be given
    // in the same width, hence the flag.
    const PatchPrecision precision = program % 4 == 3 ? binary64() : PatchPrecision{};
    const bool wide = precision.parameters == ValuePrecision::Binary64;
    ProgramBuilder b(precision);
    const int count = 3 + static_cast<int>(random() % 6);
    std::vector<std::pair<NodeId, NodeType>> nodes;
    for (int i = 0; i < count; ++i) {
      NodeKind kind{kinds[random() % std::size(kinds)]};
      if (kind.type == NodeType::Math) kind.mode = static_cast<std::uint8_t>(random() % 7);
      b.node(static_cast<NodeId>(i + 1), kind, {}, static_cast<std::uint32_t>(random() % 100 + 1));
      nodes.push_back({static_cast<NodeId>(i + 1), kind.type});
    }
    const NodeId out = static_cast<NodeId>(count + 1);
    b.node(out, NodeKind{NodeType::Output}).output(out).quality(static_cast<std::uint8_t>(random() % 3));
    // One cable into the output is certain, so each program has something to render even if the
    // random cables below are all skipped.
    b.cable({static_cast<NodeId>(1 + random() % count), 0}, {out, 0});
    // Cables between nodes only run forwards unless they are delayed or
    // leave a unit delay, so every cycle passes a delay.
    for (int c = 0; c < 2 * count; ++c) {
      const int from = static_cast<int>(random() % count);
      const int to = static_cast<int>(random() % count);
      const NodeType target = nodes[to].second;
      // Input counts per node type keep the target index of a cable valid. Types without inputs
      // give 0, and the cable is dropped, which also avoids a modulo by zero below.
      const std::uint32_t inputs = [&] {
        switch (target) {
          case NodeType::Mixer: return 4u;
          case NodeType::Vca: case NodeType::Math: case NodeType::SampleHold: return 2u;
          case NodeType::UnitDelay: case NodeType::Envelope: case NodeType::ContourEnvelope: return 1u;
          default: return 0u;
        }
      }();
      if (inputs == 0) continue;
      std::uint32_t delay = 0;
      // A cable from a node to itself is not a forward one either, so it gets a delay of 1 to 4
      // unless the node is a unit delay.
      if (!(from < to || nodes[from].second == NodeType::UnitDelay)) delay = 1 + random() % 4;
      // Gains up to 8 in size let feedback loops grow without bound, so the finite output depends
      // on the limits inside the voice.
      const float gain = std::uniform_real_distribution<float>(-8.0f, 8.0f)(random);
      const MappingValue g = wide ? MappingValue::binary64(gain) : MappingValue::binary32(gain);
      const MappingValue o = wide ? MappingValue::binary64(0.0) : MappingValue::binary32(0.0f);
      b.cable({nodes[from].first, 0}, {nodes[to].first, static_cast<std::uint32_t>(random() % inputs)}, g, o, delay);
    }
    for (int m = 0; m < 2; ++m) {
      const int from = static_cast<int>(random() % count);
      const int to = static_cast<int>(random() % count);
      const std::span<const ParameterDomain> rows = parameter_descriptors(NodeKind{nodes[to].second});
      // A node type without parameters has nothing to modulate, and an empty list would make the
      // random index below divide by zero.
      if (rows.empty()) continue;
      const MappingValue scale = wide ? MappingValue::binary64(0.3) : MappingValue::binary32(0.3f);
      const MappingValue o = wide ? MappingValue::binary64(0.0) : MappingValue::binary32(0.0f);
      b.modulation({nodes[from].first, 0}, {nodes[to].first, rows[random() % rows.size()].id}, scale, o);
    }
    const VoiceRig r = voice_rig(b.build());
    // Indices 0 to 2 vary the voice's position, with the voice count following as index + 1.
    ModularVoice v = r.voice(48000.0f, static_cast<std::uint64_t>(program % 3));
    std::vector<float> left(64);
    std::vector<float> right(64);
    for (int block = 0; block < 30; ++block) {
      if (block % 10 == 0) v.note_on(static_cast<std::uint8_t>(random() % 128), 0.0f, 1.0f);
      if (block % 10 == 7) v.release();
      const std::size_t node = random() % r.program->node_count();
      const std::size_t controls = v.nodes()[node].controls.size();
      if (controls > 0) {
        // Even blocks write one of the special values, odd ones an ordinary number between -10000
        // and 10000, so a control can be seen to recover after a bad write.
        const float x = block % 2 == 0 ? specials[random() % std::size(specials)]
                                       : std::uniform_real_distribution<float>(-1e4f, 1e4f)(random);
        v.write_control(node, random() % controls, wide ? ParameterValue::binary64(x) : ParameterValue::binary32(x));
      }
      // Two of the four signals are out of the ordinary on purpose, a NaN and a 2, and the first
      // one changes from block to block.
      v.set_global_expression({specials[random() % std::size(specials)], 0.5f, kNaNF, 2.0f});
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      v.render_block(left, right);
      for (std::size_t i = 0; i < left.size(); ++i) {
        // Stops at the first bad frame and names program, block and frame. Later frames would
        // mostly repeat the same fault, since a NaN tends to stay in a feedback loop.
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << program << " " << block << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace synth
