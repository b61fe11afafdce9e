/*
 * Integrates cubic polynomials against a sine or a straight line over one piece of a step. Each
 * cubic is first rewritten in a local variable x that runs from -1 to 1 across the piece, which
 * makes odd products cancel and leaves a short sum for each row.
 */
#include "synth/sync/segment_integral.hpp"

#include "base/invariant.hpp"

namespace synth {

// Substitutes u = mu + h * x and collects powers of x. For u^3 / 6 with mu = h = 0.5 the result is
// (1 + 3x + 3x^2 + x^3) / 48.
CubicRow taylor::recentre_row(const CubicRow& row, double mu, double h) noexcept {
  const double c0 = row.c0, c1 = row.c1, c2 = row.c2, c3 = row.c3;
  CubicRow out;
  out.c0 = ((c3 * mu + c2) * mu + c1) * mu + c0;
  out.c1 = ((2.0 * c2 + 3.0 * mu * c3) * mu + c1) * h;
  out.c2 = (3.0 * mu * c3 + c2) * (h * h);
  out.c3 = (h * h * h) * c3;
  return out;
}

std::array<CubicRow, 4> taylor::project_four_rows(const std::array<CubicRow, 4>& rows, double mu, double h) noexcept {
  std::array<CubicRow, 4> out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = recentre_row(rows[i], mu, h);
  return out;
}

// Even powers pair with the cosine moments and odd powers with the sine moments, and 2h scales x
// back to time.
double segment_integral::sinusoid_row(const CubicRow& d, const SinusoidMoments& m) noexcept {
  const double even = (d.c2 * m.e2 + d.c0 * m.e0) * m.sin_theta;
  return ((d.c3 * m.e3 + d.c1 * m.e1) * m.cos_theta + even) * (2.0 * m.h);
}

std::array<double, 4> segment_integral::sinusoid_rows(const std::array<CubicRow, 4>& recentred,
                                                      const SinusoidMoments& moments) noexcept {
  std::array<double, 4> out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = sinusoid_row(recentred[i], moments);
  return out;
}

// Takes one row off the front of the cursor, so the calls must not outnumber the rows. x^2
// averages 1/3 and x^4 averages 1/5 over the piece, which gives the divisors.
double segment_integral::linear_row(std::span<const CubicRow>& cursor, double h, double v, double s) noexcept {
  if (cursor.empty()) base::invariant_failure_abort("segment integral row cursor holds a row");
  const CubicRow& d = cursor.front();
  cursor = cursor.subspan(1);
  return (s * d.c3 * h / 5.0 + ((d.c1 * s * h + v * d.c2) / 3.0 + d.c0 * v)) * (2.0 * h);
}

std::array<double, 4> segment_integral::linear_rows(const std::array<CubicRow, 4>& recentred, double h,
                                                    const LinearPiece& piece) noexcept {
  std::span<const CubicRow> cursor(recentred);
  std::array<double, 4> out;
  for (double& value : out) value = linear_row(cursor, h, piece.v, piece.s);
  return out;
}

}  // namespace synth
