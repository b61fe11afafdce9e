#pragma once
// Taylor shift of a cell polynomial and a Cauchy bound of what truncating the
// expansion of A_1(t) ... A_m(t) * P(Phi(t)) at order 24 drops over |t| <= B.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/enclosure/interval.hpp"

namespace dsp::periodic {

// Enclosures of (B / 2^k)^24 for k = 0 ... 30, bound to the first B served
// and filled on demand; any other B bypasses it. One owner thread.
class TailPowerCache {
 public:
  // q^24 for q = B / 2^k; computed once per slot, bypassed for another B.
  Interval power(double b, int k, Interval q);
  bool initialised() const noexcept { return initialised_; }
  double bound_b() const noexcept { return b_; }

 private:
  enum class Slot : std::uint8_t { Empty, Filling, Full };
  bool initialised_ = false;
  double b_ = 0.0;
  std::array<Slot, 31> state_{};
  std::array<Interval, 31> powers_{};
};

// k when rho is exactly 2^k with 0 <= k <= 30, else -1.
int power_of_two_index(double rho) noexcept;
// 1 for B < 1, else the smallest power of two above B; absent from 2^30 on.
std::optional<double> start_radius(double b) noexcept;

namespace cell_taylor {

using CellTaylor = std::array<Interval, 8>;

struct AmplitudeTailBound {
  bool present = false;
  double bound = 0.0;
  std::uint32_t count = 0;  // radius evaluations
};

struct RadiusBound {
  bool success = false;
  double bound = 0.0;
};

// Coefficients of p(t0 + y) in powers of y.
std::optional<CellTaylor> bounds(std::span<const double, 8> cell, Interval t0) noexcept;

// amplitudes holds m rows of 20 coefficients one after another.
AmplitudeTailBound solve_amplitude_bounds(const CellTaylor& p, std::span<const Interval, 20> phi,
                                          std::span<const Interval> amplitudes, std::size_t m,
                                          double b, TailPowerCache* cache);

RadiusBound cauchy_tail_bound(const std::array<double, 8>& p_hat, const std::array<double, 20>& phi_hat,
                              std::span<const std::array<double, 20>> a_hat, double b, double rho,
                              TailPowerCache* cache);

Interval power24(Interval q) noexcept;

}  // namespace cell_taylor
}  // namespace dsp::periodic
