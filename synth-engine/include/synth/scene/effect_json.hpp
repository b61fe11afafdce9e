#pragma once
// The effect graphs of a scene's buses as the compact JSON text that the
// scene encoding embeds: no white space, members always in one order, none
// left out, a non-finite number written as null. Nothing reads the text
// back; the graphs are compiled from their in-memory form.
#include <expected>
#include <string>
#include <vector>

#include "fx/graph/buses.hpp"
#include "json/writer.hpp"

namespace synth {

// {"buses":[ each bus graph ]}, appended to `output`.
void write_effect_buses(const std::vector<fx::EffectBusGraph>& buses, std::string& output);

// Each writes one value at the writer's position (a member value or an
// array element).
void write_effect_bus_graph(const fx::EffectBusGraph& bus_graph, json::Writer& writer);
// "master", or {"track":n}.
void write_effect_bus(const fx::EffectBus& bus, json::Writer& writer);
void write_effect_graph_document(const fx::EffectGraphDocument& graph, json::Writer& writer);
void write_effect_node(const fx::EffectNode& node, json::Writer& writer);
// The tag alone, or {"tag":{payload}} for the five kinds with a payload.
void write_effect_node_kind(const fx::EffectNodeKind& kind, json::Writer& writer);
void write_equalizer_mode(fx::EqualizerMode mode, json::Writer& writer);
void write_soft_clipper_mode(fx::ClipperCurve curve, json::Writer& writer);
void write_expander_lookahead(fx::ExpanderLookahead lookahead, json::Writer& writer);
void write_effect_connection(const fx::EffectConnection& connection, json::Writer& writer);
// One member per entry in parameter order, keyed by the parameter's name.
void write_effect_parameters(const std::map<fx::EffectParameterKey, double>& parameters, json::Writer& writer);

// The writer's error, when the text it was asked for has no JSON form.
struct SceneJsonError {
  std::string text;
};

namespace scene_codec {
// The buses document as JSON text in a new buffer (initial capacity 128).
std::expected<std::string, SceneJsonError> buses_json(const std::vector<fx::EffectBusGraph>& buses);
}  // namespace scene_codec

}  // namespace synth
