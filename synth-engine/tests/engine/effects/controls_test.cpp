/*
 * Checks that live effect parameters change in batches that apply completely or not at all.
 * EffectControlBatch::make refuses bad counts and duplicates, while preflight and apply compare
 * the batch with the engine: its identity, graph generation, routing topology, addresses and
 * values. The fixture holds an engine with its publisher and the documents it was built from,
 * because a batch must present the same topology. A batch that has been applied is marked as
 * committed and cannot be used again.
 */
#include "synth/engine/effects/controls.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "effects_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using namespace synth::test;
using fx::EffectControlError;
using fx::EffectControlErrorKind;

const std::uint8_t kMix = static_cast<std::uint8_t>(K::mix);

// Eight tracks, a chain on track 0 and a bus graph.
struct ControlledEngine {
  // The two graphs start from different mix values, 0.3 and 0.4, so a test can tell which one an
  // update reached.
  fx::EffectGraphDocument chain = tail_chain(0.3);
  fx::EffectGraphDocument bus = tail_chain(0.4);
  // Members are initialised in the order they are declared: the engine needs both documents, and
  // the publisher needs the engine. Changing the order would read members before they exist.
  SynthEngine engine = make(chain, bus);
  EffectPublisher publisher = *engine.effects().publisher();

  static SynthEngine make(const fx::EffectGraphDocument& chain, const fx::EffectGraphDocument& bus) {
    auto done = enable_effect_handoff(installed(engine_of(8), {track_graph(0, chain), bus_graph(bus)}), 4);
    return std::move(*done);
  }
  std::vector<EffectTopologyEntry> topology() const {
    return {{EffectControlTarget::track_chain(0), chain}, {EffectControlTarget::bus(), bus}};
  }
  // Without an explicit generation the batch is made for the engine's current one, so a test
  // passes a number when it needs a fixed source generation.
  EffectControlBatch batch(std::vector<EffectControlUpdate> updates, std::optional<std::uint64_t> generation = {}) {
    auto made = EffectControlBatch::make(publisher, generation.value_or(engine.effects().generation()), topology(),
                                         std::move(updates));
    if (!made) throw std::runtime_error(display_text(made.error()));
    return std::move(*made);
  }
  // Reads the value the smoother is heading for, not the one reached so far, so a change shows
  // without rendering audio. The result -1.0 means that no mix parameter was found. The node that
  // updates address as 3 is read here as node(2).
  double mix_target(const fx::EffectGraphRuntime* runtime) const {
    for (const auto& slot : runtime->node(2).parameters) {
      if (slot.descriptor.key == K::mix) return slot.smoother.target();
    }
    return -1.0;
  }
};

EffectControlUpdate mix_of(EffectControlTarget target, double value) { return {target, 3, kMix, value}; }

TEST(EffectControlBatches, CountsAndDuplicatesAreRefusedWhereBatchesAreMade) {
  ControlledEngine c;
  const auto kind_of = [&](std::vector<EffectControlUpdate> updates) {
    auto made = EffectControlBatch::make(c.publisher, 0, c.topology(), std::move(updates));
    return made ? std::optional<EffectControlErrorKind>() : made.error().kind;
  };
  EXPECT_EQ(kind_of({}), EffectControlErrorKind::BatchSize);
  std::vector<EffectControlUpdate> many;
  // The node numbers differ, so the batch of 257 is refused for its size and not for duplicates.
  // With 256 it is accepted although these nodes need not exist, since addresses are checked
  // against the engine later.
  for (std::uint32_t n = 0; n < 257; ++n) many.push_back({EffectControlTarget::bus(), n, kMix, 0.5});
  EXPECT_EQ(kind_of(many), EffectControlErrorKind::BatchSize);
  many.pop_back();
  EXPECT_EQ(kind_of(many), std::nullopt);
  // The two bus updates are not adjacent and have different values, so duplicates are found by
  // address across the whole batch.
  EXPECT_EQ(kind_of({mix_of(EffectControlTarget::bus(), 0.5), mix_of(EffectControlTarget::track_chain(0), 0.5),
                     mix_of(EffectControlTarget::bus(), 0.6)}),
            EffectControlErrorKind::DuplicateTarget);
  EXPECT_EQ(display_text(EffectControlError::of(EffectControlErrorKind::BatchSize)),
            "effect control batch must contain 1..=256 updates");
}

TEST(EffectControlBatches, ApplyingSetsTheTargetsOnceWithoutAllocating) {
  ControlledEngine c;
  EffectControlBatch batch =
      c.batch({mix_of(EffectControlTarget::track_chain(0), 0.75), mix_of(EffectControlTarget::bus(), 0.1)});
  EXPECT_TRUE(effect_controls::preflight(c.engine, batch));
  // Preflight alone must not move a target, so the mix is still at its starting value.
  EXPECT_EQ(c.mix_target(c.engine.effects().chain(0)), 0.3);
  // The count is taken after the batch has been made, so just the apply call is measured.
  const std::uint64_t allocations = test_support::thread_allocation_count();
  EXPECT_TRUE(effect_controls::apply(c.engine, batch));
  EXPECT_EQ(test_support::thread_allocation_count(), allocations);
  EXPECT_TRUE(batch.committed());
  EXPECT_EQ(c.mix_target(c.engine.effects().chain(0)), 0.75);
  EXPECT_EQ(c.mix_target(c.engine.effects().bus()), 0.1);

  auto again = effect_controls::apply(c.engine, batch);
  ASSERT_FALSE(again);
  EXPECT_EQ(display_text(again.error()), "effect controls were already committed");
}

TEST(EffectControlBatches, RefusalsChangeNothingAndShowTheirText) {
  ControlledEngine c;
  ControlledEngine other;
  // Setting the counter to 3 by hand lets a batch be made for generation 3. The handoff below then
  // raises it to 4, which makes that batch stale.
  c.engine.effects().channel_identity()->generation.store(3);
  EffectControlBatch stale = c.batch({mix_of(EffectControlTarget::bus(), 0.5)}, 3);

  {
    auto package = effect_handoff::prepare(c.publisher, {track_graph(0, c.chain), bus_graph(c.bus)});
    c.publisher.mailbox->publish(std::move(*package));
    ASSERT_TRUE(receive_effect_handoff_at_block_start(c.engine));
  }
  ASSERT_EQ(c.engine.effects().generation(), 4u);

  struct Case {
    EffectControlBatch batch;
    std::string text;
  };
  std::vector<EffectControlUpdate> bus_update = {mix_of(EffectControlTarget::bus(), 0.5)};
  // Generation and topology are right here, which leaves the publisher of the other engine as the
  // reason for refusal.
  auto foreign = *EffectControlBatch::make(other.publisher, 4, c.topology(), bus_update);
  auto missing_entry = *EffectControlBatch::make(c.publisher, 4, {{EffectControlTarget::bus(), c.bus}}, bus_update);
  auto wrong_entry = *EffectControlBatch::make(
      c.publisher, 4, {{EffectControlTarget::track_chain(0), plain_chain()}, {EffectControlTarget::bus(), c.bus}}, bus_update);
  // The list has the expected two entries but names the bus twice and leaves out track 0, so
  // comparing lengths would not be enough.
  auto twice_named = *EffectControlBatch::make(
      c.publisher, 4, {{EffectControlTarget::bus(), c.bus}, {EffectControlTarget::bus(), c.bus}}, bus_update);
  Case cases[] = {
      {std::move(stale), "effect control source generation 3 is stale; current is 4"},
      {c.batch({mix_of(EffectControlTarget::bus(), 0.2), mix_of(EffectControlTarget::track_chain(0), std::nan(""))}),
       "effect control value is outside its portable physical domain"},
      {c.batch({mix_of(EffectControlTarget::track_chain(7), 0.5)}), "effect control address is unavailable"},
      {c.batch({mix_of(EffectControlTarget::track_chain(9), 0.5)}), "effect control address is unavailable"},
      {c.batch({{EffectControlTarget::bus(), 99, kMix, 0.5}}), "effect control address is unavailable"},
      {std::move(foreign), "effect controls belong to a different engine"},
      {std::move(missing_entry), "effect controls require the same complete routing topology"},
      {std::move(wrong_entry), "effect controls require the same complete routing topology"},
      {std::move(twice_named), "effect controls require the same complete routing topology"},
  };
  for (Case& k : cases) {
    auto checked = effect_controls::apply(c.engine, k.batch);
    ASSERT_FALSE(checked) << k.text;
    EXPECT_EQ(display_text(checked.error()), k.text);
    EXPECT_FALSE(k.batch.committed());
  }
  EXPECT_EQ(c.mix_target(c.engine.effects().bus()), 0.4);
  EXPECT_EQ(c.mix_target(c.engine.effects().chain(0)), 0.3);

  auto stale_again = EffectControlBatch::make(c.publisher, 3, c.topology(), bus_update);
  EXPECT_EQ(debug_text(effect_controls::preflight(c.engine, *stale_again).error()),
            "StaleGeneration { expected: 3, actual: 4 }");
  // This engine has no handoff enabled, and the batch is stale as well. The expected error is
  // about the engine, so identity is checked before generation.
  auto disabled = effect_controls::preflight(engine_of(1), *stale_again);
  EXPECT_EQ(disabled.error().kind, EffectControlErrorKind::ForeignEngine);
}

}  // namespace
}  // namespace synth
