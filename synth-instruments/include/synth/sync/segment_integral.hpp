#pragma once
// Integrals of cubic weighting rows against the straight and sinusoidal
// pieces of a waveform over one interval [a, b] of a sample, in the local
// coordinate x = mu + h*u, u in [-1, 1].
#include <array>
#include <span>

namespace synth {

struct CubicRow {
  double c0 = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
  double c3 = 0.0;

  friend constexpr bool operator==(const CubicRow&, const CubicRow&) = default;
};

// E0..E3 are the half-integrals over u in [-1, 1] of cos(m u), u sin(m u),
// u^2 cos(m u) and u^3 sin(m u); theta is the sinusoid's phase at the midpoint.
struct SinusoidMoments {
  double h = 0.0;
  double sin_theta = 0.0;
  double cos_theta = 1.0;
  double e0 = 0.0;
  double e1 = 0.0;
  double e2 = 0.0;
  double e3 = 0.0;
};

// v + s*(x - mu)
struct LinearPiece {
  double v = 0.0;
  double s = 0.0;
};

namespace taylor {

// The same cubic written in u.
CubicRow recentre_row(const CubicRow& row, double mu, double h) noexcept;
std::array<CubicRow, 4> project_four_rows(const std::array<CubicRow, 4>& rows, double mu, double h) noexcept;

}  // namespace taylor

namespace segment_integral {

double sinusoid_row(const CubicRow& recentred, const SinusoidMoments& moments) noexcept;
std::array<double, 4> sinusoid_rows(const std::array<CubicRow, 4>& recentred, const SinusoidMoments& moments) noexcept;

// Integrates the cursor's first row against the piece and moves the cursor
// past it; an empty cursor stops the program.
double linear_row(std::span<const CubicRow>& cursor, double h, double v, double s) noexcept;
std::array<double, 4> linear_rows(const std::array<CubicRow, 4>& recentred, double h, const LinearPiece& piece) noexcept;

}  // namespace segment_integral

}  // namespace synth
