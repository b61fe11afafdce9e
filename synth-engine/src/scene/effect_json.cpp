/*
 * Writes effect buses and their graphs as compact JSON. Control goes down the nesting from bus
 * list to bus graph, node, then kind, parameters and inputs, with one json::Writer passed along.
 * Each nested function writes exactly one value, and its caller has already written the key or
 * opened the array that the value belongs to. Both entry points share write_buses, so they produce
 * the same text for the same buses.
 */
#include "synth/scene/effect_json.hpp"

#include <array>
#include <string_view>

#include "json/enum_names.hpp"
#include "synth/scene_records/json_text.hpp"

namespace synth {

namespace {

constexpr std::array<std::string_view, 5> kEqualizerModes = {"peak", "low_shelf", "high_shelf", "lowpass",
                                                             "highpass"};
// These words go into the JSON as they stand, so renaming one changes the written form of existing
// graphs.
constexpr std::array<std::string_view, 4> kClipperCurves = {"cubic", "tanh", "hard", "asymmetric"};
constexpr std::array<std::string_view, 4> kLookaheads = {"off", "short", "medium", "long"};

// Wraps the list in an object, so no buses gives {"buses":[]} and not empty text.
void write_buses(const std::vector<fx::EffectBusGraph>& buses, json::Writer& writer) {
  writer.begin_object();
  writer.key("buses");
  writer.begin_array();
  for (const fx::EffectBusGraph& bus_graph : buses) write_effect_bus_graph(bus_graph, writer);
  writer.end_array();
  writer.end_object();
}

}  // namespace

void write_effect_buses(const std::vector<fx::EffectBusGraph>& buses, std::string& output) {
  json::Writer writer(output, json::Style::Compact);
  write_buses(buses, writer);
}

// The bus says where the graph is attached; the graph itself does not repeat it.
void write_effect_bus_graph(const fx::EffectBusGraph& bus_graph, json::Writer& writer) {
  writer.begin_object();
  writer.key("bus");
  write_effect_bus(bus_graph.bus, writer);
  writer.key("graph");
  write_effect_graph_document(bus_graph.graph, writer);
  writer.end_object();
}

// Two shapes share this position: the plain string "master", or an object such as {"track":3}. A
// reader has to accept both.
void write_effect_bus(const fx::EffectBus& bus, json::Writer& writer) {
  if (bus.target == fx::EffectBus::Target::master) {
    writer.string("master");
    return;
  }
  writer.begin_object();
  writer.key("track");
  writer.uint(bus.track);
  writer.end_object();
}

// Nodes keep the order of the document and are not sorted; output is written as a plain number
// beside them.
void write_effect_graph_document(const fx::EffectGraphDocument& graph, json::Writer& writer) {
  writer.begin_object();
  writer.key("schema_version");
  writer.uint(graph.schema_version);
  writer.key("nodes");
  writer.begin_array();
  for (const fx::EffectNode& node : graph.nodes) write_effect_node(node, writer);
  writer.end_array();
  writer.key("output");
  writer.uint(graph.output);
  writer.end_object();
}

void write_effect_node(const fx::EffectNode& node, json::Writer& writer) {
  writer.begin_object();
  writer.key("id");
  writer.uint(node.id);
  writer.key("kind");
  write_effect_node_kind(node.kind, writer);
  writer.key("parameters");
  write_effect_parameters(node.parameters, writer);
  writer.key("inputs");
  writer.begin_array();
  for (const fx::EffectConnection& connection : node.inputs) write_effect_connection(connection, writer);
  writer.end_array();
  writer.end_object();
}

// A kind with a setting becomes a nested object, such as a phaser with 4 stages giving its name as
// key over {"stages":4}; a kind without one is just its name as a string.
void write_effect_node_kind(const fx::EffectNodeKind& kind, json::Writer& writer) {
  const std::string_view tag = fx::kind_name(kind.tag);
  // Leaves two objects open with the inner key written, so exactly one value and then close() must
  // follow.
  const auto payload = [&](std::string_view member) {
    writer.begin_object();
    writer.key(tag);
    writer.begin_object();
    writer.key(member);
  };
  const auto close = [&] {
    writer.end_object();
    writer.end_object();
  };
  switch (kind.tag) {
    case fx::EffectKind::equalizer:
      payload("mode");
      write_equalizer_mode(kind.mode(), writer);
      close();
      return;
    case fx::EffectKind::echo:
      payload("maximum_delay_ms");
      // This setting goes through the 32-bit number writer, unlike the gains and parameter values,
      // which use the 64-bit one.
      scene_json::binary32(writer, kind.maximum_delay_ms());
      close();
      return;
    case fx::EffectKind::soft_clipper:
      payload("mode");
      write_soft_clipper_mode(kind.curve(), writer);
      close();
      return;
    case fx::EffectKind::phaser:
      payload("stages");
      writer.uint(kind.stages());
      close();
      return;
    case fx::EffectKind::expander:
      payload("lookahead");
      write_expander_lookahead(kind.lookahead(), writer);
      close();
      return;
    // A kind that gains a setting needs its own case above; falling through to here would write
    // the name and drop the setting.
    default:
      writer.string(tag);
      return;
  }
}

void write_equalizer_mode(fx::EqualizerMode mode, json::Writer& writer) {
  writer.string(json::enum_name<fx::EqualizerMode>(kEqualizerModes, mode));
}

void write_soft_clipper_mode(fx::ClipperCurve curve, json::Writer& writer) {
  writer.string(json::enum_name<fx::ClipperCurve>(kClipperCurves, curve));
}

void write_expander_lookahead(fx::ExpanderLookahead lookahead, json::Writer& writer) {
  writer.string(json::enum_name<fx::ExpanderLookahead>(kLookaheads, lookahead));
}

void write_effect_connection(const fx::EffectConnection& connection, json::Writer& writer) {
  writer.begin_object();
  writer.key("source");
  writer.uint(connection.source);
  writer.key("gain");
  scene_json::binary64(writer, connection.gain);
  writer.end_object();
}

// The map iterates in key order, so equal parameter sets give identical text whatever order they
// were filled in.
void write_effect_parameters(const std::map<fx::EffectParameterKey, double>& parameters, json::Writer& writer) {
  writer.begin_object();
  for (const auto& [key, value] : parameters) {
    writer.key(fx::key_name(key));
    scene_json::binary64(writer, value);
  }
  writer.end_object();
}

namespace scene_codec {

std::expected<std::string, SceneJsonError> buses_json(const std::vector<fx::EffectBusGraph>& buses) {
  std::string text;
  // A starting capacity that saves early regrowth; the text may grow past it.
  text.reserve(128);
  json::Writer writer(text, json::Style::Compact);
  write_buses(buses, writer);
  // The writer holds its error until asked, so one check after the last write covers the whole
  // text, and a partial text is never returned.
  if (writer.error()) return std::unexpected(SceneJsonError{*writer.error()});
  return text;
}

}  // namespace scene_codec

}  // namespace synth
