/*
 * Pins down how an effect graph document is compiled: the schema version a node needs, the
 * documents that are refused and with which text, and the order and inputs of an accepted graph.
 * Small builders supply the valid remainder of a document, so that a table row shows little more
 * than the property it tests. compile_error() turns a compile into a string, which lets refusals
 * and acceptances share the same kind of table. Several limits are fixed from both sides, such as
 * 65 nodes refused and 64 accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/numbers.hpp"
#include "fx/graph/document.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using base::kNaN;

// A parameter missing from the map is not set at all. That matters for the schema version, because
// a key can raise it merely by being present: gain_db at 0.0 is enough to make a stereo_width node
// too new for schema 17.
EffectNode node(std::uint32_t id, EffectNodeKind kind, std::map<K, double> parameters = {},
                std::vector<EffectConnection> inputs = {}) {
  return {id, kind, std::move(parameters), std::move(inputs)};
}

EffectNode input_node(std::uint32_t id = 1) { return node(id, EffectNodeKind::of(EffectKind::input)); }

// input(1) -> one node(2) -> output 2, at the newest schema.
EffectGraphDocument chain(EffectNode second) {
  // The caller's id is overwritten because the output names node 2. An empty input list gets a
  // unity connection from the input node, while a caller that brings its own connections, such as
  // the self loop, keeps them unchanged.
  second.id = 2;
  if (second.inputs.empty()) second.inputs.push_back({1, 1.0});
  return {18, {input_node(), std::move(second)}, 2};
}

// The version belongs to the pair of kind and key, not to the key alone: width needs 5 on an echo
// but only 2 on stereo_width. A kind can also need a later version without any key, as
// pattern_delay does with 11.
TEST(RequiredSchemaVersion, BaseAndRaisingKeys) {
  struct Case {
    EffectNode node;
    std::uint32_t version;
  };
  const Case cases[] = {
      {node(1, EffectNodeKind::of(EffectKind::gain)), 1},
      {node(1, EffectNodeKind::echo(200.0f), {{K::delay_ms, 10.0}}), 1},
      {node(1, EffectNodeKind::echo(200.0f), {{K::width, 1.0}}), 5},
      {node(1, EffectNodeKind::of(EffectKind::reverb), {{K::tank_diffusion, 0.5}}), 5},
      {node(1, EffectNodeKind::of(EffectKind::stereo_width), {{K::image_monitor, 1.0}}), 18},
      {node(1, EffectNodeKind::of(EffectKind::stereo_width), {{K::width, 1.0}}), 2},
      {node(1, EffectNodeKind::of(EffectKind::stereo_width), {{K::gain_db, 1.0}}), 18},
      {node(1, EffectNodeKind::of(EffectKind::compressor), {{K::ratio, 2.0}}), 3},
      {node(1, EffectNodeKind::of(EffectKind::compressor), {{K::hold_ms, 5.0}}), 5},
      {node(1, EffectNodeKind::of(EffectKind::phaser)), 2},
      {node(1, EffectNodeKind::of(EffectKind::stereo_delay)), 5},
      {node(1, EffectNodeKind::of(EffectKind::dynamic_equalizer)), 5},
      {node(1, EffectNodeKind::of(EffectKind::multiband_compressor)), 6},
      {node(1, EffectNodeKind::expander(ExpanderLookahead::off)), 7},
      {node(1, EffectNodeKind::of(EffectKind::pattern_delay)), 11},
      {node(1, EffectNodeKind::of(EffectKind::envelope_filter), {{K::mix, 0.5}}), 17},
      // A key of another kind still counts, at the version it has for this kind.
      {node(1, EffectNodeKind::of(EffectKind::gain), {{K::image_monitor, 1.0}}), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(required_schema_version(c.node), c.version) << kind_name(c.node.kind.tag);
  }
}

// Folding both outcomes into text makes a failed comparison print the actual reason, also where
// "ok" was expected.
std::string compile_error(const EffectGraphDocument& document) {
  auto compiled = compile_effect_graph(document);
  return compiled ? std::string("ok") : compiled.error().display_text();
}

// The count includes the input, so 65 means the input and 64 gains with ids 2 to 65. Each gain has
// one connection, and 64 connections are far below the 256 that are accepted, so only the node
// count can trip the limit.
EffectGraphDocument many_nodes(std::size_t count) {
  EffectGraphDocument d{18, {input_node()}, 1};
  for (std::uint32_t i = 2; i <= count; ++i) d.nodes.push_back(node(i, EffectNodeKind::of(EffectKind::gain), {}, {{1, 1.0}}));
  return d;
}

// Spreads the connections over mixers of at most 100 each, so 257 becomes 100, 100 and 57 on three
// mixers. All of them start at the input, since a source may be repeated, and the node count stays
// far from its own limit.
EffectGraphDocument many_connections(std::size_t count) {
  EffectGraphDocument d{18, {input_node()}, 1};
  std::uint32_t id = 2;
  while (count > 0) {
    const std::size_t here = count < 100 ? count : 100;
    d.nodes.push_back(node(id++, EffectNodeKind::of(EffectKind::mixer), {}, std::vector<EffectConnection>(here, {1, 0.5})));
    count -= here;
  }
  return d;
}

TEST(CompileEffectGraph, RefusesInvalidDocuments) {
  const std::string unsupported = "unsupported effect graph schema";
  const std::string limit = "effect graph exceeds its document/node/connection/history limit";
  // Takes the document by value, so the shared gain document keeps schema 18 for the rows that
  // reuse it.
  auto with_schema = [](std::uint32_t version, EffectGraphDocument d) {
    d.schema_version = version;
    return d;
  };
  const EffectGraphDocument gain = chain(node(2, EffectNodeKind::of(EffectKind::gain)));
  // Two faults at once: id 7 is used twice and an echo capacity of 0.5 ms is out of range. The
  // expected text shows that identities are checked first.
  EffectGraphDocument duplicate{18, {input_node(7), node(7, EffectNodeKind::echo(0.5f), {}, {{7, 1.0}})}, 7};
  EffectGraphDocument two_inputs{18, {input_node(1), input_node(2)}, 1};
  EffectGraphDocument no_input{18, {node(1, EffectNodeKind::of(EffectKind::gain))}, 1};
  // The input feeds itself, which is also a cycle, yet the error must be the one about connections
  // into an input.
  EffectGraphDocument fed_input{18, {node(1, EffectNodeKind::of(EffectKind::input), {}, {{1, 1.0}})}, 1};
  EffectGraphDocument unknown_output = gain;
  unknown_output.output = 99;
  EffectGraphDocument self_loop = chain(node(2, EffectNodeKind::of(EffectKind::mixer), {}, {{1, 1.0}, {2, 1.0}}));
  // Nodes 2 and 3 feed each other and neither names itself, so looking for self loops alone would
  // not find this cycle.
  EffectGraphDocument two_cycle{18,
                                {input_node(), node(2, EffectNodeKind::of(EffectKind::mixer), {}, {{1, 1.0}, {3, 1.0}}),
                                 node(3, EffectNodeKind::of(EffectKind::mixer), {}, {{2, 1.0}})},
                                3};
  EffectGraphDocument late_stereo_delay = with_schema(3, chain(node(2, EffectNodeKind::of(EffectKind::stereo_delay))));
  // The schema gate runs before the domain checks of the same node.
  EffectGraphDocument gate_first =
      with_schema(3, chain(node(2, EffectNodeKind::of(EffectKind::compressor), {{K::hold_ms, 1e9}})));

  struct Case {
    const char* name;
    EffectGraphDocument document;
    // Compared whole with the displayed error, so a change to the wording of a message fails here
    // too.
    std::string text;
  };
  const Case cases[] = {
      {"schema 0", with_schema(0, gain), unsupported},
      {"schema 4", with_schema(4, gain), unsupported},
      {"schema 19", with_schema(19, gain), unsupported},
      {"schema 3 stereo delay", late_stereo_delay, unsupported},
      {"schema 3 compressor hold", gate_first, unsupported},
      {"schema 17 image", with_schema(17, chain(node(2, EffectNodeKind::of(EffectKind::stereo_width), {{K::gain_db, 0.0}}))), unsupported},
      {"schema 16 envelope", with_schema(16, chain(node(2, EffectNodeKind::of(EffectKind::envelope_filter)))), unsupported},
      {"no nodes", EffectGraphDocument{18, {}, 1}, limit},
      {"65 nodes", many_nodes(65), limit},
      {"257 connections", many_connections(257), limit},
      {"duplicate before capacity", duplicate, "invalid effect graph: duplicate node identity"},
      {"echo 0.5", chain(node(2, EffectNodeKind::echo(0.5f))), "invalid effect graph: echo capacity must be1..=5000ms"},
      {"echo 5000.5", chain(node(2, EffectNodeKind::echo(5000.5f))), "invalid effect graph: echo capacity must be1..=5000ms"},
      {"echo NaN", chain(node(2, EffectNodeKind::echo(std::numeric_limits<float>::quiet_NaN()))),
       "invalid effect graph: echo capacity must be1..=5000ms"},
      {"phaser 1", chain(node(2, EffectNodeKind::phaser(1))), "invalid effect graph: phaser stages must be 2..=12"},
      {"phaser 13", chain(node(2, EffectNodeKind::phaser(13))), "invalid effect graph: phaser stages must be 2..=12"},
      {"gain frequency", chain(node(2, EffectNodeKind::of(EffectKind::gain), {{K::frequency, 100.0}})),
       "invalid effect graph: parameter does not belong to node"},
      {"lowpass gain_db", chain(node(2, EffectNodeKind::equalizer(EqualizerMode::lowpass), {{K::gain_db, 0.0}})),
       "invalid effect graph: parameter does not belong to node"},
      {"echo delay beyond capacity", chain(node(2, EffectNodeKind::echo(200.0f), {{K::delay_ms, 300.0}})),
       "invalid effect graph: physical parameter outside domain"},
      {"fractional stages", chain(node(2, EffectNodeKind::of(EffectKind::stereo_phaser), {{K::phaser_stages, 1.5}})),
       "invalid effect graph: physical parameter outside domain"},
      {"NaN level", chain(node(2, EffectNodeKind::of(EffectKind::gain), {{K::level, kNaN}})),
       "invalid effect graph: physical parameter outside domain"},
      {"fed input", fed_input, "invalid effect graph: input node cannot receive connections"},
      {"two inputs", two_inputs, "invalid effect graph: graph requires exactly one stereo input"},
      {"no input", no_input, "invalid effect graph: graph requires exactly one stereo input"},
      {"unknown output", unknown_output, "invalid effect graph: unknown output identity"},
      {"gain 4.0001", chain(node(2, EffectNodeKind::of(EffectKind::gain), {}, {{1, 4.0001}})),
       "invalid effect graph: connection gain outside-4..=4"},
      {"gain NaN", chain(node(2, EffectNodeKind::of(EffectKind::gain), {}, {{1, kNaN}})),
       "invalid effect graph: connection gain outside-4..=4"},
      {"unknown source", chain(node(2, EffectNodeKind::of(EffectKind::gain), {}, {{42, 1.0}})),
       "invalid effect graph: unknown connection source"},
      {"self loop", self_loop, "invalid effect graph: graph contains a cycle"},
      {"two cycle", two_cycle, "invalid effect graph: graph contains a cycle"},
  };
  // The name goes into the failure output because many rows expect the same text.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.document), c.text) << c.name;
}

// Both ends of a domain belong to it: 1 and 5000 ms of echo, 2 and 12 phaser stages, gains of −4
// and 4. A delay may equal the capacity of its echo, as 5000 in 5000 does, while 300 in 200 is
// refused. Schemas 1 and 5 pass although 4 does not, so the supported versions are not one
// unbroken range.
TEST(CompileEffectGraph, AcceptsTheDomainEdges) {
  struct Case {
    const char* name;
    EffectGraphDocument document;
  };
  const Case cases[] = {
      {"schema 1", EffectGraphDocument{1, {input_node()}, 1}},
      {"schema 5", EffectGraphDocument{5, {input_node()}, 1}},
      {"64 nodes", many_nodes(64)},
      {"256 connections", many_connections(256)},
      {"echo 1", chain(node(2, EffectNodeKind::echo(1.0f)))},
      {"echo 5000", chain(node(2, EffectNodeKind::echo(5000.0f), {{K::delay_ms, 5000.0}}))},
      {"phaser 2", chain(node(2, EffectNodeKind::phaser(2)))},
      {"phaser 12", chain(node(2, EffectNodeKind::phaser(12)))},
      {"gain 4", chain(node(2, EffectNodeKind::of(EffectKind::gain), {}, {{1, 4.0}}))},
      {"gain -4", chain(node(2, EffectNodeKind::of(EffectKind::gain), {}, {{1, -4.0}}))},
      {"whole stages", chain(node(2, EffectNodeKind::of(EffectKind::stereo_phaser), {{K::phaser_stages, 3.0}}))},
      {"image at 18", chain(node(2, EffectNodeKind::of(EffectKind::stereo_width), {{K::image_monitor, 2.0}}))},
      // Compilation checks the unbound domain; the rate caps apply later.
      {"unbound frequency", chain(node(2, EffectNodeKind::equalizer(EqualizerMode::peak), {{K::frequency, 100000.0}}))},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.document), "ok") << c.name;
}

// Both gains become ready once node 9 is placed, and 3 then goes before 5 although it stands later
// in the document.
TEST(CompileEffectGraph, OrderPrefersSmallerIdentities) {
  const EffectGraphDocument d{18,
                              {input_node(9), node(5, EffectNodeKind::of(EffectKind::gain), {}, {{9, 1.0}}),
                               node(3, EffectNodeKind::of(EffectKind::gain), {}, {{9, 0.5}})},
                              5};
  auto compiled = compile_effect_graph(d);
  ASSERT_TRUE(compiled);
  // The order holds positions in the document's node list, not ids: 0 is node 9, 2 is node 3 and 1
  // is node 5.
  EXPECT_EQ(compiled->order, (std::vector<std::size_t>{0, 2, 1}));
  // The output id 5 is resolved to its position as well.
  EXPECT_EQ(compiled->output, 1u);
  // One list for each node, checked with an assertion because the lines below index into it.
  ASSERT_EQ(compiled->inputs.size(), 3u);
  EXPECT_TRUE(compiled->inputs[0].empty());
  // The lists follow document positions, not the compiled order, and a source is a position too:
  // node 3, at position 2, takes position 0 at half gain.
  EXPECT_EQ(compiled->inputs[2], (std::vector<CompiledInput>{{0, 0.5}}));
}

// Nothing is pruned: no other node contributes to the output, which is the input itself, yet all
// five appear in the order.
TEST(CompileEffectGraph, DiamondWithDuplicateConnectionsAndUnusedNodes) {
  // 1 -> 20, 1 -> 10 twice, 10 -> 30, 20 -> 30; 4 is an unconnected mixer; the output is the input.
  const EffectGraphDocument d{18,
                              {node(30, EffectNodeKind::of(EffectKind::mixer), {}, {{20, 1.0}, {10, -1.0}}),
                               node(20, EffectNodeKind::of(EffectKind::gain), {}, {{1, 1.0}}),
                               node(10, EffectNodeKind::of(EffectKind::gain), {}, {{1, 1.0}, {1, 2.0}}),
                               input_node(1), node(4, EffectNodeKind::of(EffectKind::mixer))},
                              1};
  auto compiled = compile_effect_graph(d);
  ASSERT_TRUE(compiled);
  // Ready at first: 1 and 4; 1 first, then 4 (smaller than 10), then 10, 20, 30.
  EXPECT_EQ(compiled->order, (std::vector<std::size_t>{3, 4, 2, 1, 0}));
  // Position 3 is the input node, whose id is 1.
  EXPECT_EQ(compiled->output, 3u);
  // The two connections from the input stay separate, each with its own gain and in document
  // order, and are not merged into one of gain 3.
  EXPECT_EQ(compiled->inputs[2], (std::vector<CompiledInput>{{3, 1.0}, {3, 2.0}}));
}

} // namespace
} // namespace fx
