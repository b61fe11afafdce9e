/*
 * Evaluates the control channels, which are polynomials in block time, as interval expansions
 * about a point. ControlChannel forms each coefficient by Horner's rule over scaled products that
 * are made on demand in a triangular table, one order at a time or a row at a time.
 * IntegrationControls turns a slice and a position in it into block time, then asks channels 0 and
 * 1 first and channels 2 and 3 after them. An entry that is not finite makes the whole request
 * return nothing.
 */
#include "synth/phase_reconstruction/integration/controls/channels.hpp"

#include <cstdio>
#include <span>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"
#include "synth/phase_reconstruction/binomial.hpp"
#include "synth/phase_reconstruction/integration/mixture/block_time.hpp"

namespace synth {
namespace {

using dsp::Interval;

bool all_finite(std::span<const Interval> values) noexcept {
  for (const Interval& v : values) {
    if (!v.is_finite()) return false;
  }
  return true;
}

bool valid_width(double w) noexcept { return w - w == 0.0 && w > 0.0; }

// Repeats the multiplication by one that the leading views apply at order zero, so a value read
// alone is rounded like entry 0 of such a view.
Interval rounded_value(Interval v) noexcept { return Interval::mul_or_zero(v, {1.0, 1.0}); }

}  // namespace

std::size_t ChannelProducts::index(std::size_t k, std::size_t j) noexcept {
  if (k >= kChannelCoefficients || j >= kChannelCoefficients || j > k) {
    char text[96];
    std::snprintf(text, sizeof text, "channel product entry (%zu, %zu) outside the 20-row table", k, j);
    base::invariant_failure_abort(text);
  }
  // The rows of a lower triangle lie end to end: row k starts after k(k + 1) / 2 entries, so (3,
  // 1) is entry 7.
  return k * (k + 1) / 2 + j;
}

const Interval& ControlChannel::product(std::size_t k, std::size_t j) const noexcept {
  OnceSlot<Interval>& slot = products->entries[ChannelProducts::index(k, j)];
  // Scales coefficient k for its share in order j on first use; later calls read the stored entry.
  return slot.get_or_init([&] { return binomial::scale(coefficients[k], k, j); });
}

Interval ControlChannel::coefficient_at(std::size_t j, Interval x) const noexcept {
  if (coefficients == nullptr || j > degree) return Interval::zero();
  // Horner's rule from the top row down to row j: with degree 2 and j = 1 it gives product(2, 1) *
  // x + product(1, 1).
  Interval r = product(degree, j);
  for (std::size_t k = degree; k-- > j;) {
    r = Interval::add_or_identity(Interval::mul_or_zero(r, x), product(k, j));
  }
  return r;
}

ChannelView ControlChannel::coefficients_at(Interval x, bool packed) const noexcept {
  ChannelView out{};
  if (!packed || degree == 0 || coefficients == nullptr) {
    for (std::size_t j = 0; j < kChannelCoefficients; ++j) out[j] = coefficient_at(j, x);
    return out;
  }
  for (std::size_t i = 0; i <= degree; ++i) out[i] = product(degree, i);
  std::array<Interval, kChannelCoefficients> row{};
  // Order i takes the rows from degree down to i, so each pass covers one entry fewer and out[m +
  // 1] onwards is already final.
  for (std::size_t m = degree; m-- > 0;) {
    for (std::size_t i = 0; i <= m; ++i) row[i] = product(m, i);
    dsp::packed::evaluate_checked(true, x, std::span<const Interval>(row.data(), m + 1),
                                  std::span<Interval>(out.data(), m + 1));
  }
  return out;
}

ChannelView ControlChannel::view(Interval x, Interval h, bool packed) const noexcept {
  ChannelView out{};
  if (degree == 0 || coefficients == nullptr) {
    // A constant channel passes through without a product, so its enclosure is not widened.
    if (coefficients != nullptr) out[0] = coefficients[0];
    return out;
  }
  const ChannelView c = packed ? coefficients_at(x, true) : ChannelView{};
  // p holds h^k, which rescales order k from block time to units of h.
  Interval p{1.0, 1.0};
  for (std::size_t k = 0; k < kChannelCoefficients; ++k) {
    out[k] = Interval::mul_or_zero(packed ? c[k] : coefficient_at(k, x), p);
    p = Interval::mul_or_zero(p, h);
  }
  return out;
}

std::uint8_t IntegrationControls::usable_packed_flag(bool wanted) noexcept {
  return wanted && base::cpu_features().avx2 ? 1 : 0;
}

std::optional<std::array<ChannelView, 2>> IntegrationControls::leading_views(std::uint64_t slice, double s0,
                                                                             double s1, double width,
                                                                             bool packed_path) const noexcept {
  if (!valid_width(width)) return std::nullopt;
  const auto x = mixture::block_time(slice, s0, s1);
  if (!x) return std::nullopt;
  // A slice is 1/32 of the block, so a half width of 0.5 becomes 1/64 in block time.
  const Interval h = Interval::div(Interval::point(width), Interval::point(32.0));
  std::array<ChannelView, 2> out{};
  for (std::size_t s = 0; s < 2; ++s) {
    const ControlChannel& channel = channels[s];
    const bool packed = packed_path && channel.degree > 0;
    const ChannelView c = packed ? channel.coefficients_at(*x, true) : ChannelView{};
    Interval p{1.0, 1.0};
    for (std::size_t k = 0; k < kChannelCoefficients; ++k) {
      out[s][k] = Interval::mul_or_zero(packed ? c[k] : channel.coefficient_at(k, *x), p);
      p = Interval::mul_or_zero(p, h);
    }
    if (!all_finite(out[s])) return std::nullopt;
  }
  return out;
}

std::optional<std::array<ChannelView, 4>> IntegrationControls::cell_views(std::uint64_t slice, double s0,
                                                                          double s1, double width,
                                                                          bool packed_path) const noexcept {
  const auto leading = leading_views(slice, s0, s1, width, packed_path);
  if (!leading) return std::nullopt;
  const auto x = mixture::block_time(slice, s0, s1);
  if (!x) return std::nullopt;
  const Interval h = Interval::div(Interval::point(width), Interval::point(32.0));
  std::array<ChannelView, 4> out{(*leading)[0], (*leading)[1], ChannelView{}, ChannelView{}};
  for (std::size_t s = 2; s < 4; ++s) {
    // Unlike the leading pair, a constant channel comes back from view exactly as stored.
    out[s] = channels[s].view(*x, h, packed_path);
    if (!all_finite(out[s])) return std::nullopt;
  }
  return out;
}

std::optional<std::array<Interval, 2>> IntegrationControls::leading_values_at(std::uint64_t slice, double s0,
                                                                              double s1,
                                                                              double width) const noexcept {
  // The width has no part in the values; checking it makes this call fail for the same widths as
  // leading_views.
  if (!valid_width(width)) return std::nullopt;
  const auto x = mixture::block_time(slice, s0, s1);
  if (!x) return std::nullopt;
  std::array<Interval, 2> out{};
  for (std::size_t s = 0; s < 2; ++s) {
    out[s] = rounded_value(channels[s].coefficient_at(0, *x));
    if (!out[s].is_finite()) return std::nullopt;
  }
  return out;
}

std::optional<std::array<Interval, 4>> IntegrationControls::values_at(std::uint64_t slice, double s0, double s1,
                                                                      double width) const noexcept {
  const auto leading = leading_values_at(slice, s0, s1, width);
  if (!leading) return std::nullopt;
  const auto x = mixture::block_time(slice, s0, s1);
  if (!x) return std::nullopt;
  std::array<Interval, 4> out{(*leading)[0], (*leading)[1], Interval::zero(), Interval::zero()};
  for (std::size_t s = 2; s < 4; ++s) {
    const ControlChannel& channel = channels[s];
    if (channel.degree > 0) {
      out[s] = rounded_value(channel.coefficient_at(0, *x));
    } else if (channel.coefficients != nullptr) {
      // Takes the constant directly, as view does for its entry 0, so both agree. Without
      // coefficients the value stays zero.
      out[s] = channel.coefficients[0];
    }
    if (!out[s].is_finite()) return std::nullopt;
  }
  return out;
}

}  // namespace synth
