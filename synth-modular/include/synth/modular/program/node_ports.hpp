#pragma once
// The input and output ports each node kind fixes, and what an unconnected
// input of that kind reads.
#include <cstdint>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

struct NodePortCounts {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;

  friend constexpr bool operator==(const NodePortCounts&, const NodePortCounts&) = default;
};

// Counted kinds scale with their count (clamped to the kind's range).
NodePortCounts node_port_counts(const NodeKind& kind) noexcept;

// The voice frequency for the frequency port of a pitched source, the
// voice gate for a gate port, 1.0 for a VCA's control, the left input for
// an output node's right input, else 0.
PortDefault node_port_default(const NodeKind& kind, std::uint32_t port) noexcept;

}  // namespace synth
