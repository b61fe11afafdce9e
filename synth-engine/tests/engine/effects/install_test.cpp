/*
 * Checks cold installation of an effect scene: when it is allowed, how track delays are lined up,
 * and what it costs. A scene is first prepared, which sums its history and storage, then admitted
 * to the pool as one reservation and built. Installing works once per engine and before any block;
 * an engine without a pool skips the budget.
 */
#include <gtest/gtest.h>

#include "effects_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using namespace synth::test;

constexpr const char* kOnce = "invalid effect graph: effects must be installed once during cold construction";

TEST(InsertEffects, InstallingAfterABlockOrASecondTimeIsRefused) {
  // The second scene is empty, and still counts as a second installation.
  auto twice = install_insert_effects(installed(engine_of(1), {track_graph(0, plain_chain())}), {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display_text(), kOnce);

  // An empty scene builds no rack but uses up the one installation all the same.
  auto empty_then_again = install_insert_effects(installed(engine_of(1), {}), {bus_graph(plain_chain())});
  ASSERT_FALSE(empty_then_again);
  EXPECT_EQ(empty_then_again.error().display_text(), kOnce);

  SynthEngine rendered = engine_of(1);
  rendered.mark_rendered();
  auto late = install_insert_effects(std::move(rendered), {track_graph(0, plain_chain())});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display_text(), kOnce);
}

TEST(InsertEffects, TwoBusGraphsAreADuplicateBus) {
  // The two graphs differ, so it is the shared bus and not equal content that is refused.
  auto refused = install_insert_effects(engine_of(2), {bus_graph(plain_chain()), bus_graph(saturating_chain())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "invalid effect graph: duplicate effect bus");
}

TEST(InsertEffects, StagesLineEveryTrackUpWithTheSlowestChain) {
  const SynthEngine engine = installed(engine_of(4), {track_graph(0, plain_chain()), track_graph(1, saturating_chain()),
                                                      track_graph(2, limited_chain()), bus_graph(saturating_chain())});
  const EffectRack* rack = engine.effects().rack();
  ASSERT_NE(rack, nullptr);
  ASSERT_EQ(rack->stages.size(), 4u);
  // Each stage adds what its chain lacks against the slowest, 384 frames: 384 - 0, 384 - 42 = 342,
  // 384 - 384 = 0, and the full 384 without a chain.
  const float delays[] = {384.0f, 342.0f, 0.0f, 384.0f};  // track 3 has no chain
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(rack->stages[t].delay(), delays[t]) << t;
    // A stage with nothing to delay owns no delay line.
    EXPECT_EQ(rack->stages[t].line() != nullptr, delays[t] > 0.0f) << t;
  }
  // Lined-up tracks take 384 frames and the bus saturation adds 42, making 426.
  EXPECT_EQ(engine.effects().latency(), 384u + 42u);
  EXPECT_EQ(engine.telemetry()->effect_latency.load(), 384u + 42u);
  EXPECT_NE(engine.effects().chain(2), nullptr);
  EXPECT_EQ(engine.effects().chain(3), nullptr);
  EXPECT_NE(engine.effects().bus(), nullptr);

  // Both tracks have latency 0, so no stages are built. The bus limiter delays the whole mix alike
  // and needs no lining up.
  const SynthEngine flat = installed(engine_of(2), {track_graph(0, plain_chain()), bus_graph(limited_chain())});
  ASSERT_NE(flat.effects().rack(), nullptr);
  EXPECT_TRUE(flat.effects().rack()->stages.empty());
  EXPECT_EQ(flat.telemetry()->effect_latency.load(), 384u);

  const SynthEngine none = installed(engine_of(2), {});
  EXPECT_FALSE(none.effects().has_rack());
  EXPECT_EQ(none.telemetry()->effect_latency.load(), 0u);
}

// Four 5-second echoes a graph at 384 kHz: each graph stays under its own
// limit, three of them pass the scene's 2^27 bytes of history.
TEST(InsertEffects, HistoryAboveTheSceneLimitIsRefused) {
  // Each echo needs 1,920,000 frames of delay, 5 seconds at 384000.
  const fx::EffectNodeKind echo = fx::EffectNodeKind::echo(5000.0f);
  const fx::EffectGraphDocument d = chain_of({echo, echo, echo, echo});
  auto two = prepare_effect_scene({track_graph(0, d), bus_graph(d)}, 384000.0f, 2);
  ASSERT_TRUE(two) << two.error().display_text();
  EXPECT_LE(two->history_bytes, std::uint64_t{134217728});
  // Scales two graphs to three, showing that the refusal below comes from the sum and not from one
  // large graph.
  EXPECT_GT(two->history_bytes * 3 / 2, std::uint64_t{134217728});

  auto three = prepare_effect_scene({track_graph(0, d), track_graph(1, d), bus_graph(d)}, 384000.0f, 2);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().display_text(), "effect graph exceeds its document/node/connection/history limit");
}

EffectScene pooled_scene() {
  return {track_graph(0, tail_chain()), track_graph(1, limited_chain()), bus_graph(tail_chain())};
}

TEST(InsertEffects, TheWholeSceneIsAdmittedInOneReservationOrNotAtAll) {
  const EffectScene scene = pooled_scene();
  // Rate and track count match the engines built below; otherwise the storage figures would not be
  // comparable.
  auto prepared = prepare_effect_scene(scene, 48000.0f, 3);
  ASSERT_TRUE(prepared);
  const dsp::StorageSize storage = prepared->storage;
  ASSERT_GT(storage.bytes, 0u);

  // One byte short, with enough allocations, so bytes alone decide.
  dsp::ResourcePool short_pool({storage.bytes - 1, storage.allocations});
  auto refused = install_insert_effects(engine_of(3, short_pool), scene);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, fx::EffectGraphErrorKind::Resource);
  EXPECT_EQ(refused.error().display_text(), "synthesis memory budget exceeded");
  // A refused scene leaves nothing reserved.
  EXPECT_EQ(short_pool.retained(), dsp::StorageSize{});

  // An exact fit is admitted, so the limit is inclusive.
  dsp::ResourcePool pool({storage.bytes, storage.allocations});
  {
    auto engine = install_insert_effects(engine_of(3, pool), scene);
    ASSERT_TRUE(engine) << engine.error().display_text();
    // The pool's total equals the scene's storage, so the silent engine itself reserves nothing
    // here.
    EXPECT_EQ(pool.retained(), storage);
    EXPECT_EQ(engine->effects().reservation()->size(), storage);
  }
  // The engine owns the reservation and gave it back at the end of the scope.
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
}

// Every allocation the built effects make is counted, apart from the vector
// of chain slots that stands for the tracks' own records.
TEST(InsertEffects, BuildingAllocatesExactlyThePreparedStorage) {
  const EffectScene scene = pooled_scene();
  auto prepared = prepare_effect_scene(scene, 48000.0f, 3);
  ASSERT_TRUE(prepared);
  const std::uint64_t before = test_support::thread_allocation_count();
  auto set = build_effect_set(*prepared, 3, nullptr);
  // Read before the assertion, so that the build alone falls between the two counts.
  const std::uint64_t made = test_support::thread_allocation_count() - before;
  ASSERT_TRUE(set);
  EXPECT_EQ(made, prepared->storage.allocations + 1);
}

}  // namespace
}  // namespace synth
