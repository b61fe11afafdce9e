/*
 * Exercises rendering one frame at a time, where an attempted frame can still be taken back.
 * Beginning a block fixes its starting clock and length; an attempt copies the sounding voices
 * into a cold twin and renders; a commit then keeps the frame, or a discard restores voices and
 * clock from the twin. Most comparisons are bit for bit against voices that were rendered directly
 * or never discarded, so state lost in a restore shows up. Death tests pin the call order, and two
 * tests change the processor's float mode to make a voice fail.
 */
#include "synth/modular/host/staging/frames.hpp"
#include "synth/modular/host/instrument.hpp"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "modular/host/voice_signals.hpp"
#include "modular/program_helpers.hpp"
#include "modular/runtime/source_resources.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/bits.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// An oscillator (1) into the output (2).
CompiledPatch oscillator_program() {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  return b.build();
}

// FM (1) into a wavetable (2) that reads its phase through the moment law,
// into the output (3).
CompiledPatch moment_program() {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::FmOperator}).node(2, NodeKind{NodeType::Wavetable}, modular_test::law(PhaseSourceLaw::Moment20));
  b.node(3, NodeKind{NodeType::Output}).output(3);
  b.parameter({1, parameter_id(C::Ratio)}, 0.5);
  // The FM output enters the wavetable's port 3 and nothing reaches the final output except
  // through the wavetable, so a fault in its moment source affects the whole voice.
  b.cable({1, 0}, {2, 3}).cable({2, 0}, {3, 0});
  CompiledPatch p = b.build();
  p.assets = {1, 1, 0};
  return p;
}

// One compiled patch with its resources and storage plan, from which any number of equal banks can
// be made. Owner, twin and reference banks have to match like this for copies and bit comparisons
// between them to mean anything.
struct Program {
  std::shared_ptr<const CompiledPatch> patch;
  PreparedResources resources;
  VoiceStoragePlan plan;

  explicit Program(CompiledPatch p) : resources(voice_test::source_resources(48000.0f)) {
    patch = std::make_shared<const CompiledPatch>(std::move(p));
    // Set in the body because the plan needs both the patch and the resources' internal rate.
    plan = *VoiceStoragePlan::build(*patch, resources.internal_rate);
  }
  VoiceBank bank(std::size_t count) const {
    std::vector<ModularVoice> voices;
    for (std::size_t v = 0; v < count; ++v) {
      voices.push_back(ModularVoice::create(patch, 48000.0f, v, count, resources, plan));
    }
    return VoiceBank::poly(VoicePoolLayout::of(count), std::move(voices));
  }
  VoiceBank mono() const {
    return VoiceBank::mono(std::make_unique<MonoModularVoice>(
        MonoModularVoice::create(ModularVoice::create(patch, 48000.0f, 0, 1, resources, plan), kFallbackMonoConfig)));
  }
};

// Built once on first use and shared by the tests as a constant; the state that changes lives in
// the banks made from it.
const Program& oscillator() {
  static const Program p(oscillator_program());
  return p;
}
const Program& moment() {
  static const Program p(moment_program());
  return p;
}

// An instrument's voices, clock and cold twin, and the block state.
struct Rig {
  VoiceBank voices;
  VoiceBank twin;
  VoiceTransport clock{};
  VoiceTransport twin_clock{};
  StagedBlockState state{};
  bool musical_clock = false;

  // The twin gets the same number of voices as the owner, since frames are copied voice by voice.
  // The clock starts at 1000 and not 0, so an expected count also shows that the starting position
  // was kept.
  Rig(const Program& program, std::size_t count) : voices(program.bank(count)), twin(program.bank(count)) {
    clock.frames = 1000;
  }
  Rig(VoiceBank owner, VoiceBank copy) : voices(std::move(owner)), twin(std::move(copy)) { clock.frames = 1000; }
  // Put together anew for each call, so a change to `musical_clock` during a test takes effect at
  // the next attempt.
  StagedParties parties() { return StagedParties{voices, clock, twin, twin_clock, 48000.0f, musical_clock}; }

  void begin(std::uint32_t frames) { staged_frames::begin_block(state, voices, clock, frames); }
  StagedFrameResult attempt() { return staged_frames::attempt_frame(state, parties()); }
  // A commit needs nothing but the block state, because the voices and clock have already moved on
  // during the attempt. A discard needs the parties, since it writes both back.
  void commit() { staged_frames::commit_frame(state); }
  void discard() { staged_frames::discard_frame(state, parties()); }
  StagedFrames frames() const { return staged_frames::rendered_frames(state); }
};

using synth_test::bits;

using modular_test::signals_of;

using synth_test::same_bits;

// Voice 2 of 4 made to give a NaN frame: a choke whose fade factor is NaN
// leaves the first frame finite and every later one NaN.
void poison(ModularVoice& voice) {
  voice.choke();
  voice.set_fade_factor(std::numeric_limits<float>::quiet_NaN());
}

TEST(StagedFramesDeathTest, ProtocolMisuseEndsTheThread) {
  // A block holds at most 256 frames, so 257 is the smallest length refused. The braces build a
  // rig of their own because the statement of a death test runs in a child process.
  EXPECT_DEATH(
      {
        Rig rig(oscillator(), 1);
        rig.begin(257);
      },
      "assertion failed: !state.attempted && frames <= STAGED_BLOCK_FRAMES");
  // A new block may not begin while an attempted frame is still waiting for its commit or discard.
  EXPECT_DEATH(
      {
        Rig rig(oscillator(), 1);
        rig.begin(4);
        (void)rig.attempt();
        rig.begin(4);
      },
      "assertion failed: !state.attempted && frames <= STAGED_BLOCK_FRAMES");
  // A second attempt would overwrite the twin's copy of the state before the first, so the first
  // must be settled beforehand.
  EXPECT_DEATH(
      {
        Rig rig(oscillator(), 1);
        rig.begin(4);
        (void)rig.attempt();
        (void)rig.attempt();
      },
      "assertion failed: !state.attempted && state.count < state.frames");
  EXPECT_DEATH(
      {
        Rig rig(oscillator(), 1);
        rig.begin(4);
        rig.commit();
      },
      "assertion failed: state.attempted");
}

TEST(StagedFramesDeathTest, TheFullBlockTakesNoFurtherAttempt) {
  Rig rig(oscillator(), 2);
  rig.voices.note_on(60, 0.0f, 1.0f);
  rig.begin(256);
  for (int f = 0; f < 256; ++f) {
    ASSERT_TRUE(rig.attempt().succeeded());
    rig.commit();
  }
  EXPECT_EQ(rig.frames().left.size(), 256u);
  EXPECT_FALSE(rig.frames().silent);
  // The clock started at 1000 and moved one frame for each of the 256 attempts.
  EXPECT_EQ(rig.clock.frames, 1256u);
  // Nothing is left pending here; the attempt fails because the frame count has reached the
  // block's length.
  EXPECT_DEATH((void)rig.attempt(), "assertion failed: !state.attempted && state.count < state.frames");
}

// With no voice sounding when the block begins, attempts still succeed and count frames, but the
// clock stays at 1000 throughout.
TEST(StagedFrames, ASilentBlockGivesZerosWithoutAdvancingPerFrame) {
  Rig rig(oscillator(), 4);
  rig.begin(3);
  for (int f = 0; f < 3; ++f) {
    ASSERT_TRUE(rig.attempt().succeeded());
    EXPECT_EQ(rig.clock.frames, 1000u);
    rig.commit();
  }
  const StagedFrames frames = rig.frames();
  EXPECT_TRUE(frames.silent);
  ASSERT_EQ(frames.left.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f) {
    // Comparing bits demands positive zero; a negative zero would pass an ordinary comparison.
    EXPECT_EQ(bits(frames.left[f]), 0u);
    EXPECT_EQ(bits(frames.right[f]), 0u);
  }
}

TEST(StagedFrames, EachFrameStartsFromTheBlockClockPlusTheCommittedFrames) {
  Rig rig(oscillator(), 2);
  rig.voices.note_on(60, 0.0f, 1.0f);
  VoiceTransport start{};
  start.frames = 500;
  start.rate = 44100.0;
  // Calls the function directly because the rig's own `begin` would pass the rig's clock, and here
  // the block has to start from a different one.
  staged_frames::begin_block(rig.state, rig.voices, start, 8);
  ASSERT_TRUE(rig.attempt().succeeded());
  // Rebased to the instrument's rate: the 500 frames at 44100 Hz became
  // beats, then one frame was rendered.
  EXPECT_EQ(rig.clock.rate, 48000.0);
  // The count restarts when the rate changes: the 500 earlier frames now live in the anchor as a
  // position, and the 1 is the frame just rendered.
  EXPECT_EQ(rig.clock.frames, 1u);
  EXPECT_EQ(rig.clock.anchor, start.position());
  rig.commit();
  rig.clock.frames = 77;  // whatever happened in between, the block clock holds
  ASSERT_TRUE(rig.attempt().succeeded());
  // The clock was overwritten with 77, yet the second frame starts one frame after the block's
  // start. Each attempt derives its clock from the block clock and the committed count, not from
  // where the last frame left it.
  EXPECT_EQ(rig.clock.anchor, staged_frames::advanced(start, 1).position());
  EXPECT_EQ(rig.clock.frames, 1u);
  rig.commit();
  // A stopped clock stays where it is.
  start.running = 0;
  staged_frames::begin_block(rig.state, rig.voices, start.set_rate(48000.0f), 8);
  ASSERT_TRUE(rig.attempt().succeeded());
  // The frame is rendered, but with `running` at 0 the clock does not move past its starting
  // point.
  EXPECT_EQ(rig.clock, start);
}

TEST(StagedFrames, DiscardingAndAttemptingAgainRendersTheSameFrame) {
  for (const bool musical : {false, true}) {
    Rig rig(oscillator(), 4);
    rig.musical_clock = musical;
    rig.voices.note_on(60, 0.0f, 1.0f);
    rig.voices.note_on(67, 3.0f, 0.7f);
    rig.begin(16);
    // Commits five frames first, so that the discard happens in the middle of a block with
    // oscillators already moving.
    for (int f = 0; f < 5; ++f) {
      ASSERT_TRUE(rig.attempt().succeeded());
      rig.commit();
    }
    const std::vector<float> before = signals_of(rig.voices);
    const VoiceTransport clock_before = rig.clock;
    ASSERT_TRUE(rig.attempt().succeeded());
    // A copy is needed because the discard clears the pending frame whose samples are compared
    // further down.
    const StagedBlockState first = rig.state;
    const std::vector<float> after_first = signals_of(rig.voices);
    const VoiceTransport clock_first = rig.clock;
    // Makes sure the attempt changed the voices. Otherwise the check that the discard restored
    // them would pass even if it did nothing.
    ASSERT_FALSE(same_bits(before, after_first));

    test_support::AllocationCounter allocations;
    rig.discard();
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_FALSE(rig.state.pending);
    EXPECT_TRUE(same_bits(signals_of(rig.voices), before));
    EXPECT_EQ(rig.clock, clock_before);
    for (const ModularVoice& v : rig.voices.voices()) {
      // Idle voices keep their clocks whatever the mode.
      if (!v.sounding()) { EXPECT_EQ(v.transport(), rig.twin.voices()[0].transport()); }
    }

    ASSERT_TRUE(rig.attempt().succeeded());
    EXPECT_EQ(bits(rig.state.pending->left), bits(first.pending->left));
    EXPECT_EQ(bits(rig.state.pending->right), bits(first.pending->right));
    EXPECT_TRUE(same_bits(signals_of(rig.voices), after_first));
    EXPECT_EQ(rig.clock, clock_first);
    // One bit for each copied voice, by position: the two notes took voices 0 and 1, and the idle
    // voices 2 and 3 are left out.
    EXPECT_EQ(rig.state.capture_flags, 0b11u);
    EXPECT_EQ(rig.state.capture_mode, musical);
    rig.commit();
    EXPECT_EQ(rig.frames().left.size(), 6u);
  }
}

// Runs two equal rigs through the same notes, one committing directly and one discarding up to two
// attempts before each commit. Over 300 frames even a small loss in a restore would build up into
// a difference.
TEST(StagedFrames, DiscardsLeaveTheCommittedRunUnchanged) {
  Rig straight(oscillator(), 4);
  Rig staged(oscillator(), 4);
  for (Rig* rig : {&straight, &staged}) {
    rig->musical_clock = true;
    rig->voices.note_on(48, 0.0f, 1.0f);
    rig->voices.note_on(55, -7.0f, 0.5f);
    rig->voices.note_on(64, 12.0f, 0.9f);
  }
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // A fixed generator, so the pattern of discards is the same in each run. Unsigned overflow
    // wraps by definition, and the upper bits are used because the lowest bits of such a generator
    // repeat quickly.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  std::vector<float> expected;
  std::vector<float> got;
  int discards = 0;
  for (int block = 0; block < 3; ++block) {
    // Releasing a note between blocks, on both rigs, brings a voice in its release under the
    // discards as well.
    if (block == 1) {
      straight.voices.note_off(55);
      staged.voices.note_off(55);
    }
    straight.begin(100);
    staged.begin(100);
    for (int f = 0; f < 100; ++f) {
      ASSERT_TRUE(straight.attempt().succeeded());
      straight.commit();
      for (std::uint32_t d = next() % 3; d > 0; --d) {
        ASSERT_TRUE(staged.attempt().succeeded());
        staged.discard();
        ++discards;
      }
      ASSERT_TRUE(staged.attempt().succeeded());
      staged.commit();
    }
    // Both clocks are set from the block's start plus its 100 frames, and the next block begins
    // from there.
    straight.clock = staged_frames::advanced(straight.state.block_clock, 100);
    staged.clock = staged_frames::advanced(staged.state.block_clock, 100);
    for (const Rig* rig : {&straight, &staged}) {
      std::vector<float>& out = rig == &straight ? expected : got;
      const StagedFrames frames = staged_frames::rendered_frames(rig->state);
      out.insert(out.end(), frames.left.begin(), frames.left.end());
      out.insert(out.end(), frames.right.begin(), frames.right.end());
    }
  }
  // Guards against a pattern with hardly any discards, which would make the comparison mean
  // little.
  EXPECT_GT(discards, 50);
  EXPECT_TRUE(same_bits(got, expected));
  EXPECT_TRUE(same_bits(signals_of(staged.voices), signals_of(straight.voices)));
  EXPECT_EQ(staged.clock, straight.clock);
}

// A sum that is not finite is a failure even though no voice reported a fault, so the result names
// no voice. The attempt then counts as made but leaves no pending frame, and a commit ends with a
// different message from the one for a missing attempt.
TEST(StagedFramesDeathTest, ANonFiniteFrameFailsAndCannotBeCommitted) {
  Rig rig(oscillator(), 4);
  for (std::uint8_t key : {60, 62, 64}) rig.voices.note_on(key, 0.0f, 1.0f);
  poison(rig.voices.voices()[2]);
  rig.begin(8);
  ASSERT_TRUE(rig.attempt().succeeded());
  rig.commit();
  const StagedFrameResult result = rig.attempt();
  ASSERT_FALSE(result.succeeded());
  EXPECT_TRUE(std::holds_alternative<InstrumentRenderCause::NonfiniteSample>(result.failure->cause.kind));
  EXPECT_EQ(result.failure->voice, std::nullopt);
  EXPECT_FALSE(rig.state.pending);
  EXPECT_DEATH(rig.commit(), "successful pending frame");
}

// The plain standard for the staged results: voices are rendered directly, frame by frame, and
// added in voice order. Samples are added to what the buffers already hold, which the test of the
// own render uses with a nonzero start.
void reference_frames(VoiceBank& bank, std::span<float> left, std::span<float> right) {
  for (std::size_t f = 0; f < left.size(); ++f) {
    for (ModularVoice& v : bank.voices()) {
      float l = 0.0f;
      float r = 0.0f;
      const FrameResult frame = v.render_checked_frame(l, r);
      ASSERT_TRUE(frame.has_value());
      // An idle voice is skipped entirely and not added as zero.
      if (!frame->sounding) continue;
      left[f] += l;
      right[f] += r;
    }
  }
}

// After one committed frame the voices run from the last to the first, after
// two in voice order: either way the first failing voice is named.
TEST(StagedFrames, AVoiceFaultNamesItsPositionAndIsTakenBack) {
  // One and two committed frames give the failing attempt both voice orders. Running backwards,
  // voice 2 is reached before voice 1, yet voice 1 must be named.
  for (const int committed : {1, 2}) {
    SCOPED_TRACE(committed);
    Rig rig(moment(), 3);
    for (std::uint8_t key : {60, 64, 67}) rig.voices.note_on(key, 0.0f, 1.0f);
    rig.voices.voices()[0].reset();  // the sounding voices are 1 and 2
    rig.begin(8);
    for (int f = 0; f < committed; ++f) {
      ASSERT_TRUE(rig.attempt().succeeded());
      rig.commit();
    }
    const std::vector<float> before = signals_of(rig.voices);
    const VoiceTransport clock = rig.clock;
    // The failed frame's tally holds the work of voice 1's failed frame
    // alone, as the voice rendered on its own gives it.
    VoiceBank reference = moment().bank(3);
    for (std::uint8_t key : {60, 64, 67}) reference.note_on(key, 0.0f, 1.0f);
    reference.voices()[0].reset();
    std::vector<float> scrap_left(static_cast<std::size_t>(committed), 0.0f);
    std::vector<float> scrap_right(static_cast<std::size_t>(committed), 0.0f);
    reference_frames(reference, scrap_left, scrap_right);
    RenderWorkCounters want;
    float l = 0.0f;
    float r = 0.0f;
    const unsigned csr = _mm_getcsr();
    // Switches on flush-to-zero in the SSE control register, and with it the moment source refuses
    // to render. Nothing between here and the restore can leave the test early, so the results are
    // stored first and asserted after the old mode is back.
    _mm_setcsr(csr | 0x8000u);
    const StagedFrameResult result = rig.attempt();
    // The reference voice fails in the same float mode and from the same state, so its counters
    // give the work expected in the failed frame's tally.
    const bool reference_failed = !reference.voices()[1].render_checked_frame(l, r, &want).has_value();
    _mm_setcsr(csr);
    EXPECT_TRUE(reference_failed);
    EXPECT_EQ(result.work, want);
    ASSERT_FALSE(result.succeeded());
    EXPECT_EQ(result.failure->voice, std::optional<std::uint8_t>(1));
    EXPECT_TRUE(result.failure->node.has_value());
    EXPECT_TRUE(std::holds_alternative<MomentSourceError>(result.failure->cause.kind));
    // Bits 1 and 2: both sounding voices were copied, so the discard can restore each of them
    // whichever one failed.
    EXPECT_EQ(rig.state.capture_flags, 0b110u);
    rig.discard();
    EXPECT_TRUE(same_bits(signals_of(rig.voices), before));
    EXPECT_EQ(rig.clock, clock);
    // With the old float mode back, the same frame succeeds, so the fault left nothing behind that
    // blocks a retry.
    const StagedFrameResult again = rig.attempt();
    ASSERT_TRUE(again.succeeded());
    // The moment sources count their work in the frame's tally.
    EXPECT_GT(again.work.counters[0], 0u);
  }
}

TEST(StagedFrames, TheMonophonicVoiceTakesBackItsFrame) {
  Rig rig(oscillator().mono(), oscillator().mono());
  rig.voices.note_on(60, 0.0f, 1.0f);
  rig.voices.note_on(64, 0.0f, 1.0f);
  rig.begin(4);
  ASSERT_TRUE(rig.attempt().succeeded());
  const float first = rig.state.pending->left;
  rig.discard();
  ASSERT_TRUE(rig.attempt().succeeded());
  EXPECT_EQ(bits(rig.state.pending->left), bits(first));
  EXPECT_EQ(rig.state.capture_flags, 1u);

  MonoModularVoice& owner = *rig.voices.mono_voice();
  MonoModularVoice& twin = *rig.twin.mono_voice();
  // Settles the second attempt first, since the lines below use the owner and its twin directly,
  // without the block state.
  rig.discard();
  std::vector<float> l(8, 0.0f);
  std::vector<float> r(8, 0.0f);
  const std::vector<float> before = signals_of(rig.voices);
  test_support::AllocationCounter allocations;
  EXPECT_EQ(owner.capture_frame_twin(twin, false), 1u);
  owner.render(l, r);
  // The count is taken before the comparison, which builds vectors and would add to it. The
  // counter is reset afterwards, and the two parts are added up below.
  const std::uint64_t after_capture = allocations.count();
  ASSERT_FALSE(same_bits(signals_of(rig.voices), before));
  allocations.reset();
  owner.restore_frame_twin(twin, 1u, false);
  EXPECT_EQ(allocations.count() + after_capture, 0u);
  EXPECT_TRUE(same_bits(signals_of(rig.voices), before));
  // The frame twin copies the voice only: the twin's held notes stay its own.
  EXPECT_EQ(twin.held().size(), 0u);
  // An idle voice gives only its clock, and that only in capture mode.
  owner.voice().reset();
  owner.voice().transport().frames = 4321;
  EXPECT_EQ(owner.capture_frame_twin(twin, false), 0u);
  // Nothing was copied: the result is 0 because the voice is idle, and without the capture mode
  // its clock stays behind too.
  EXPECT_NE(twin.voice().transport().frames, 4321u);
  EXPECT_EQ(owner.capture_frame_twin(twin, true), 0u);
  // With the mode on the result is still 0, as no voice state was copied, but the clock now
  // reaches the twin.
  EXPECT_EQ(twin.voice().transport().frames, 4321u);
  owner.voice().transport().frames = 5;
  owner.restore_frame_twin(twin, 0u, false);
  // The restore follows the same rule: with the mode off the owner keeps its 5, and with it on the
  // 4321 saved in the twin comes back.
  EXPECT_EQ(owner.voice().transport().frames, 5u);
  owner.restore_frame_twin(twin, 0u, true);
  EXPECT_EQ(owner.voice().transport().frames, 4321u);
}

// The frames of `bank` rendered one by one, each sounding voice added in
// voice order.
TEST(StagedFrames, TheOwnRenderRunsBlocksOfAtMost256) {
  Rig rig(moment(), 3);
  VoiceBank reference = moment().bank(3);
  for (VoiceBank* bank : {&rig.voices, &reference}) {
    bank->note_on(60, 0.0f, 1.0f);
    bank->note_on(72, 5.0f, 0.5f);
  }
  // Nonzero starting values show that the render adds to the buffers and does not overwrite them.
  std::vector<float> left(600, 0.25f);
  // One sample longer than the left side. The render covers the shorter length, 600, and the extra
  // sample must stay as it was.
  std::vector<float> right(601, -0.25f);
  std::vector<float> want_left = left;
  std::vector<float> want_right(600, -0.25f);
  reference_frames(reference, want_left, want_right);

  test_support::AllocationCounter allocations;
  const RenderReport report = staged_frames::render(rig.state, rig.parties(), left, right);
  EXPECT_EQ(allocations.count(), 0u);
  ASSERT_TRUE(report.complete());
  EXPECT_EQ(report.frames, 600u);
  EXPECT_GT(report.tally.counters[0], 0u);
  EXPECT_FALSE(report.tally.overflow);
  // The last block held the 88 frames left after two of 256.
  EXPECT_EQ(rig.state.frames, 88u);
  EXPECT_EQ(rig.state.committed, 88u);
  // The last block began after two full ones: 1000 plus 512. Its 88 frames then bring the rig's
  // clock to 1600.
  EXPECT_EQ(rig.state.block_clock.frames, 1512u);
  EXPECT_EQ(rig.clock.frames, 1600u);
  EXPECT_TRUE(same_bits(left, want_left));
  EXPECT_TRUE(same_bits(std::vector<float>(right.begin(), right.begin() + 600), want_right));
  EXPECT_EQ(bits(right[600]), bits(-0.25f));
}

// Frames run the voices in either order; the committed sums are the
// voice-order sums whatever the order, with discards between.
TEST(StagedFrames, CommittedFramesAreTheVoiceOrderSums) {
  // Five voices with four notes leave one idle. Float addition depends on the order of its terms,
  // so equal bits show that the samples were summed in voice order even in frames that ran the
  // voices backwards.
  Rig rig(oscillator(), 5);
  VoiceBank reference = oscillator().bank(5);
  for (VoiceBank* bank : {&rig.voices, &reference}) {
    bank->note_on(48, 0.0f, 1.0f);
    bank->note_on(61, 7.0f, 0.3f);
    bank->note_on(70, -11.0f, 0.9f);
    bank->note_on(83, 3.0f, 0.6f);
  }
  constexpr std::size_t kFrames = 24;
  std::vector<float> want_left(kFrames, 0.0f);
  std::vector<float> want_right(kFrames, 0.0f);
  reference_frames(reference, want_left, want_right);
  rig.begin(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    // Every third frame is attempted, discarded and attempted again, 8 of the 24.
    if (f % 3 == 1) {
      ASSERT_TRUE(rig.attempt().succeeded());
      rig.discard();
    }
    ASSERT_TRUE(rig.attempt().succeeded());
    rig.commit();
  }
  const StagedFrames frames = rig.frames();
  EXPECT_TRUE(same_bits(std::vector<float>(frames.left.begin(), frames.left.end()), want_left));
  EXPECT_TRUE(same_bits(std::vector<float>(frames.right.begin(), frames.right.end()), want_right));
  EXPECT_TRUE(same_bits(signals_of(rig.voices), signals_of(reference)));
}

TEST(StagedFrames, TheOwnRenderStopsAtAFailedFrameAndKeepsTheFramesBefore) {
  Rig rig(oscillator(), 2);
  rig.voices.note_on(60, 0.0f, 1.0f);
  rig.voices.note_on(64, 0.0f, 1.0f);
  std::vector<float> left(40, 0.5f);
  std::vector<float> right(40, 0.5f);
  // A full render without a fault comes first, so the failure below meets voices and a clock
  // already in motion.
  ASSERT_TRUE(staged_frames::render(rig.state, rig.parties(), left, right).complete());
  EXPECT_EQ(rig.clock.frames, 1040u);
  std::fill(left.begin(), left.end(), 0.5f);
  std::fill(right.begin(), right.end(), 0.5f);
  poison(rig.voices.voices()[1]);
  const RenderReport report = staged_frames::render(rig.state, rig.parties(), left, right);
  ASSERT_FALSE(report.complete());
  EXPECT_TRUE(std::holds_alternative<InstrumentRenderCause::NonfiniteSample>(report.failure->cause.kind));
  // The choked voice is still finite in frame 0 and turns NaN in frame 1, so one frame is
  // delivered.
  EXPECT_EQ(report.frames, 1u);
  EXPECT_NE(bits(left[0]), bits(0.5f));
  for (std::size_t f = 1; f < left.size(); ++f) {
    // From the failed frame on, the buffers keep their 0.5, so neither the NaN nor part of a sum
    // has been added.
    EXPECT_EQ(bits(left[f]), bits(0.5f));
    EXPECT_EQ(bits(right[f]), bits(0.5f));
  }
  EXPECT_EQ(rig.clock.frames, 1041u);
  // The render took the failed frame back itself, so a new block can begin without a call to
  // discard.
  EXPECT_FALSE(rig.state.attempted);
  EXPECT_FALSE(rig.state.pending);
  EXPECT_TRUE(std::isnan(rig.voices.voices()[1].fade_gain()));  // the state after frame 0
}

// The fault comes before a frame has been committed, so the voices, the clock and the caller's
// left buffer must be exactly as before.
TEST(StagedFrames, AFaultAtTheFirstFrameLeavesEverything) {
  Rig rig(moment(), 2);
  rig.voices.note_on(60, 0.0f, 1.0f);
  const std::vector<float> before = signals_of(rig.voices);
  std::vector<float> left(10, 0.5f);
  std::vector<float> right(10, 0.5f);
  const unsigned csr = _mm_getcsr();
  // The same float mode as in the voice fault test, here for the whole render, so the first frame
  // already fails.
  _mm_setcsr(csr | 0x8000u);
  const RenderReport report = staged_frames::render(rig.state, rig.parties(), left, right);
  _mm_setcsr(csr);
  ASSERT_FALSE(report.complete());
  EXPECT_EQ(report.failure->voice, std::optional<std::uint8_t>(0));
  EXPECT_EQ(report.frames, 0u);
  EXPECT_EQ(rig.clock.frames, 1000u);
  EXPECT_TRUE(same_bits(signals_of(rig.voices), before));
  EXPECT_TRUE(same_bits(left, std::vector<float>(10, 0.5f)));
}

TEST(StagedFrames, AdvancingFoldsAnOverflowingCountIntoBeats) {
  VoiceTransport clock{};
  // One below the largest 128-bit count. Adding 1 still fits and gives the maximum, while adding 5
  // does not.
  clock.frames = ~static_cast<unsigned __int128>(0) - 1;
  clock.tempo = 60.0;
  clock.rate = 1.0;
  const VoiceTransport out = staged_frames::advanced(clock, 5);
  // On overflow the old count moves into the anchor as a position and the new frames are counted
  // from zero, so nothing wraps around.
  EXPECT_EQ(out.frames, 5u);
  EXPECT_EQ(out.anchor, clock.position());
  EXPECT_EQ(staged_frames::advanced(clock, 1).frames, ~static_cast<unsigned __int128>(0));
}

}  // namespace
}  // namespace synth
