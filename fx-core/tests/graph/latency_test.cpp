/*
 * Checks how latency is planned for one effect graph and summed up for a set of bus graphs. A
 * document is compiled first, then planned: each node's connections get the delay that lines them
 * up with the slowest one, and the total is the latency at the output node. The storage size of
 * those delays is checked up to its overflow limit. The bus tests cover the limits, the order in
 * which errors are reported and the latency per track and for the master.
 */
#include "fx/graph/latency.hpp"

#include <gtest/gtest.h>

#include "fx/graph/buses.hpp"
#include "runtime_fixture.hpp"

namespace fx {
namespace {

using U = std::vector<std::uint64_t>;

using testing::make_node;
using testing::of;

LatencyPlan plan_of(const EffectGraphDocument& d) {
  // The error text is only evaluated when the expectation fails. That failure does not stop the
  // test, so an empty plan is returned instead of dereferencing a failed result.
  auto compiled = compile_effect_graph(d);
  EXPECT_TRUE(compiled) << compiled.error().display_text();
  return compiled ? plan_latency_compensation(d, *compiled) : LatencyPlan{};
}

TEST(LatencyPlan, ChainsParallelPathsAndNoLatency) {
  const EffectGraphDocument chain{18,
                                  {make_node(1, of(EffectKind::input)), make_node(2, of(EffectKind::saturation), {{1, 1}}),
                                   make_node(3, of(EffectKind::gain), {{2, 1}})},
                                  3};
  const LatencyPlan p = plan_of(chain);
  EXPECT_EQ(p.total_latency, 42u);
  // One list per node in document order; a list stays empty when no connection of that node needs
  // a delay.
  EXPECT_EQ(p.compensation, (std::vector<U>{{}, {}, {}}));

  const EffectGraphDocument limiter{18,
                                    {make_node(1, of(EffectKind::input)), make_node(2, of(EffectKind::true_peak_limiter), {{1, 1}}),
                                     make_node(3, of(EffectKind::gain), {{1, 1}}),
                                     make_node(4, of(EffectKind::mixer), {{2, 0.5}, {3, 0.5}})},
                                    4};
  const LatencyPlan q = plan_of(limiter);
  EXPECT_EQ(q.total_latency, 384u);
  // The limiter path arrives 384 frames late and the gain path at once, so the mixer's second
  // connection waits 384. Entries follow the order of the connections, not the node ids.
  EXPECT_EQ(q.compensation, (std::vector<U>{{}, {}, {}, {0, 384}}));

  const EffectGraphDocument parallel{18,
                                     {make_node(1, of(EffectKind::input)), make_node(2, of(EffectKind::saturation), {{1, 1}}),
                                      make_node(3, of(EffectKind::saturation), {{1, 1}}),
                                      make_node(4, of(EffectKind::mixer), {{2, 1}, {3, 1}, {3, 1}})},
                                     4};
  const LatencyPlan r = plan_of(parallel);
  EXPECT_EQ(r.total_latency, 42u);
  // All three connections arrive 42 late, including the repeated one from node 3, so nothing has
  // to wait and the list is empty rather than filled with zeros.
  EXPECT_EQ(r.compensation, (std::vector<U>{{}, {}, {}, {}}));

  const EffectGraphDocument off{18,
                                {make_node(1, of(EffectKind::input)),
                                 make_node(2, EffectNodeKind::expander(ExpanderLookahead::off), {{1, 1}})},
                                2};
  EXPECT_EQ(plan_of(off), LatencyPlan{});
}

TEST(LatencyPlan, ExpanderLookaheadsAndOutputBeforeTheLatentNode) {
  // input -> long expander (480) and medium expander (240) -> mixer; output is the input.
  const EffectGraphDocument d{18,
                              {make_node(1, of(EffectKind::input)),
                               make_node(2, EffectNodeKind::expander(ExpanderLookahead::long_), {{1, 1}}),
                               make_node(3, EffectNodeKind::expander(ExpanderLookahead::medium), {{1, 1}}),
                               make_node(4, of(EffectKind::mixer), {{3, 1}, {2, 1}, {1, 1}}),
                               make_node(5, EffectNodeKind::expander(ExpanderLookahead::short_), {{4, 1}})},
                              1};
  const LatencyPlan p = plan_of(d);
  EXPECT_EQ(p.total_latency, 0u);
  // Index 3 is node 4, the mixer. Its slowest connection is 480 late, so the ones arriving at 240,
  // 480 and 0 wait 240, 0 and 480. The delays are planned although the output is taken before the
  // mixer, which keeps the total at 0.
  EXPECT_EQ(p.compensation[3], (U{240, 0, 480}));
  auto latency = fx_graph::graph_latency(EffectGraphDocument{d.schema_version, d.nodes, 5});
  ASSERT_TRUE(latency);
  // With node 5 as the output, the mixer's 480 is followed by the short expander's 96.
  EXPECT_EQ(*latency, 576u);
  auto bytes = compensation_storage_bytes(p);
  ASSERT_TRUE(bytes);
  // The delays 240 and 480 add up to 720 frames, at 8 bytes each.
  EXPECT_EQ(*bytes, 720u * 8);
}

TEST(LatencyPlan, StorageOverflow) {
  LatencyPlan p;
  // This many frames take 2^63 - 8 bytes, the largest multiple of 8 below 2^63. One more frame,
  // even in another node's list, makes 2^63 and must be refused.
  p.compensation = {{(std::uint64_t{1} << 60) - 1}};
  EXPECT_EQ(compensation_storage_bytes(p).value(), ((std::uint64_t{1} << 60) - 1) * 8);
  p.compensation = {{(std::uint64_t{1} << 60) - 1}, {1}};
  auto overflow = compensation_storage_bytes(p);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display_text(), "synthesis storage exceeds an addressable allocation layout");
  // In 64 bits this sum wraps round to 1, which would pass as 8 bytes, so the addition needs its
  // own check and not just the multiplication.
  p.compensation = {{~std::uint64_t{0}, 2}};
  EXPECT_FALSE(compensation_storage_bytes(p));
}

TEST(GraphChecks, PassCompileErrorsThrough) {
  const EffectGraphDocument bad{4, {make_node(1, of(EffectKind::input))}, 1};
  EXPECT_EQ(fx_graph::validate_graph(bad).error().display_text(), "unsupported effect graph schema");
  EXPECT_EQ(fx_graph::graph_latency(bad).error().display_text(), "unsupported effect graph schema");
  const EffectGraphDocument good{1, {make_node(1, of(EffectKind::input))}, 1};
  EXPECT_TRUE(fx_graph::validate_graph(good));
  EXPECT_EQ(fx_graph::graph_latency(good).value(), 0u);
}

EffectGraphDocument graph_with(EffectKind kind, std::size_t extra_gains = 0) {
  EffectGraphDocument d{18, {make_node(1, of(EffectKind::input)), make_node(2, of(kind), {{1, 1}})}, 2};
  // The extra gains hang off the input and never reach the output, node 2; they only raise the
  // node count.
  for (std::uint32_t i = 0; i < extra_gains; ++i) d.nodes.push_back(make_node(3 + i, of(EffectKind::gain), {{1, 1}}));
  return d;
}

TEST(SceneBuses, Validation) {
  const std::string limit = "effect graph exceeds its document/node/connection/history limit";
  auto text = [](const std::vector<EffectBusGraph>& buses, std::uint32_t tracks) {
    auto r = fx_graph::validate_track_graphs(buses, tracks);
    return r ? std::string("ok") : r.error().display_text();
  };
  // The largest set accepted: 256 tracks and the master, 257 buses.
  std::vector<EffectBusGraph> full{{EffectBus::master(), graph_with(EffectKind::gain)}};
  for (unsigned t = 0; t < 256; ++t) {
    full.push_back({EffectBus::track_bus(static_cast<std::uint8_t>(t)), graph_with(EffectKind::gain)});
  }
  EXPECT_EQ(text(full, 256), "ok");
  std::vector<EffectBusGraph> too_many = full;
  // The 258th bus is also a second master, yet the limit is what gets reported, so the count is
  // checked before duplicates.
  too_many.push_back({EffectBus::master(), graph_with(EffectKind::gain)});
  EXPECT_EQ(text(too_many, 256), limit);

  const EffectBusGraph g{EffectBus::track_bus(3), graph_with(EffectKind::gain)};
  EXPECT_EQ(text({g, g}, 8), "invalid effect graph: duplicate effect bus");
  const EffectBusGraph m{EffectBus::master(), graph_with(EffectKind::gain)};
  EXPECT_EQ(text({m, m}, 8), "invalid effect graph: duplicate effect bus");
  // With 4 tracks the valid indices are 0 to 3.
  EXPECT_EQ(text({{EffectBus::track_bus(4), graph_with(EffectKind::gain)}}, 4),
            "invalid effect graph: unknown effect track");
  // A fault inside a bus's graph keeps its own message, without the bus prefix.
  EXPECT_EQ(text({{EffectBus::track_bus(3), EffectGraphDocument{4, {}, 0}}}, 4), "unsupported effect graph schema");

  std::vector<EffectBusGraph> nodes;
  for (unsigned t = 0; t < 16; ++t) {
    // Input, gain and 62 extra gains make 64 nodes, so 16 tracks hold 1,024. The single-node
    // master added below brings the total to 1,025, over the limit across all buses though each
    // graph is small.
    nodes.push_back({EffectBus::track_bus(static_cast<std::uint8_t>(t)), graph_with(EffectKind::gain, 62)});
  }
  EXPECT_EQ(text(nodes, 16), "ok");
  nodes.push_back({EffectBus::master(), EffectGraphDocument{1, {make_node(1, of(EffectKind::input))}, 1}});
  EXPECT_EQ(text(nodes, 16), limit);
}

TEST(SceneBuses, Latencies) {
  const std::vector<EffectBusGraph> buses{
      {EffectBus::track_bus(2), graph_with(EffectKind::true_peak_limiter)},
      {EffectBus::track_bus(0), graph_with(EffectKind::gain)},
      {EffectBus::track_bus(1), graph_with(EffectKind::saturation)},
      {EffectBus::master(), graph_with(EffectKind::true_peak_limiter)},
  };
  auto latency = fx_graph::compile_track_graphs(buses, 4);
  ASSERT_TRUE(latency);
  // Indexed by track, whatever the order of the buses. Track 3 has no graph and gets 0, and the
  // master's latency is kept apart.
  EXPECT_EQ(latency->track_latency, (U{0, 42, 384, 0}));
  EXPECT_EQ(latency->track_count, 4u);
  EXPECT_EQ(latency->max_track_latency, 384u);
  EXPECT_EQ(latency->master_latency, 384u);

  auto many = fx_graph::compile_track_graphs({}, 300);
  ASSERT_TRUE(many);
  // The table stops at 256 entries, as many as an 8-bit bus index can name, while the track count
  // keeps the 300 asked for.
  EXPECT_EQ(many->track_latency.size(), 256u);
  EXPECT_EQ(many->track_count, 300u);
  EXPECT_EQ(many->max_track_latency, 0u);
  EXPECT_EQ(fx_graph::compile_track_graphs({{EffectBus::track_bus(9), graph_with(EffectKind::gain)}}, 2)
                .error()
                .display_text(),
            "invalid effect graph: unknown effect track");
}

} // namespace
} // namespace fx
