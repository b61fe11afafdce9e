/*
 * Checks the sizing done before a runtime exists, and that construction keeps to it.
 * node_state_layout and graph_history_bytes give the sizes per node and graph, prepare_runtime
 * adds parameters, compensation and latency, and construct builds from that result.
 * storage_for_scene adds up several prepared graphs and the delay that aligns their tracks. Bad
 * input comes back as an error value, while a preparation that no longer fits its document makes
 * construct throw. Allocation counters tie the predicted numbers to the real ones.
 */
#include "fx/graph/setup.hpp"

#include <gtest/gtest.h>

#include "base/invariant.hpp"
#include "runtime_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using namespace fx::testing;
using K = EffectParameterKey;

// Yields a graph in which the node under test sits at position 1, behind the input.
EffectGraphDocument single(EffectNodeKind kind) { return chain_of({kind}); }

// Byte counts are pinned per kind and rate. The chorus needs 2888 frames at 48 kHz, and at two
// 4-byte samples each that is 23104 bytes; kinds without history, such as the gain or an expander
// with lookahead off, give 0.
TEST(GraphHistory, SizesPerKindAndRate) {
  struct Case {
    EffectNodeKind kind;
    float rate;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {of(EffectKind::chorus), 48000.0f, 23104},
      {of(EffectKind::chorus), 44100.0f, 21232},
      {EffectNodeKind::phaser(12), 48000.0f, 384},
      {of(EffectKind::gain), 96000.0f, 0},
      {of(EffectKind::true_peak_limiter), 48000.0f, 10272},
      {of(EffectKind::resonance_suppressor), 48000.0f, 2048 * 16},
      {of(EffectKind::resonance_suppressor), 8000.0f, 256 * 16},
      {EffectNodeKind::expander(ExpanderLookahead::long_), 48000.0f, 480 * 16},
      {EffectNodeKind::expander(ExpanderLookahead::off), 48000.0f, 0},
  };
  for (const Case& c : cases) {
    const auto bytes = fx_graph::graph_history_bytes(single(c.kind), c.rate);
    ASSERT_TRUE(bytes) << kind_name(c.kind.tag);
    EXPECT_EQ(*bytes, c.bytes) << kind_name(c.kind.tag) << " at " << c.rate;
  }
}

TEST(GraphHistory, RefusesBadShapesRatesAndTooMuchHistory) {
  const auto phaser = fx_graph::history_bytes(single(EffectNodeKind::phaser(13)), 48000.0f, 0);
  ASSERT_FALSE(phaser);
  EXPECT_EQ(phaser.error().display_text(), "synthesis storage does not match a valid construction shape");

  const EffectGraphDocument input_only{kSchema, {make_node(1, of(EffectKind::input))}, 1};
  // The rates lie 1 Hz outside each end of 8000 to 384000, plus NaN. Even a graph without any
  // history is refused, so the rate is checked on its own account.
  for (const float rate : {7999.0f, 384001.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const auto bytes = fx_graph::graph_history_bytes(input_only, rate);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().display_text(), "effect graph sample rate must be finite8..=384kHz");
  }
  // Five echoes of 5 s at 384 kHz need about 77 MB.
  const auto long_echo = EffectNodeKind::echo(5000.0f);
  // One such echo holds 1920004 frames of 8 bytes, about 15.4 MB. Five come to 76.8 MB and are
  // refused, four to 61.4 MB and are accepted, so the limit lies between them.
  const auto many = fx_graph::graph_history_bytes(chain_of({long_echo, long_echo, long_echo, long_echo, long_echo}),
                                                  384000.0f);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().display_text(), "effect graph exceeds its document/node/connection/history limit");
  EXPECT_TRUE(fx_graph::graph_history_bytes(chain_of({long_echo, long_echo, long_echo, long_echo}), 384000.0f));
}

// A long echo needs its delay in frames plus 4: 5 s at 48 kHz is 240000 + 4. The shortest case
// doesn't follow this, as 1 ms at 8 kHz is 8 frames but 16 are kept.
TEST(RuntimePreparation, LayoutsKeepTheBindingSampleCounts) {
  struct Case {
    EffectNodeKind kind;
    float rate;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {EffectNodeKind::echo(1.0f), 8000.0f, 16},
      {EffectNodeKind::echo(5000.0f), 384000.0f, 1920004},
      {EffectNodeKind::echo(5000.0f), 48000.0f, 240004},
      {of(EffectKind::chorus), 48000.0f, 2888},
      {of(EffectKind::chorus), 44100.0f, 2654},
  };
  for (const Case& c : cases) {
    const auto layout = node_state_layout(c.kind, c.rate);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->history_frames, c.frames) << kind_name(c.kind.tag) << " at " << c.rate;
    const auto history = node_history_storage(*layout);
    ASSERT_TRUE(history);
    // Two channels of 4-byte samples, held in two allocations: one buffer per channel.
    EXPECT_EQ(*history, (dsp::StorageSize{2 * 4 * c.frames, 2}));
  }
  const auto phaser = node_state_layout(EffectNodeKind::phaser(13), 48000.0f);
  ASSERT_FALSE(phaser);
  EXPECT_EQ(phaser.error(), EffectGraphError::storage(dsp::StorageLayoutError::InvalidShape));
}

TEST(RuntimePreparation, InputOnlyGraphAndCompensationBuffers) {
  const EffectGraphDocument input_only{kSchema, {make_node(1, of(EffectKind::input))}, 1};
  const auto prepared = fx_graph::prepare_runtime(input_only, 48000.0f);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->storage.allocations, 4u);
  EXPECT_EQ(prepared->total_latency, 0u);
  ASSERT_EQ(prepared->nodes.size(), 1u);
  EXPECT_TRUE(prepared->nodes[0].parameters.empty());

  const EffectGraphDocument limited{kSchema,
                                    {make_node(1, of(EffectKind::input)),
                                     make_node(2, of(EffectKind::true_peak_limiter), {{1, 1}}),
                                     make_node(3, of(EffectKind::mixer), {{2, 0.5}, {1, 0.5}})},
                                    3};
  const auto with_delay = fx_graph::prepare_runtime(limited, 48000.0f);
  ASSERT_TRUE(with_delay);
  // The limiter's own path needs no delay, while the direct input waits 384 frames for it. The
  // total latency is that of the slowest path.
  EXPECT_EQ(with_delay->nodes[2].compensation, (std::vector<std::uint64_t>{0, 384}));
  EXPECT_EQ(with_delay->total_latency, 384u);
}

TEST(RuntimePreparation, EveryKindPreparesAndBuilds) {
  for (std::uint8_t n = 1; n < kEffectKindCount; ++n) {
    EffectNodeKind kind = of(static_cast<EffectKind>(n));
    // Echo and phaser take a size, so they are rebuilt with a concrete one before preparation.
    if (kind.tag == EffectKind::echo) kind = EffectNodeKind::echo(250.0f);
    if (kind.tag == EffectKind::phaser) kind = EffectNodeKind::phaser(2);
    const EffectGraphDocument d = single(kind);
    const auto prepared = fx_graph::prepare_runtime(d, 32000.0f);
    ASSERT_TRUE(prepared) << kind_name(kind.tag) << ": " << prepared.error().display_text();
    const EffectGraphRuntime runtime = EffectGraphRuntime::construct(*prepared);
    EXPECT_EQ(runtime.node(1).kind, kind);
  }
}

TEST(RuntimeConstruction, AllocatesExactlyThePreparedStorageAndNothingPerBlock) {
  const EffectGraphDocument d = chain_of(runnable_kinds());
  for (const float rate : {44100.0f, 96000.0f}) {
    const auto prepared = fx_graph::prepare_runtime(d, rate);
    ASSERT_TRUE(prepared) << prepared.error().display_text();
    // Started after preparation, so that the count compared below is that of construct alone.
    test_support::AllocationCounter counter;
    EffectGraphRuntime runtime = EffectGraphRuntime::construct(*prepared);
    EXPECT_EQ(counter.count(), prepared->storage.allocations) << rate;
    counter.reset();
    float x = 0.25f;
    for (int i = 0; i < 256; ++i) {
      runtime.process_block(x, -x);
      x = -x * 0.999f;
    }
    runtime.set_control_target(4, static_cast<std::uint8_t>(K::gain_db), 3.0);
    runtime.reset_state();
    (void)runtime.is_silent();
    EffectGraphRuntime other = EffectGraphRuntime::construct(*prepared);
    // Building the second runtime allocates too, so the counter restarts here and the zero below
    // speaks for the transfer alone.
    counter.reset();
    EXPECT_TRUE(other.transfer_state_from(runtime));
    EXPECT_EQ(counter.count(), 0u) << rate;
  }
}

// Each runnable kind alone, so a miscounted kind is named.
TEST(RuntimeConstruction, EveryKindCountsItsOwnAllocations) {
  for (const EffectNodeKind kind : runnable_kinds()) {
    const EffectGraphDocument d = single(kind);
    const auto prepared = fx_graph::prepare_runtime(d, 48000.0f);
    ASSERT_TRUE(prepared) << kind_name(kind.tag);
    test_support::AllocationCounter counter;
    EffectGraphRuntime runtime = EffectGraphRuntime::construct(*prepared);
    EXPECT_EQ(counter.count(), prepared->storage.allocations) << kind_name(kind.tag);
  }
}

// Parameters from the document apply as soon as the runtime is built, before any frame: an offset
// of -100 ms at 48 kHz is -4800 frames, and ping-pong is already on.
TEST(RuntimeConstruction, EchoOffsetAndMismatchedLayout) {
  const EffectGraphDocument d{kSchema,
                              {make_node(1, of(EffectKind::input)),
                               make_node(2, EffectNodeKind::echo(500.0f), {{1, 1}},
                                         {{K::stereo_offset_ms, -100.0}, {K::ping_pong, 1.0}})},
                              2};
  const EffectGraphRuntime runtime = runtime_of(d);
  const EchoNode* echo = runtime.node(1).processor.echo();
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->engine().offset_current(), -4800.0);
  EXPECT_TRUE(echo->engine().ping_pong());

  auto prepared = fx_graph::prepare_runtime(d, 48000.0f);
  ASSERT_TRUE(prepared);
  // Gives the echo node a chorus layout. Construct must notice that kind and layout disagree and
  // throw, since building on would use buffers of the wrong size.
  prepared->nodes[1].layout = node_state_layout(of(EffectKind::chorus), 48000.0f).value();
  try {
    (void)EffectGraphRuntime::construct(*prepared);
    ADD_FAILURE();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(),
              "internal error: entered unreachable code: the borrowed document retains its validated processor layout");
  }
}

TEST(SceneStorage, AlignmentDelayAndLimits) {
  auto latent = [](EffectKind k) {
    return EffectGraphDocument{kSchema,
                               {make_node(1, of(EffectKind::input)), make_node(2, of(k), {{1, 1}})},
                               2};
  };
  const std::vector<EffectBusGraph> buses = {{EffectBus::track_bus(0), latent(EffectKind::gain)},
                                             {EffectBus::track_bus(1), latent(EffectKind::saturation)},
                                             {EffectBus::track_bus(2), latent(EffectKind::true_peak_limiter)}};
  std::uint64_t graphs = 0;
  for (const auto& b : buses) graphs += fx_graph::prepare_runtime(b.graph, 48000.0f)->storage.bytes;
  const auto total = fx_graph::storage_for_scene(buses, 3, 48000.0f);
  ASSERT_TRUE(total) << total.error().display_text();
  // What remains after the graphs is the delay bringing every track to the limiter's 384 frames:
  // 384 for the gain track, 342 for the saturation track and none for the limiter's own, so 726
  // frames of 8 bytes.
  EXPECT_EQ(*total - graphs, 5808u);

  // Without any bus graph there is no latency to align to, so the track count adds nothing.
  EXPECT_EQ(fx_graph::storage_for_scene({}, 0, 48000.0f).value(), 0u);
  EXPECT_EQ(fx_graph::storage_for_scene({}, 40, 48000.0f).value(), 0u);

  // Tracks beyond the 256th count at the largest latency: 255 tracks short of
  // 384 samples each, whatever the track count.
  const std::vector<EffectBusGraph> wide(buses.begin() + 2, buses.end());
  const std::uint64_t limiter = fx_graph::prepare_runtime(wide[0].graph, 48000.0f)->storage.bytes;
  // One of the 256 counted tracks carries the limiter and needs no delay, leaving 255 · 384 · 8 =
  // 783360 bytes on top of its graph.
  EXPECT_EQ(fx_graph::storage_for_scene(wide, 60000, 48000.0f).value(), 255u * 384u * 8u + limiter);
  const auto bad_rate = fx_graph::storage_for_scene(buses, 3, 1000.0f);
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(bad_rate.error(), EffectGraphError::sample_rate());
}

} // namespace
} // namespace fx
