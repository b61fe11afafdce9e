/*
 * Stores and reshapes degree-7 Bernstein moments of blocks arranged in a binary tree. descend
 * picks the largest stored block that can start at a position, and evaluate_moments re-expresses a
 * block's moments for a cell in which the block fills only [t0, t1]. That change of basis is done
 * in two placements, one against the start of an interval and one against the end, followed by
 * scaling with the length. Failures come back as empty optionals, except a node index out of
 * range, which is an invariant failure.
 */
#include <bit>
#include <string>

#include "base/invariant.hpp"
#include "dsp/periodic/moment_tree.hpp"

namespace dsp::moment_tree {
namespace {

constexpr Interval kOne{1.0, 1.0};

bool is_exact(Interval a, double v) { return a.lower == v && a.upper == v; }

bool finite(double v) { return v - v == 0.0; }

Interval mul(Interval a, Interval b) { return Interval::mul_or_zero(a, b); }
Interval add(Interval a, Interval b) { return Interval::add_or_identity(a, b); }

BernsteinMoments reversed_entries(const BernsteinMoments& m) {
  BernsteinMoments r;
  for (std::size_t k = 0; k < 8; ++k) r[k] = m[7 - k];
  return r;
}

}  // namespace

// The block doubles while it fits in the remaining room and start stays aligned to it. With len
// 64, start 16 and count 40 the span ends at 16.
std::optional<Block> descend(const MomentTree& tree, std::uint64_t start, std::uint64_t count) {
  if (count < 8 || start % 8 != 0 || start >= tree.len) return std::nullopt;
  const std::uint64_t room = std::min(tree.len - start, count);
  std::uint64_t span = 8;
  while (span <= room / 2 && start % (2 * span) == 0) span *= 2;
  const int k = std::countr_zero(span);
  // Nodes lie level by level from the root. In the case of len 64, span 16 and start 16 this gives
  // 4 + 1 - 1 = 4, the second of the four nodes on that level.
  const std::uint64_t index = (tree.len >> k) + (start >> k) - 1;
  if (index >= tree.node_count) {
    base::invariant_failure("index out of bounds: the len is " + std::to_string(tree.node_count) +
                            " but the index is " + std::to_string(index));
  }
  return Block{tree.nodes + index, span};
}

std::optional<BernsteinMoments> require_finite(const BernsteinMoments& m) noexcept {
  for (const Interval& v : m.entries) {
    if (!v.is_finite()) return std::nullopt;
  }
  return m;
}

// Treats c as moments over [0, t] and returns them against the basis of [0, 1]: b[k] is the sum
// over j >= k of c[j] * C(j, k) * t^k * (1 - t)^(j - k). With t = 0.5 and only c[1] = 1, both b[0]
// and b[1] become 0.5.
std::optional<BernsteinMoments> place_at_start(const BernsteinMoments& c, Interval t) noexcept {
  if (is_exact(t, 1.0)) return require_finite(c);
  const Interval s = t.is_exact_zero() ? kOne : clamp_ends(Interval::sub(kOne, t), 0.0, 1.0);
  BernsteinMoments b;
  b[0] = c[7];
  for (int e = 7; e >= 1; --e) {
    // The order matters because b is updated in place: the new top entry first, then k downwards,
    // then b[0], so each step reads neighbours from the previous pass.
    b[8 - e] = mul(t, b[7 - e]);
    if (e <= 6) {
      for (int k = 7 - e; k >= 1; --k) b[k] = add(mul(s, b[k]), mul(t, b[k - 1]));
    }
    b[0] = add(c[e - 1], mul(s, b[0]));
  }
  return require_finite(b);
}

// Handles a block filling [t, 1] by mirroring: reversing the entries swaps the two ends, and the
// block then starts at 0 with length 1 - t.
std::optional<BernsteinMoments> place_at_end(const BernsteinMoments& c, Interval t) noexcept {
  const Interval u = t.is_exact_zero()   ? kOne
                     : is_exact(t, 1.0) ? Interval::zero()
                                        : clamp_ends(Interval::sub(kOne, t), 0.0, 1.0);
  const auto r = place_at_start(reversed_entries(c), u);
  if (!r) return std::nullopt;
  return reversed_entries(*r);
}

std::optional<BernsteinMoments> evaluate_moments(const BernsteinMoments& node, Interval t0,
                                                 Interval t1, bool reversed) noexcept {
  if (!finite(t0.lower) || !finite(t0.upper) || !finite(t1.lower) || !finite(t1.upper)) {
    return std::nullopt;
  }
  if (t0.lower < 0.0 || t1.lower < 0.0 || t0.upper > 1.0 || t1.upper > 1.0) return std::nullopt;
  // Only ends that are certainly in the wrong order are refused; overlapping enclosures continue,
  // with the length clamped at zero.
  if (t0.lower > t1.upper) return std::nullopt;
  const BernsteinMoments m = reversed ? reversed_entries(node) : node;
  if (t0.lower == t0.upper && t0.upper == t1.lower && t1.lower == t1.upper) {
    return BernsteinMoments{};
  }
  const bool t0_zero = t0.is_exact_zero();
  if (t0_zero && is_exact(t1, 1.0)) return require_finite(m);

  Interval length;
  Interval rest{};
  bool has_rest = false;
  if (t0_zero) {
    length = t1;
    rest = kOne;
    has_rest = true;
  } else {
    length = clamp_ends(Interval::sub(is_exact(t1, 1.0) ? kOne : t1, t0), 0.0, 1.0);
    if (!is_exact(t0, 1.0)) {
      rest = clamp_ends(Interval::sub(kOne, t0), 0.0, 1.0);
      has_rest = rest.lower > 0.0;
    }
  }

  std::optional<BernsteinMoments> placed;
  // Both routes place the block at [t0, t1], through [t0, 1] or through [0, t1], and the larger
  // divisor is preferred. For 0.25 to 0.5 the first route divides 0.25 by 0.75; for 0.5 to 0.75
  // the second divides 0.5 by 0.75.
  if (has_rest && (rest.lower >= t1.lower || t1.lower <= 0.0)) {
    const Interval u = clamp_ends(Interval::div(length, rest), 0.0, 1.0);
    const auto first = place_at_start(m, u);
    if (!first) return std::nullopt;
    placed = place_at_end(*first, t0);
  } else if (t1.lower > 0.0) {
    const Interval u = clamp_ends(Interval::div(t0, t1), 0.0, 1.0);
    const auto first = place_at_end(m, u);
    if (!first) return std::nullopt;
    placed = place_at_start(*first, t1);
  } else {
    return std::nullopt;
  }
  if (!placed) return std::nullopt;
  BernsteinMoments out;
  // Shrinking the block to the cell's share multiplies its integrals by that share.
  for (std::size_t k = 0; k < 8; ++k) out[k] = Interval::mul_or_zero((*placed)[k], length);
  return require_finite(out);
}

}  // namespace dsp::moment_tree
