#pragma once
// What one node's processor state needs at a sample rate, fixed by its kind
// and payload: the layout preparation counts and construction builds from.
#include <cstdint>
#include <expected>

#include "dsp/memory/resources.hpp"
#include "fx/graph/error.hpp"
#include "fx/graph/studio.hpp"
#include "fx/node/kinds.hpp"
#include "fx/reverb/plate.hpp"

namespace fx {

enum class NodeTag : std::uint8_t {
  input,
  gain,
  mixer,
  equalizer,
  echo,
  reverb,
  stereo_width,
  linked_bus_dynamics,
  compressor,
  soft_clipper,
  chorus,
  phaser,
  studio,
};

NodeTag node_tag(EffectNodeKind kind) noexcept;

struct NodeStateLayout {
  NodeTag tag = NodeTag::input;
  EffectNodeKind kind;
  float sample_rate = 48000.0f;
  // Samples per channel history: the echo's L + 4, the chorus line.
  std::uint64_t history_frames = 0;
  // The phaser's all-pass stages.
  std::uint32_t stages = 0;
  PlateReverbLayout plate;
  // Kinds from `stereo_delay` on.
  StudioSpec studio;
};

// The layout of a kind at a rate without the preparation checks: for a rate
// and payload that preparation accepted it is the layout preparation chose.
NodeStateLayout layout_of(EffectNodeKind kind, float sample_rate) noexcept;

// The checked layout: a rate outside 8000 to 384000 Hz or a phaser stage
// count outside 2 to 12 is "synthesis storage does not match a valid
// construction shape".
std::expected<NodeStateLayout, EffectGraphError> node_state_layout(EffectNodeKind kind, float sample_rate);
// The history buffers of a layout alone.
std::expected<dsp::StorageSize, EffectGraphError> node_history_storage(const NodeStateLayout& layout);
// The state block (or the fixed total) and the histories.
std::expected<dsp::StorageSize, EffectGraphError> node_state_storage(const NodeStateLayout& layout);

} // namespace fx
