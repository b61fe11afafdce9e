#pragma once
// The control polynomials as the integration reads them: Taylor coefficients
// about a point or an interval of step times, through a table of
// coefficient-times-binomial products that each entry fills once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/once_slot.hpp"

namespace synth {

inline constexpr std::size_t kChannelCoefficients = 20;
inline constexpr std::size_t kChannelProductEntries = 210;

using ChannelView = std::array<dsp::Interval, kChannelCoefficients>;

// Entry (k, j), 0 <= j <= k <= 19, at index k(k+1)/2 + j: c_k * C(k, j).
struct ChannelProducts {
  std::array<OnceSlot<dsp::Interval>, kChannelProductEntries> entries{};

  static std::size_t index(std::size_t k, std::size_t j) noexcept;
};

struct ControlChannel {
  const dsp::Interval* coefficients = nullptr;  // c_0 .. c_degree; none: the zero channel
  ChannelProducts* products = nullptr;
  std::uint64_t degree = 0;

  // Entry (k, j), computed on first read. k or j of 20 or more, or j > k:
  // broken invariant.
  const dsp::Interval& product(std::size_t k, std::size_t j) const noexcept;
  // P^(j)(x) / j!, [0, 0] above the degree.
  dsp::Interval coefficient_at(std::size_t j, dsp::Interval x) const noexcept;
  ChannelView coefficients_at(dsp::Interval x, bool packed) const noexcept;
  // Taylor coefficients of s -> P(x + h s).
  ChannelView view(dsp::Interval x, dsp::Interval h, bool packed) const noexcept;
  // Range over the step-time interval x: the stored constant for degree 0.
  dsp::Interval range(dsp::Interval x) const noexcept;
};

class SharedRowsSlot;


struct IntegrationControls {
  // phase (cycles, with the offset), amplitude, frequency, position
  std::array<ControlChannel, 4> channels{};
  std::array<dsp::Interval, 4> tolerances{};
  SharedRowsSlot* rows_slot = nullptr;
  std::uint8_t packed = 0;  // 1: four-lane AVX2 kernels

  // The packed flag as given, cleared on a processor without AVX2.
  static std::uint8_t usable_packed_flag(bool wanted) noexcept;

  std::optional<std::array<ChannelView, 2>> leading_views(std::uint64_t slice, double s0, double s1,
                                                          double width, bool packed_path) const noexcept;
  std::optional<std::array<ChannelView, 4>> cell_views(std::uint64_t slice, double s0, double s1,
                                                       double width, bool packed_path) const noexcept;
  std::optional<std::array<dsp::Interval, 2>> leading_values_at(std::uint64_t slice, double s0, double s1,
                                                                double width) const noexcept;
  std::optional<std::array<dsp::Interval, 4>> values_at(std::uint64_t slice, double s0, double s1,
                                                        double width) const noexcept;
  // Ranges over the part [b, c] of a slice; none when not finite.
  std::optional<dsp::Interval> amplitude_range(std::uint64_t slice, double b, double c) const noexcept;
  std::optional<std::array<dsp::Interval, 2>> frequency_position_ranges(std::uint64_t slice, double b,
                                                                        double c) const noexcept;
};

}  // namespace synth
