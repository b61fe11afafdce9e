#pragma once
// Bernstein moments of a waveform contribution over the unit output interval,
// the tree of precomputed moments of aligned cell blocks, and the placement
// of a block's moments into a sub-range of the output interval.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"

namespace dsp {

// Entry k encloses the integral over [0, 1] of f(tau) * B_k(tau), with B_k the
// degree-7 Bernstein basis polynomial.
struct BernsteinMoments {
  std::array<Interval, 8> entries{};

  Interval& operator[](std::size_t k) { return entries[k]; }
  const Interval& operator[](std::size_t k) const { return entries[k]; }
};

namespace moment_tree {

// Read-only view of the tree: node (len >> k) + (start >> k) - 1 holds the
// moments of the block of 2^k cells (k >= 3) that starts at cell `start`.
struct MomentTree {
  const BernsteinMoments* nodes = nullptr;
  std::uint64_t node_count = 0;
  std::uint64_t len = 0;
};

struct Block {
  const BernsteinMoments* node;
  std::uint64_t span;
};

// The largest stored block that starts at `start` within `count` cells.
std::optional<Block> descend(const MomentTree& tree, std::uint64_t start, std::uint64_t count);

// The node's moments placed on [t0, t1] of the output interval (entries
// reversed first when the phase runs backward through the block).
std::optional<BernsteinMoments> evaluate_moments(const BernsteinMoments& node, Interval t0,
                                                 Interval t1, bool reversed) noexcept;

// Moments placed on [0, u] (at_start) or [u, 1] (at_end), without the length factor.
std::optional<BernsteinMoments> place_at_start(const BernsteinMoments& c, Interval u) noexcept;
std::optional<BernsteinMoments> place_at_end(const BernsteinMoments& c, Interval u) noexcept;

std::optional<BernsteinMoments> require_finite(const BernsteinMoments& m) noexcept;

}  // namespace moment_tree
}  // namespace dsp
