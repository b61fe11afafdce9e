/*
 * Checks an effect graph document and compiles it into index-based form: resolved inputs per node,
 * a run order and the output position. The stages go from schema and size limits through node
 * checks and connection lookup to a topological sort, and the first failure ends the work. The
 * schema helpers work out the lowest document version a node may appear in, given its kind and the
 * parameters it carries.
 */
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

#include "fx/graph/descriptors.hpp"
#include "fx/graph/document.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;

// The result rests on the numeric values of EffectKind, so renumbering the enumerators changes
// which documents are accepted. Kind 8 must be tested before the range up to 11, which would
// otherwise give it 2.
std::uint32_t base_schema_version(EffectKind kind) noexcept {
  const auto n = static_cast<unsigned>(kind);
  if (n <= 5) return 1;
  if (n == 8) return 3;
  if (n <= 11) return 2;
  if (n <= 22) return 5;
  if (n <= 34) return n - 17;  // multiband_compressor 6 ... envelope_filter 17
  return 1;
}

// A parameter may need a newer schema than its node kind: an echo alone needs 1, but with a width
// it needs 5.
std::uint32_t key_schema_version(EffectKind kind, K key) noexcept {
  switch (kind) {
    case EffectKind::echo:
      switch (key) {
        case K::width: case K::low_cut_hz: case K::high_cut_hz: case K::stereo_offset_ms: return 5;
        default: return 1;
      }
    case EffectKind::reverb:
      switch (key) {
        case K::width: case K::low_cut_hz: case K::high_cut_hz: case K::diffusion: case K::tank_diffusion: return 5;
        default: return 1;
      }
    case EffectKind::stereo_width:
      switch (key) {
        case K::gain_db: case K::image_bass_hz: case K::image_bass_slope: case K::mid_trim_db:
        case K::side_shelf_hz: case K::side_shelf_db: case K::image_monitor: return 18;
        default: return 2;
      }
    case EffectKind::compressor:
      switch (key) {
        case K::low_cut_hz: case K::high_cut_hz: case K::range_db: case K::detector_ms: case K::stereo_link:
        case K::listen_key: case K::rms_blend: case K::hold_ms: case K::program_release: return 5;
        default: return 3;
      }
    default:
      return base_schema_version(kind);
  }
}

// Version 4 is the one gap in the range from 1 to 18.
bool schema_is_supported(std::uint32_t version) noexcept {
  return (version >= 1 && version <= 3) || (version >= 5 && version <= 18);
}

std::unexpected<EffectGraphError> invalid(const char* message) {
  return std::unexpected(EffectGraphError::invalid(message));
}

bool outside_domain(const ParameterDescriptor& d, double value) noexcept {
  // NaN compares false with both limits, so the finite test is what rejects it.
  if (!std::isfinite(value) || value < d.min || value > d.max) return true;
  return d.integer && std::trunc(value) != value;
}

} // namespace

// Takes the highest version among the kind and its parameters: a stereo_width node needs 2, and 18
// once gain_db is present, even if the value has no effect.
std::uint32_t required_schema_version(const EffectNode& node) noexcept {
  std::uint32_t version = base_schema_version(node.kind.tag);
  for (const auto& [key, value] : node.parameters) {
    const std::uint32_t needed = key_schema_version(node.kind.tag, key);
    if (needed > version) version = needed;
  }
  return version;
}

std::expected<CompiledEffectGraph, EffectGraphError> compile_effect_graph(const EffectGraphDocument& document) {
  if (!schema_is_supported(document.schema_version)) return std::unexpected(EffectGraphError::unsupported_schema());
  const std::size_t count = document.nodes.size();
  if (count < 1 || count > kMaxEffectNodes) return std::unexpected(EffectGraphError::limit_exceeded());

  // Maps node identity to position. It is filled completely before connections are resolved, so a
  // node may name a source that appears later in the document.
  std::unordered_map<std::uint32_t, std::size_t> index_of;
  std::size_t input_nodes = 0;
  std::size_t connections = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const EffectNode& node = document.nodes[i];
    // The declared version must cover what the node uses: an echo with a width is refused in a
    // version 3 document.
    if (required_schema_version(node) > document.schema_version) {
      return std::unexpected(EffectGraphError::unsupported_schema());
    }
    if (!index_of.emplace(node.id, i).second) return invalid("duplicate node identity");
    if (node.kind.tag == EffectKind::echo) {
      const float capacity = node.kind.maximum_delay_ms();
      // The negated range also rejects NaN, which fails both comparisons.
      if (!(capacity >= 1.0f && capacity <= 5000.0f)) return invalid("echo capacity must be1..=5000ms");
    }
    if (node.kind.tag == EffectKind::phaser && (node.kind.stages() < 2 || node.kind.stages() > 12)) {
      return invalid("phaser stages must be 2..=12");
    }
    const std::vector<ParameterDescriptor> descriptors = node_parameter_descriptors(node.kind);
    for (const auto& [key, value] : node.parameters) {
      const ParameterDescriptor* found = nullptr;
      for (const ParameterDescriptor& d : descriptors) {
        if (d.key == key) {
          found = &d;
          break;
        }
      }
      if (found == nullptr) return invalid("parameter does not belong to node");
      if (outside_domain(*found, value)) return invalid("physical parameter outside domain");
    }
    if (node.kind.tag == EffectKind::input) {
      if (!node.inputs.empty()) return invalid("input node cannot receive connections");
      ++input_nodes;
    }
    connections += node.inputs.size();
    if (connections > kMaxEffectConnections) return std::unexpected(EffectGraphError::limit_exceeded());
  }
  if (input_nodes != 1) return invalid("graph requires exactly one stereo input");
  const auto output = index_of.find(document.output);
  if (output == index_of.end()) return invalid("unknown output identity");

  CompiledEffectGraph compiled;
  compiled.inputs.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (const EffectConnection& connection : document.nodes[i].inputs) {
      // The magnitude test accepts negative gains down to -4, and its negated form rejects NaN.
      if (!(std::fabs(connection.gain) <= 4.0)) return invalid("connection gain outside-4..=4");
      const auto source = index_of.find(connection.source);
      if (source == index_of.end()) return invalid("unknown connection source");
      // Two connections from the same source stay separate entries, and the sort below counts
      // both.
      compiled.inputs[i].push_back({source->second, connection.gain});
    }
  }

  // Kahn's algorithm; among ready nodes the smallest identity runs first.
  std::vector<std::size_t> in_degree(count);
  // Pairs sort by identity first, so the run order does not depend on the order of nodes in the
  // document.
  std::set<std::pair<std::uint32_t, std::size_t>> ready;
  for (std::size_t i = 0; i < count; ++i) {
    // Nodes with no connections start as ready too, not just the input node.
    in_degree[i] = compiled.inputs[i].size();
    if (in_degree[i] == 0) ready.emplace(document.nodes[i].id, i);
  }
  compiled.order.reserve(count);
  while (!ready.empty()) {
    const std::size_t removed = ready.begin()->second;
    ready.erase(ready.begin());
    compiled.order.push_back(removed);
    for (std::size_t i = 0; i < count; ++i) {
      for (const CompiledInput& input : compiled.inputs[i]) {
        if (input.source != removed) continue;
        // One decrement per connection matches the initial count, so a node fed twice by one
        // source is released only after both are counted.
        if (--in_degree[i] == 0) ready.emplace(document.nodes[i].id, i);
      }
    }
  }
  // Nodes on a cycle, and those fed by one, never reach an in-degree of 0 and so are missing from
  // the order.
  if (compiled.order.size() < count) return invalid("graph contains a cycle");
  // The output need not be last in the order, and nodes that do not lead to it are still kept.
  compiled.output = output->second;
  return compiled;
}

} // namespace fx
