#pragma once
// Bernstein moments of e^(i * theta * tau) over tau in [0, 1] for every theta
// in an interval, by their power series with a geometric tail bound.
#include <array>
#include <cstdint>

#include "dsp/enclosure/complex_interval.hpp"

namespace dsp::periodic {

struct TrigMoments {
  std::uint64_t converged = 0;  // 1 when every entry is within the tolerance
  std::array<ComplexInterval, 8> entries{};
  std::uint32_t terms = 0;  // series terms used
};

// theta in radians; tolerance is the largest radius accepted per real and
// imaginary part (zero, negative, infinite or NaN is refused).
TrigMoments enclose_trig_product(Interval theta, double tolerance) noexcept;

// Adds the tail bound after term n to the sums; true when every widened part
// is finite and within the tolerance.
bool trig_tail_check(const std::array<ComplexInterval, 8>& terms, std::array<ComplexInterval, 8>& sums,
                     double rho, std::uint32_t n, double tolerance) noexcept;

}  // namespace dsp::periodic
