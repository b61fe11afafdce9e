#pragma once
// The controls of one moment step: 20 node values per channel, checked with
// rigorous bounds of their Lagrange evaluation error, and re-expanded as
// interval polynomials about the step's midpoint.
//
// Node k sits at t_k = k - 9.5; the step runs from node 9 (t = -1/2) to node
// 10 (t = +1/2).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/once_slot.hpp"

namespace synth {

inline constexpr std::size_t kTrajectoryNodes = 20;
inline constexpr std::size_t kTrajectoryChannels = 5;
inline constexpr std::size_t kTrajectoryCoefficients = 20;

enum class TrajectoryChannel : std::uint8_t {
  Phase = 0,            // unwrapped phase in cycles
  PhaseModulation = 1,  // phase offset in radians
  Amplitude = 2,
  Position = 3,         // wavetable position
  Frequency = 4,        // Hz
};

// Ranges of the controls over a panel: phase in cycles with the offset.
struct PanelHull {
  dsp::Interval phase{};
  dsp::Interval frequency{};
  dsp::Interval amplitude{};
  dsp::Interval position{};
};

struct ControlTrajectory {
  std::uint8_t uniform_advance = 0;
  double advance = 0.0;  // newest phase increment per node, in cycles
  std::array<std::array<double, kTrajectoryChannels>, kTrajectoryNodes> nodes{};

  // All 20 values equal node 0's and that value is not NaN. Channel above 4:
  // broken invariant.
  bool is_channel_constant(std::size_t channel) const noexcept;
  // Hull over the part [b, c] of a slice; none unless 0 <= b <= c <= 1.
  std::optional<PanelHull> panel_hull(std::uint64_t slice, double b, double c) const noexcept;
  // Hull over step times [t0, t1] (0: node 0 = row 9, 1: node 1).
  PanelHull hull_over(double t0, double t1) const noexcept;
};

using TrajectoryCoefficients = std::array<dsp::Interval, kTrajectoryCoefficients>;

namespace midpoint_basis {

// Row k: the monomial coefficients of the cardinal polynomial L_k(t), each
// entry checked finite and ordered. Row above 19: broken invariant.
TrajectoryCoefficients row(std::size_t k) noexcept;
dsp::Interval checked_entry(dsp::Interval entry) noexcept;
// Rows handed out so far by every thread (lets tests see that a path reads none).
std::uint64_t rows_read() noexcept;

}  // namespace midpoint_basis

// One coefficient record of the expansion: phase (with the offset in cycles),
// frequency, amplitude, position.
using CoefficientRecord = std::array<dsp::Interval, 4>;
using ChannelCoefficientArrays = std::array<TrajectoryCoefficients, kTrajectoryChannels>;

struct CardinalTrajectory {
  const ControlTrajectory* trajectory = nullptr;
  // phase, frequency, amplitude, position; finite and not negative
  std::array<double, 4> error_bounds{};
  std::array<bool, kTrajectoryChannels> constant{};

  static std::optional<CardinalTrajectory> validate(const ControlTrajectory& trajectory) noexcept;
  std::optional<std::array<CoefficientRecord, kTrajectoryCoefficients>> expand_midpoint() const noexcept;
  static CoefficientRecord reduced_coefficient(const ChannelCoefficientArrays& channels,
                                               std::size_t k) noexcept;
};

using DerivativeCells = std::array<OnceSlot<dsp::Interval>, kTrajectoryCoefficients - 1>;
// Coefficients rounded once for Horner evaluation at order 0.
using OrderZeroCells = std::array<OnceSlot<dsp::Interval>, kTrajectoryCoefficients>;

namespace derivative_cells {

// The cell of coefficient k (1..19), filled on first use with k * c_k.
// Order other than 1 or k outside 1..19: broken invariant.
const dsp::Interval& cell(DerivativeCells& cells, const TrajectoryCoefficients& coefficients,
                          std::size_t k, std::uint64_t order) noexcept;

}  // namespace derivative_cells

struct TrajectoryPolynomial {
  TrajectoryCoefficients coefficients{};
  std::array<dsp::Interval, kTrajectoryCoefficients - 1> derivative{};  // entry k-1: k * c_k
  std::uint64_t degree = 0;
  DerivativeCells cells{};

  // Largest k >= 1 whose coefficient is not exactly [0, 0] (NaN ends count
  // as not zero), or 0.
  static std::uint64_t degree_of(const TrajectoryCoefficients& coefficients) noexcept;
  // The order-th derivative over x by Horner's rule; only order 1 exists.
  dsp::Interval derivative_range(std::uint64_t order, dsp::Interval x) noexcept;
};

enum class TrajectoryPolynomialIndex : std::uint8_t { Phase = 0, Amplitude = 1, Frequency = 2, Position = 3 };

struct PolynomialTrajectory {
  std::array<dsp::Interval, 4> tolerances{};           // phase, amplitude, frequency, position
  std::array<TrajectoryPolynomial, 4> polynomials{};   // same order

  static std::optional<PolynomialTrajectory> build(const CardinalTrajectory& cardinal) noexcept;
  // error_bounds in the cardinal order (phase, frequency, amplitude, position).
  static std::array<dsp::Interval, 4> evaluation_tolerances(const std::array<double, 4>& error_bounds,
                                                            dsp::Interval x,
                                                            std::array<TrajectoryPolynomial, 4>& polynomials) noexcept;
  // The amplitude over [b, c] of slice `slice` (0 <= b <= c <= 1); none
  // above slice 31 or when not finite.
  std::optional<dsp::Interval> enclose_amplitude(OrderZeroCells& cells, std::uint64_t slice, double b,
                                                 double c) const noexcept;
};

}  // namespace synth
