/*
 * Drives the handover of prepared effects into a running engine, from publishing to reclaiming. A
 * publisher taken from an enabled engine prepares a package and puts it in the mailbox; a receive
 * at a block start either exchanges the package's rack and chains with the engine's or refuses it.
 * Both ways the package comes back through the mailbox with a status, so the old or unused effects
 * are destroyed by whoever reclaims them. Handoff has to be enabled before the first rendered
 * block, and each success raises a generation counter that engine and publisher share.
 */
#include <gtest/gtest.h>

#include <array>

#include "effects_fixture.hpp"
#include "fx/smoother.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using namespace synth::test;

// Late enabling and repeated enabling give this same text.
constexpr const char* kBeforeRendering = "invalid effect graph: effect handoff must be enabled before rendering";

// Hands ownership to the mailbox and returns a borrowed pointer. Tests use it to alter the package
// after publishing, which works because the receive runs later on the same thread; it dangles once
// the package is destroyed.
PreparedEffects* publish(const EffectPublisher& publisher, const EffectScene& scene) {
  auto package = effect_handoff::prepare(publisher, scene);
  if (!package) throw std::runtime_error(package.error().display_text());
  // Read before the move, which leaves the unique_ptr empty.
  PreparedEffects* raw = package->get();
  publisher.mailbox->publish(std::move(*package));
  return raw;
}

// A refusal carries generation 0, whatever the engine's own counter holds.
EffectHandoffStatus refused(EffectHandoffRefusal refusal) {
  return {EffectHandoffStatus::Kind::Refused, refusal, 0};
}

TEST(EffectHandoff, EnablingIsColdAndOnceAndSizesTheMailbox) {
  SynthEngine rendered = engine_of(1);
  rendered.mark_rendered();
  auto late = enable_effect_handoff(std::move(rendered), 4);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display_text(), kBeforeRendering);

  // The inner call has used up the single enabling, so the outer one fails although no block was
  // rendered.
  auto twice = enable_effect_handoff(enabled(engine_of(1)), 4);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display_text(), kBeforeRendering);

  // Pairs of asked and granted slots: 0 selects the default of 8, values from 1 to 64 are kept,
  // and 1000 is cut to 64.
  const std::pair<std::size_t, std::size_t> capacities[] = {{0, 8}, {1, 1}, {3, 3}, {64, 64}, {1000, 64}};
  for (const auto& [asked, slots] : capacities) {
    const SynthEngine engine = enabled(engine_of(2), asked);
    EXPECT_EQ(publisher_of(engine).mailbox->slot_count(), slots) << asked;
    EXPECT_EQ(engine.effects().generation(), 0u);
    EXPECT_EQ(engine.effects().channel_identity()->track_count, 2u);
  }
  EXPECT_FALSE(engine_of(1).effects().publisher());
}

TEST(EffectHandoff, AtTheLastGenerationItIsRefusedAsExhausted) {
  SynthEngine engine = enabled(installed(engine_of(1), {track_graph(0, plain_chain())}));
  const fx::EffectGraphRuntime* chain = engine.effects().chain(0);
  // Set by hand, since no test could count this far. One more handover would wrap the counter to
  // 0.
  engine.effects().channel_identity()->generation.store(UINT64_MAX);
  const EffectPublisher publisher = publisher_of(engine);
  publish(publisher, {track_graph(0, plain_chain())});
  // The empty outcome tells the caller that nothing changed; the reason travels in the returned
  // package's status.
  EXPECT_FALSE(receive_effect_handoff_at_block_start(engine));
  auto back = reclaim(publisher);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->status, refused(EffectHandoffRefusal::GenerationExhausted));
  EXPECT_EQ(engine.effects().chain(0), chain);
  EXPECT_EQ(engine.effects().generation(), UINT64_MAX);
}

TEST(EffectHandoff, APackageOfAnotherEngineIsRefusedAsWrongChannel) {
  SynthEngine engine = enabled(engine_of(1));
  const SynthEngine other = enabled(engine_of(1));
  // Both engines have one track and the same rate, so the channel identity alone tells them apart.
  auto package = effect_handoff::prepare(publisher_of(other), {track_graph(0, plain_chain())});
  ASSERT_TRUE(package);
  EXPECT_EQ(effect_handoff::preflight(engine, **package), std::unexpected(EffectHandoffRefusal::WrongChannel));
  // An engine without handoff enabled has no channel, and so matches no package.
  EXPECT_EQ(effect_handoff::preflight(engine_of(1), **package), std::unexpected(EffectHandoffRefusal::WrongChannel));
  // Preflight yields the generation the package would get, here 0 + 1, and leaves the engine as it
  // is.
  EXPECT_EQ(effect_handoff::preflight(other, **package), 1u);
}

// The new bus runs at another rate, so it cannot take over the old state.
TEST(EffectHandoff, ABusThatCannotTakeTheOldStateIsRefusedAndNothingChanges) {
  SynthEngine engine = enabled(installed(engine_of(1), {track_graph(0, tail_chain()), bus_graph(tail_chain())}));
  // One block fills the echo and reverb, so the old bus has state worth keeping.
  std::array<float, 256> left{}, right{};
  render_block(engine, 0, left, right);
  const fx::EffectGraphRuntime* bus = engine.effects().bus();
  const fx::EffectGraphRuntime* chain = engine.effects().chain(0);
  const EffectRack* rack = engine.effects().rack();

  const EffectPublisher publisher = publisher_of(engine);
  PreparedEffects* package = publish(publisher, {track_graph(0, tail_chain()), bus_graph(tail_chain())});
  const fx::EffectGraphDocument other_rate = tail_chain();
  // The document is the same and the rate alone differs: a 30 ms echo spans 1440 frames at 48000
  // but 1323 at 44100. The bus is swapped in after publishing because prepare builds for the
  // engine's own rate.
  auto prepared = fx::fx_graph::prepare_runtime(other_rate, 44100.0f);
  package->rack->bus.emplace(fx::EffectGraphRuntime::construct(*prepared));
  const EffectRack* offered = package->rack.get();

  EXPECT_FALSE(receive_effect_handoff_at_block_start(engine));
  auto back = reclaim(publisher);
  ASSERT_EQ(back.get(), package);
  EXPECT_EQ(back->status, refused(EffectHandoffRefusal::IncompatibleRetainedState));
  EXPECT_EQ(back->rack.get(), offered);
  // The track chain matches the old one, yet it too stays in the package: one unfit runtime
  // refuses the whole set, with no half-done exchange.
  EXPECT_NE(back->chains[0], nullptr);
  EXPECT_EQ(engine.effects().bus(), bus);
  EXPECT_EQ(engine.effects().chain(0), chain);
  EXPECT_EQ(engine.effects().rack(), rack);
  EXPECT_FALSE(bus->is_silent());
  EXPECT_EQ(engine.effects().generation(), 0u);
}

// Two tracks with tails and a limited one, a bus with tails, stages: an
// identical scene handed over in the middle of the sound continues exactly
// as if nothing had happened. The old effects come back in the package.
TEST(EffectHandoff, AnEqualSceneHandedOverMidNoteIsBitIdenticalToNoHandoff) {
  // Track 2 is left without a graph to cover an empty chain slot.
  const EffectScene scene = {track_graph(0, tail_chain()), track_graph(1, limited_chain()), bus_graph(tail_chain())};
  dsp::ResourcePool pool({std::uint64_t{1} << 30, 100000});
  SynthEngine moved = enabled(installed(engine_of(3, pool), scene), 2);
  SynthEngine still = installed(engine_of(3), scene);
  // Taken with one set installed, as the unit for the storage checks below.
  const dsp::StorageSize installed_storage = pool.retained();
  const EffectPublisher publisher = publisher_of(moved);
  const EffectRack* old_rack = moved.effects().rack();
  const fx::EffectGraphRuntime* old_chain = moved.effects().chain(0);

  for (int block = 0; block < 40; ++block) {
    // Block 6 starts at frame 1536, inside the 3000-frame burst, so the exchange falls on live
    // input as well as tails.
    if (block == 6) {
      PreparedEffects* package = publish(publisher, scene);
      package->snapshot = ReplacementSnapshot{1, 11, 22, false, nullptr};
      // Old and new effects are both paid for until the returned package is destroyed.
      EXPECT_EQ(pool.retained().bytes, 2 * installed_storage.bytes);
      // The receive runs on the render path, so it must not allocate; the count brackets that call
      // alone.
      const std::uint64_t allocations = test_support::thread_allocation_count();
      const auto outcome = receive_effect_handoff_at_block_start(moved);
      EXPECT_EQ(test_support::thread_allocation_count(), allocations);
      // Generation 1, a snapshot that was taken, and its two numbers passed through.
      EXPECT_EQ(outcome, (EffectHandoffOutcome{1, true, 11, 22}));
    }
    std::array<float, 256> a_l{}, a_r{}, b_l{}, b_r{};
    render_block(moved, block * 256u, a_l, a_r);
    render_block(still, block * 256u, b_l, b_r);
    // Compared without tolerance, so a single lost delay sample or restarted smoother fails.
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(a_l[i], b_l[i]) << block << ":" << i;
      ASSERT_EQ(a_r[i], b_r[i]) << block << ":" << i;
    }
    // The last block ends at frame 10240, long after the burst, so this rules out having compared
    // silence with silence.
    if (block == 39) {
      EXPECT_NE(a_l[255], 0.0f);  // the tails still sound
    }
  }
  EXPECT_NE(moved.effects().rack(), old_rack);
  EXPECT_EQ(moved.effects().generation(), 1u);
  EXPECT_EQ(publisher.identity->generation.load(), 1u);

  auto back = reclaim(publisher);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->status, (EffectHandoffStatus{EffectHandoffStatus::Kind::HandedOver, {}, 1}));
  EXPECT_TRUE(back->snapshot->consumed);
  EXPECT_EQ(back->rack.get(), old_rack);
  EXPECT_EQ(back->chains[0].get(), old_chain);
  EXPECT_EQ(back->chains[2], nullptr);
  // The reservation moves with the effects it pays for, so the package now holds the old set's.
  EXPECT_EQ(back->reservation->size(), installed_storage);
  EXPECT_EQ(reclaim(publisher), nullptr);
  // Destroying the package frees the old set and brings the pool from two units back to one.
  back.reset();
  EXPECT_EQ(pool.retained(), installed_storage);
}

TEST(EffectHandoff, AMovedDryWetGlidesAlongItsSmoothing) {
  SynthEngine engine = enabled(installed(engine_of(1), {bus_graph(tail_chain(0.25))}));
  std::array<float, 256> left{}, right{};
  render_block(engine, 0, left, right);
  publish(publisher_of(engine), {bus_graph(tail_chain(0.75))});
  ASSERT_TRUE(receive_effect_handoff_at_block_start(engine));
  const auto mix = [&engine]() -> const fx::OnePoleSmoother& {
    // node() takes a position, so 2 is the third node, the reverb with id 3.
    for (const auto& slot : engine.effects().bus()->node(2).parameters) {
      if (slot.descriptor.key == K::mix) return slot.smoother;
    }
    throw std::logic_error("no dry/wet");
  };
  // The smoother keeps the old value and takes the new target; starting at 0.75 would click.
  EXPECT_EQ(mix().value(), 0.25);
  EXPECT_EQ(mix().target(), 0.75);
  float l = 0.0f, r = 0.0f;
  engine.effects().process_bus(std::span(&l, 1), std::span(&r, 1), 120.0);
  const double c = fx::OnePoleSmoother::coefficient_for(10.0, 48000.0);
  // One frame moves the value by c times the remaining distance, 0.75 - 0.25 = 0.5.
  EXPECT_EQ(mix().value(), 0.25 + c * 0.5);
  // With the first frame this makes 480, which is 10 ms at 48000.
  for (int i = 0; i < 479; ++i) engine.effects().process_bus(std::span(&l, 1), std::span(&r, 1), 120.0);
  EXPECT_LT(mix().value(), 0.75);
  // 0.5 is halfway from 0.25 to 0.75.
  EXPECT_GT(mix().value(), 0.5);
}

TEST(EffectHandoff, AReceiveBeforeTheLoopLatchesTheLoopsReceiveForOneBlock) {
  SynthEngine engine = enabled(installed(engine_of(1), {track_graph(0, plain_chain())}), 4);
  const EffectPublisher publisher = publisher_of(engine);
  publish(publisher, {track_graph(0, plain_chain())});
  // A receive outside the loop sets the latch, so the block that follows cannot take a second
  // package.
  ASSERT_TRUE(receive_effect_handoff(engine));
  EXPECT_EQ(engine.effects().channel_state(), EngineEffects::ChannelState::Latched);
  publish(publisher, {track_graph(0, plain_chain())});
  // This call clears the latch and leaves the waiting package in the mailbox.
  EXPECT_FALSE(receive_effect_handoff_at_block_start(engine));
  EXPECT_EQ(engine.effects().channel_state(), EngineEffects::ChannelState::Enabled);
  // The same package is now taken as generation 2; it has no snapshot, hence false and zeros.
  EXPECT_EQ(receive_effect_handoff_at_block_start(engine), (EffectHandoffOutcome{2, false, 0, 0}));
  EXPECT_EQ(engine.effects().channel_state(), EngineEffects::ChannelState::Enabled);
  EXPECT_FALSE(receive_effect_handoff_at_block_start(engine));
}

}  // namespace
}  // namespace synth
