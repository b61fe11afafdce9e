/*
 * Runs whole modular instruments to check their staged storage, which holds a twin of the
 * instrument's state so that a rendered frame can be kept or taken back. Small patches built here
 * go into an instrument; the storage either comes with it or is requested later, and is then
 * compared with its owner through cold_twin::of. Rendering needs that storage in place first:
 * begin_block opens a block, then each attempt_frame is followed by commit_frame or discard_frame.
 * Further tests follow the storage's reservation in a resource pool and the fatal checks that
 * guard the order of calls.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "modular/host/voice_signals.hpp"
#include "modular/program_helpers.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/host/staging/twin.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/bits.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// An oscillator (1) into the output (2); monophonic with `mono`.
std::shared_ptr<const CompiledPatch> oscillator_patch(bool mono = false) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  CompiledPatch p = b.build();
  if (mono) {
    // The config has to be stored first, because play_mode on the next line is derived from it;
    // setting one without the other would leave the patch with two different answers about being
    // monophonic.
    p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Exponential, 20.0f, 30.0f}};
    p.play_mode = PlayMode::mono(p.monophonic->config());
  }
  // Instruments share the patch by pointer, so it is frozen as const before anyone holds it.
  return std::make_shared<const CompiledPatch>(std::move(p));
}

// A wavetable of three frames, prepared the way the compiler prepares it.
std::shared_ptr<const WavetableTemplate> three_frames() {
  // Built once, on the first call, and shared by later calls, so the preparation cost is paid a
  // single time and each caller holds the same template.
  static const std::shared_ptr<const WavetableTemplate> made = [] {
    std::vector<std::vector<float>> frames(3, std::vector<float>(256));
    for (std::size_t f = 0; f < 3; ++f) {
      for (std::size_t i = 0; i < 256; ++i) {
        const double x = 6.283185307179586 * static_cast<double>(i) / 256.0;
        // Frame f carries harmonic f + 1 at amplitude 1 / (f + 1), so the three frames differ in
        // shape and level. At i = 32, x is pi/4, and frame 1 holds sin(pi/2) / 2 = 0.5.
        frames[f][i] = static_cast<float>(std::sin(x * static_cast<double>(f + 1)) / static_cast<double>(f + 1));
      }
    }
    auto t = wavetable_preparation::prepare_template(frames);
    // ASSERT_TRUE returns without a value and would not compile in a lambda that returns a
    // pointer, so a failed preparation is recorded here and handed on as null.
    EXPECT_TRUE(t);
    return t ? *t : nullptr;
  }();
  return made;
}

// A wavetable node (1) reading that wavetable through the moment law, into
// the output (2).
std::shared_ptr<const CompiledPatch> moment_patch() {
  ProgramBuilder b;
  NodeKind wavetable{NodeType::Wavetable};
  // The node finds its table by this number, which has to equal the WavetableId given to
  // b.wavetable below.
  wavetable.asset = 1;
  b.node(1, wavetable, modular_test::law(PhaseSourceLaw::Moment20));
  b.node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  b.wavetable(CompiledWavetable{WavetableId{1}, nullptr, WavetableTemplateEntry{three_frames(), 0}, 7});
  return std::make_shared<const CompiledPatch>(b.build());
}

using modular_test::signals_of;

using synth_test::same_bits;

using modular_test::kRoomy;

// Renders through the public render call, first with success and then with a forced failure, and
// checks that the report, the clock, the voices and the output buffers agree in both cases.
TEST(StagedInstrument, AMomentPatchRendersInBlocksThroughItsStagedStorage) {
  ModularInstrument instrument = ModularInstrument::build(moment_patch(), 48000.0f, 2);
  ModularInstrumentState& state = instrument.state();
  ASSERT_NE(state.staged, nullptr);  // created with the instrument
  ASSERT_EQ(instrument.staged_block_render(), &instrument);
  state.voices.note_on(60, 0.0f, 1.0f);
  std::vector<float> left(600, 0.0f);
  std::vector<float> right(600, 0.0f);
  // Counting begins after the output buffers exist, so that the zero expected below covers the
  // render alone.
  test_support::AllocationCounter allocations;
  instrument.render(left, right);
  EXPECT_EQ(allocations.count(), 0u);
  const RenderReport& report = instrument.last_render_report();
  ASSERT_TRUE(report.complete()) << display_text(*report.failure);
  EXPECT_EQ(report.frames, 600u);
  EXPECT_GT(report.tally.counters[0], 0u);
  EXPECT_EQ(state.staged->report.frames, 600u);
  EXPECT_EQ(state.staged->report.tally, report.tally);
  // The last block holds what remains of the render: 600 - 512 = 88 frames. The report above adds
  // up all 600.
  EXPECT_EQ(state.staged->block.frames, 88u);
  EXPECT_EQ(state.clock.frames, 600u);
  bool sounded = false;
  for (float v : left) sounded = sounded || v != 0.0f;
  EXPECT_TRUE(sounded);

  // A frame that fails stops the render; it is taken back.
  const std::vector<float> before = signals_of(state.voices);
  // The filler is not zero, so that even silence written by the failing render would show. One
  // buffer serves as both channels because nothing may be written to it.
  std::vector<float> more(100, 0.5f);
  const unsigned csr = _mm_getcsr();
  // Bit 15 of the SSE control register turns on flush-to-zero, and a render under it is expected
  // to fail. The saved value goes back right after the call, before any check runs under the
  // changed mode.
  _mm_setcsr(csr | 0x8000u);
  instrument.render(more, more);
  _mm_setcsr(csr);
  const RenderReport& failed = instrument.last_render_report();
  ASSERT_FALSE(failed.complete());
  EXPECT_EQ(failed.failure->voice, std::optional<std::uint8_t>(0));
  // The failure strikes the first frame, so no frame counts as rendered and the clock stays at the
  // 600 of the earlier render.
  EXPECT_EQ(failed.frames, 0u);
  EXPECT_EQ(state.clock.frames, 600u);
  EXPECT_TRUE(same_bits(signals_of(state.voices), before));
  EXPECT_TRUE(same_bits(more, std::vector<float>(100, 0.5f)));
}

// Follows one instrument from having no storage, through a request that copies its current state,
// to a frame that is discarded and then attempted again.
TEST(StagedInstrument, StagedStorageOnDemandMakesATwinOfTheSameShape) {
  ModularInstrument instrument = ModularInstrument::build(oscillator_patch(), 48000.0f, 4);
  ModularInstrumentState& state = instrument.state();
  EXPECT_EQ(instrument.staged_block_render(), nullptr);
  EXPECT_EQ(cold_twin::of(state), nullptr);
  for (std::uint8_t key : {60, 62, 64}) state.voices.note_on(key, 0.0f, 1.0f);
  // Notes 60, 62 and 64 took voices 0, 1 and 2. Resetting the first two leaves voice 2 as the one
  // sounding voice, so a mix-up of voice indices would show.
  state.voices.voices()[0].reset();
  state.voices.voices()[1].reset();
  VoiceTransport transport{};
  // A clock that differs from the default proves that the twin copies it rather than starting from
  // a fresh one.
  transport.frames = 4800;
  transport.tempo = 90.0;
  instrument.set_transport(transport);

  EXPECT_TRUE(instrument.admit_staged_storage());
  ModularInstrumentState* twin = cold_twin::of(state);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->voices.voices().size(), 4u);
  EXPECT_TRUE(cold_twin::uses_owner_resources(state, *twin));
  EXPECT_EQ(twin->clock, state.clock);
  EXPECT_EQ(twin->patch, state.patch);
  EXPECT_TRUE(same_bits(signals_of(twin->voices), signals_of(state.voices)));
  EXPECT_TRUE(twin->voices.voices()[2].sounding());
  // The twin has no staged storage of its own, so twins do not nest.
  EXPECT_EQ(twin->staged, nullptr);
  EXPECT_EQ(staged_reservation(state), nullptr);  // built without a pool

  // A second request keeps the first twin.
  ASSERT_TRUE(instrument.try_admit_staged_storage().has_value());
  EXPECT_EQ(cold_twin::of(state), twin);

  // Voice 2 is captured in full; discarding gives it its exact state back.
  StagedBlockRender& staged = *instrument.staged_block_render();
  // Opens a block of four frames at the current clock. The frame attempts below need an open
  // block.
  staged.begin_block(state.clock, 4);
  const std::vector<float> before = signals_of(state.voices);
  test_support::AllocationCounter allocations;
  ASSERT_TRUE(staged.attempt_frame().succeeded());
  // Bit v stands for voice v, so 0b100 says that voice 2 alone was captured.
  EXPECT_EQ(state.staged->block.capture_flags, 0b100u);
  EXPECT_FALSE(state.staged->block.capture_mode);
  staged.discard_frame();
  // The count is read before signals_of builds its vector, which allocates. The second attempt is
  // counted from zero and both parts are added at the end.
  const std::uint64_t during = allocations.count();
  EXPECT_TRUE(same_bits(signals_of(state.voices), before));
  allocations.reset();
  ASSERT_TRUE(staged.attempt_frame().succeeded());
  staged.commit_frame();
  EXPECT_EQ(allocations.count() + during, 0u);
  // Two frames were attempted but the discarded one leaves no trace, so one frame is ready out of
  // the four announced.
  EXPECT_EQ(staged.rendered_frames().left.size(), 1u);
  EXPECT_FALSE(staged.rendered_frames().silent);
}

TEST(StagedInstrument, ATwinOfAnotherShapeIsNotItsOwners) {
  ModularInstrument four = ModularInstrument::build(oscillator_patch(), 48000.0f, 4);
  // These instruments reuse the patch pointer of the first, so the voice count or the sample rate
  // is the difference that makes the check fail, not the patch.
  ModularInstrument three = ModularInstrument::build(four.state().patch, 48000.0f, 3);
  ModularInstrument other_rate = ModularInstrument::build(four.state().patch, 44100.0f, 4);
  ASSERT_TRUE(four.admit_staged_storage());
  const ModularInstrumentState& twin = *cold_twin::of(four.state());
  EXPECT_TRUE(cold_twin::uses_owner_resources(four.state(), twin));
  EXPECT_FALSE(cold_twin::uses_owner_resources(three.state(), twin));
  EXPECT_FALSE(cold_twin::uses_owner_resources(other_rate.state(), twin));
  // Another build of the same patch has resources of its own.
  ModularInstrument again = ModularInstrument::build(four.state().patch, 48000.0f, 4);
  EXPECT_FALSE(cold_twin::uses_owner_resources(again.state(), twin));
}

TEST(StagedInstrument, TheMonophonicTwinKeepsTheHeldNotesAndHold) {
  ModularInstrument instrument = ModularInstrument::build(oscillator_patch(true), 48000.0f, 8);
  ModularInstrumentState& state = instrument.state();
  ASSERT_FALSE(state.voices.is_poly());
  state.voices.note_on(60, 0.0f, 1.0f);
  state.voices.note_on(64, 0.0f, 1.0f);
  // Hold has to be on before key 64 is let go. It keeps the released key in the held list, which
  // is why the twin is expected to show two held notes.
  state.voices.set_hold(true);
  state.voices.note_off(64);
  ASSERT_TRUE(instrument.admit_staged_storage());
  const MonoModularVoice& twin = *cold_twin::of(state)->voices.mono_voice();
  EXPECT_EQ(twin.held().size(), 2u);
  EXPECT_TRUE(twin.hold());
  EXPECT_EQ(twin.current_plain_key(), state.voices.mono_voice()->current_plain_key());
  EXPECT_EQ(twin.config(), state.voices.mono_voice()->config());
}

// Compares both ways of paying for a twin, at admission and on demand, and expects the same size
// for each.
TEST(StagedInstrument, TheStagedReservationComesFromTheInstrumentsPool) {
  const dsp::ResourcePool pool(kRoomy);
  const auto patch = oscillator_patch();
  // With the checkpoint flag the twin's part of the voices' reservation
  // becomes the staged reservation.
  const auto recipe = *StorageRecipe::plan(patch, 48000.0f, 4, true);
  // One reservation covers the whole recipe, and it is then split between the live voices and the
  // twin. The pool's retained total therefore equals recipe.total, with nothing added for the
  // split.
  auto checkpointed = ModularInstrument::admit(patch, 48000.0f, 4, pool, true);
  ASSERT_TRUE(checkpointed);
  ASSERT_NE(checkpointed->state().staged, nullptr);
  EXPECT_EQ(pool.retained(), recipe.total);
  const dsp::StorageSize twin_size = *cold_twin::storage_size(recipe.voices);
  ASSERT_NE(staged_reservation(checkpointed->state()), nullptr);
  EXPECT_EQ(staged_reservation(checkpointed->state())->size(), twin_size);
  EXPECT_EQ(checkpointed->state().live_reservation->size(), recipe.voices.single);

  // On demand the same size is reserved on top.
  std::optional<ModularInstrument> plain;
  plain.emplace(*ModularInstrument::admit(patch, 48000.0f, 4, pool, false));
  // This amount already includes both instruments, so the sum checked below isolates what the twin
  // adds.
  const dsp::StorageSize before = pool.retained();
  ASSERT_TRUE(plain->try_admit_staged_storage().has_value());
  EXPECT_EQ(staged_reservation(plain->state())->size(), twin_size);
  EXPECT_EQ(pool.retained(), *before.checked_add(twin_size));
  plain.reset();
  // With the plain instrument gone, its own share and its twin's are both back, and the
  // checkpointed instrument's share is what remains.
  EXPECT_EQ(pool.retained(), recipe.total);
}

TEST(StagedInstrumentDeathTest, ARefusedReservationIsAnsweredOrEndsTheThread) {
  const auto patch = oscillator_patch();
  const auto recipe = *StorageRecipe::plan(patch, 48000.0f, 2, false);
  // Room for the instrument and nothing more.
  const dsp::ResourcePool pool(dsp::ResourceLimits{recipe.total.bytes, recipe.total.allocations});
  auto instrument = ModularInstrument::admit(patch, 48000.0f, 2, pool, false);
  ASSERT_TRUE(instrument);
  // The try form hands the refusal back as an error and leaves the instrument without storage and
  // the pool's total unchanged.
  const auto refused = instrument->try_admit_staged_storage();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<AdmissionError::LimitExceeded>(refused.error().kind));
  EXPECT_EQ(instrument->staged_block_render(), nullptr);
  EXPECT_EQ(pool.retained(), recipe.total);
  // The form without try treats the same refusal as fatal. EXPECT_DEATH runs it in a child
  // process, so this process carries on.
  EXPECT_DEATH((void)instrument->admit_staged_storage(), "modular staged storage must be admitted");
}

TEST(StagedInstrumentDeathTest, TheRendererNeedsItsStorageInPlace) {
  EXPECT_DEATH(
      {
        ModularInstrument instrument = ModularInstrument::build(oscillator_patch(), 48000.0f, 1);
        instrument.begin_block(VoiceTransport{}, 4);
      },
      "cold staged storage");
  // An attempt checks for the storage by itself, so it ends the thread even when no begin_block
  // came before it.
  EXPECT_DEATH(
      {
        ModularInstrument instrument = ModularInstrument::build(oscillator_patch(), 48000.0f, 1);
        (void)instrument.attempt_frame();
      },
      "cold staged storage");
  // Storage found where an attempt's storage goes back is not released on
  // the audio thread: it is a broken invariant.
  EXPECT_DEATH(
      {
        ModularInstrument instrument = ModularInstrument::build(oscillator_patch(), 48000.0f, 1);
        ASSERT_TRUE(instrument.admit_staged_storage());
        StagedStoragePtr taken = staged_storage::take(instrument.state());
        EXPECT_EQ(instrument.staged_block_render(), nullptr);
        ASSERT_TRUE(instrument.admit_staged_storage());
        staged_storage::put_back(instrument.state(), std::move(taken));
      },
      "staged storage stays out of its place during an attempt");
}

}  // namespace
}  // namespace synth
