/*
 * Computes everything a wavetable template needs straight from short harmonic series. For each
 * level the series are cut to what the table length allows, then turned into harmonic records,
 * table cells and, on request, moment trees; the largest errors and bounds met on the way become
 * the template's bounds. Waveform values and derivatives come from one routine at 160 bits, and
 * results are rounded outwards or widened by a margin when they drop to binary64.
 */
#include "synth_test/wavetable_fixture.hpp"

#include <cmath>

namespace synth_test {
namespace {

// A relative margin of 2^-40 is far above the 2^-53 of a binary64 rounding, so one factor covers
// the few operations around it.
constexpr double kMargin = 1.0 + 0x1p-40;

// |a + i b| rounded up.
double modulus_up(double a, double b) {
  Mp x(a), y(b);
  mpfr_hypot(x.v, x.v, y.v, MPFR_RNDU);
  return x.up() * kMargin;
}

void two_pi(mpfr_t out) {
  mpfr_const_pi(out, MPFR_RNDN);
  mpfr_mul_ui(out, out, 2, MPFR_RNDN);
}

// j-th derivative of the waveform divided by j!, at phi.
void derivative_over_factorial(mpfr_t out, const Harmonics& harmonics, const mpfr_t phi, unsigned j) {
  // A derivative turns the phase by a quarter period and multiplies by omega, so a harmonic
  // contributes 2 omega^j (a cos(theta + j pi / 2) - b sin(theta + j pi / 2)). The output is
  // cleared before phi is read, so the two must be different numbers.
  Mp tp, theta, c, s, w, t;
  two_pi(tp.v);
  mpfr_set_zero(out, 1);
  for (std::size_t i = 0; i < harmonics.size(); ++i) {
    const double h = static_cast<double>(i + 1);
    mpfr_mul_d(w.v, tp.v, h, MPFR_RNDN);  // omega
    mpfr_mul(theta.v, w.v, phi, MPFR_RNDN);
    // theta + j pi / 2
    Mp quarter;
    mpfr_const_pi(quarter.v, MPFR_RNDN);
    mpfr_mul_d(quarter.v, quarter.v, 0.5 * j, MPFR_RNDN);
    mpfr_add(theta.v, theta.v, quarter.v, MPFR_RNDN);
    mpfr_sin_cos(s.v, c.v, theta.v, MPFR_RNDN);
    mpfr_mul_d(c.v, c.v, harmonics[i].first, MPFR_RNDN);
    mpfr_mul_d(s.v, s.v, harmonics[i].second, MPFR_RNDN);
    mpfr_sub(c.v, c.v, s.v, MPFR_RNDN);
    mpfr_pow_ui(t.v, w.v, j, MPFR_RNDN);
    mpfr_mul(c.v, c.v, t.v, MPFR_RNDN);
    mpfr_mul_ui(c.v, c.v, 2, MPFR_RNDN);
    mpfr_add(out, out, c.v, MPFR_RNDN);
  }
  Mp f;
  mpfr_fac_ui(f.v, j, MPFR_RNDN);
  mpfr_div(out, out, f.v, MPFR_RNDN);
}

// sum_h 2 |c_h| (2 pi h)^j / j!, rounded up.
double derivative_bound(const Harmonics& harmonics, unsigned j) {
  // Sines and cosines are at most 1, so the moduli alone bound the derivative at any phase. Order
  // 0 gives the peak bound: one harmonic of modulus 0.5 yields 1, before the margin.
  Mp sum, tp, t, f;
  two_pi(tp.v);
  for (std::size_t i = 0; i < harmonics.size(); ++i) {
    mpfr_mul_d(t.v, tp.v, static_cast<double>(i + 1), MPFR_RNDU);
    mpfr_pow_ui(t.v, t.v, j, MPFR_RNDU);
    mpfr_mul_d(t.v, t.v, 2.0 * modulus_up(harmonics[i].first, harmonics[i].second), MPFR_RNDU);
    mpfr_add(sum.v, sum.v, t.v, MPFR_RNDU);
  }
  // The factorial is a divisor, so it is rounded down to keep the quotient an upper bound.
  mpfr_fac_ui(f.v, j, MPFR_RNDD);
  mpfr_div(sum.v, sum.v, f.v, MPFR_RNDU);
  return sum.up() * kMargin;
}

dsp::Interval enclosure(const Mp& x) {
  const double lo = x.down(), hi = x.up();
  return {dsp::Interval::down(lo), dsp::Interval::up(hi)};
}

double binomial(unsigned n, unsigned k) {
  double r = 1.0;
  // Multiplying before dividing keeps each partial result a whole number: for 7 over 2 the values
  // are 6 and then 6 * 7 / 2 = 21.
  for (unsigned i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

struct Cells {
  std::vector<synth::TableCell> cells;
  // One bound for all cells: the worst coefficient rounding plus the Taylor remainder.
  double error = 0.0;
};

// Degree-7 cells from the Taylor expansion about each cell's midpoint.
Cells table_cells(const Harmonics& harmonics, std::uint64_t n) {
  Cells out;
  out.cells.resize(n);
  Mp phi, d, nn(static_cast<double>(n)), scale, term, binom, half_pow;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The midpoint halves the largest distance from the expansion point, which shrinks the
    // degree-8 remainder by 2^8 against an expansion at the cell's edge.
    mpfr_set_d(phi.v, static_cast<double>(k) + 0.5, MPFR_RNDN);
    mpfr_div(phi.v, phi.v, nn.v, MPFR_RNDN);
    std::vector<Mp> dj(8);
    for (unsigned j = 0; j < 8; ++j) {
      derivative_over_factorial(dj[j].v, harmonics, phi.v, j);
      // Dividing by n^j changes the unit from a period to a cell, so the polynomial runs over 0 to
      // 1 within the cell.
      mpfr_pow_ui(scale.v, nn.v, j, MPFR_RNDN);
      mpfr_div(dj[j].v, dj[j].v, scale.v, MPFR_RNDN);
    }
    double rounding = 0.0;
    for (unsigned i = 0; i < 8; ++i) {
      Mp p;
      // Expands (u - 1/2)^j in powers of u, so coefficient i gathers the terms of order i and
      // above. Order 2, for example, adds 1/4 of its value to coefficient 0, -1 times it to
      // coefficient 1 and 1 times it to coefficient 2.
      for (unsigned j = i; j < 8; ++j) {
        mpfr_set_d(binom.v, binomial(j, i), MPFR_RNDN);
        mpfr_set_d(half_pow.v, std::ldexp((j - i) % 2 ? -1.0 : 1.0, -static_cast<int>(j - i)), MPFR_RNDN);
        mpfr_mul(term.v, dj[j].v, binom.v, MPFR_RNDN);
        mpfr_mul(term.v, term.v, half_pow.v, MPFR_RNDN);
        mpfr_add(p.v, p.v, term.v, MPFR_RNDN);
      }
      const double rounded = mpfr_get_d(p.v, MPFR_RNDN);
      out.cells[k][i] = rounded;
      Mp diff(rounded);
      mpfr_sub(diff.v, diff.v, p.v, MPFR_RNDN);
      mpfr_abs(diff.v, diff.v, MPFR_RNDN);
      // Powers of u are at most 1 in the cell, so the sum of the coefficient errors bounds their
      // effect on the value.
      rounding += diff.up();
    }
    if (rounding > out.error) out.error = rounding;
  }
  // Lagrange remainder: sup |w^(8)| / 8! * (1 / (2 n))^8.
  const double remainder = derivative_bound(harmonics, 8) * std::pow(0.5 / static_cast<double>(n), 8);
  // The derivative bound already contains 1 / 8!. Doubling leaves room for the binary64 power,
  // product and sums.
  out.error = (out.error + remainder) * kMargin * 2.0;
  return out;
}

// Bounds the distance between two waveforms at any phase by the sum of 2 |a_h - b_h|, with a
// missing harmonic counted as zero. A difference of 0.3 + 0.4i in one harmonic adds 1.0.
double difference_bound(const Harmonics& a, const Harmonics& b) {
  double sum = 0.0;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? a[i] : std::pair{0.0, 0.0};
    const auto y = i < b.size() ? b[i] : std::pair{0.0, 0.0};
    Mp re(x.first), im(x.second);
    mpfr_sub_d(re.v, re.v, y.first, MPFR_RNDN);
    mpfr_sub_d(im.v, im.v, y.second, MPFR_RNDN);
    mpfr_hypot(re.v, re.v, im.v, MPFR_RNDU);
    sum += 2.0 * re.up() * kMargin;
  }
  return sum * kMargin;
}

}  // namespace

Harmonics band_limited(const Harmonics& all, std::uint64_t n) {
  Harmonics out;
  // Cuts from the end, so index + 1 stays the harmonic number: 32 cells keep 8 harmonics, 16 keep
  // 4, and fewer than 4 cells keep none.
  for (std::size_t i = 0; i < all.size() && (i + 1) * 4 <= n; ++i) out.push_back(all[i]);
  return out;
}

void waveform(mpfr_t out, const Harmonics& harmonics, const mpfr_t phi) {
  derivative_over_factorial(out, harmonics, phi, 0);
}

synth::FrameHarmonics frame_harmonics(const Harmonics& harmonics) {
  synth::FrameHarmonics f;
  // A frame with no harmonics counts as silent too.
  bool silent = true;
  for (const auto& [a, b] : harmonics) {
    f.coefficients.push_back({a, b});
    silent = silent && a == 0.0 && b == 0.0;
  }
  f.silent = silent;
  Mp tp;
  two_pi(tp.v);
  f.scale_lo = f.scale_hi = dsp::Interval::up(tp.up());
  for (std::size_t i = 0; i < harmonics.size(); ++i) {
    dsp::periodic::taylor::TaylorRow row{};
    Mp w, r;
    mpfr_mul_d(w.v, tp.v, static_cast<double>(i + 1), MPFR_RNDN);
    row[0] = enclosure(w);
    // The entry for n is omega^2 / (n (n - 1)), the factor that takes omega^(n-2) / (n-2)! to
    // omega^n / n!. So n = 2 gives omega^2 / 2 and n = 3 gives omega^2 / 6, while entry 0 holds
    // omega itself.
    for (unsigned n = 2; n <= 24; ++n) {
      mpfr_sqr(r.v, w.v, MPFR_RNDN);
      mpfr_div_ui(r.v, r.v, n * (n - 1), MPFR_RNDN);
      row[n - 1] = enclosure(r);
    }
    f.taylor_rows.push_back(row);
  }
  for (unsigned j = 0; j < synth::kFrameBounds; ++j) f.bounds[j] = silent ? 0.0 : derivative_bound(harmonics, j);
  return f;
}

void gauss_legendre(int n, std::vector<Mp>& nodes, std::vector<Mp>& weights) {
  nodes.assign(n, Mp());
  weights.assign(n, Mp());
  Mp pi, x, p0, p1, p2, dp, t, delta;
  mpfr_const_pi(pi.v, MPFR_RNDN);
  for (int i = 0; i < n; ++i) {
    // Starting guess for root i of the Legendre polynomial; the cosine falls as i grows, so the
    // nodes come out in descending order.
    mpfr_mul_d(x.v, pi.v, (i + 0.75) / (n + 0.5), MPFR_RNDN);
    mpfr_cos(x.v, x.v, MPFR_RNDN);
    for (int iter = 0; iter < 100; ++iter) {
      // The recurrence leaves P_n in p1 and P_(n-1) in p0, and the derivative formula needs both.
      mpfr_set_ui(p0.v, 1, MPFR_RNDN);
      mpfr_set(p1.v, x.v, MPFR_RNDN);
      for (int k = 2; k <= n; ++k) {
        // p2 = ((2k - 1) x p1 - (k - 1) p0) / k
        mpfr_mul(t.v, x.v, p1.v, MPFR_RNDN);
        mpfr_mul_ui(t.v, t.v, 2 * k - 1, MPFR_RNDN);
        mpfr_mul_ui(p2.v, p0.v, k - 1, MPFR_RNDN);
        mpfr_sub(p2.v, t.v, p2.v, MPFR_RNDN);
        mpfr_div_ui(p2.v, p2.v, k, MPFR_RNDN);
        mpfr_set(p0.v, p1.v, MPFR_RNDN);
        mpfr_set(p1.v, p2.v, MPFR_RNDN);
      }
      // dp = n (x p1 - p0) / (x^2 - 1)
      mpfr_mul(t.v, x.v, p1.v, MPFR_RNDN);
      mpfr_sub(t.v, t.v, p0.v, MPFR_RNDN);
      mpfr_mul_ui(t.v, t.v, n, MPFR_RNDN);
      mpfr_sqr(dp.v, x.v, MPFR_RNDN);
      mpfr_sub_ui(dp.v, dp.v, 1, MPFR_RNDN);
      mpfr_div(dp.v, t.v, dp.v, MPFR_RNDN);
      mpfr_div(delta.v, p1.v, dp.v, MPFR_RNDN);
      mpfr_sub(x.v, x.v, delta.v, MPFR_RNDN);
      // Zero is tested first because it has no exponent. Otherwise the Newton step must fall below
      // 2^-152, so dp, taken just before the last step, still serves for the weight.
      if (mpfr_zero_p(delta.v) || mpfr_get_exp(delta.v) < -static_cast<long>(kReferenceBits) + 8) break;
    }
    mpfr_set(nodes[i].v, x.v, MPFR_RNDN);
    // w = 2 / ((1 - x^2) dp^2)
    mpfr_sqr(t.v, x.v, MPFR_RNDN);
    mpfr_ui_sub(t.v, 1, t.v, MPFR_RNDN);
    mpfr_sqr(p2.v, dp.v, MPFR_RNDN);
    mpfr_mul(t.v, t.v, p2.v, MPFR_RNDN);
    mpfr_ui_div(weights[i].v, 2, t.v, MPFR_RNDN);
  }
}

synth::FrameReader frame_reader(const Harmonics& harmonics, std::uint64_t n) {
  synth::FrameReader reader;
  // The smallest block is 8 cells, so a shorter table gets an empty reader.
  if (n < 8) return reader;
  // For a power of two, n / 8 + n / 16 + ... + 1 blocks make n / 4 - 1 nodes: 4 + 2 + 1 = 7 for 32
  // cells.
  reader.nodes.resize(n / 4 - 1);
  std::vector<Mp> nodes, weights;
  gauss_legendre(64, nodes, weights);
  double mass = 0.0;
  for (const auto& [a, b] : harmonics) mass += 2.0 * std::hypot(a, b);
  // An absolute margin, since a moment can be near zero; the added 1 keeps it positive for a
  // silent frame.
  const double margin = std::ldexp(mass + 1.0, -40);
  Mp tau, phi, f, basis, acc, t;
  for (std::uint64_t span = 8; span <= n; span *= 2) {
    const int k = std::countr_zero(span);
    for (std::uint64_t start = 0; start < n; start += span) {
      // Largest block first: with 32 cells the whole table is node 0, the 16-cell block at 16 is
      // node 2 and the 8-cell block at 24 is node 6.
      dsp::BernsteinMoments& out = reader.nodes[(n >> k) + (start >> k) - 1];
      for (unsigned m = 0; m < 8; ++m) {
        mpfr_set_zero(acc.v, 1);
        for (std::size_t q = 0; q < nodes.size(); ++q) {
          // The rule works on [-1, 1], so its nodes are moved to [0, 1]; the halved length is made
          // good by the division by 2 after the sum.
          mpfr_add_ui(tau.v, nodes[q].v, 1, MPFR_RNDN);
          mpfr_div_ui(tau.v, tau.v, 2, MPFR_RNDN);  // [0, 1]
          mpfr_mul_ui(phi.v, tau.v, span, MPFR_RNDN);
          mpfr_add_ui(phi.v, phi.v, start, MPFR_RNDN);
          mpfr_div_ui(phi.v, phi.v, n, MPFR_RNDN);
          waveform(f.v, harmonics, phi.v);
          // Bernstein weight C(7, m) tau^m (1 - tau)^(7 - m). The eight weights add to 1, so the
          // eight moments of a block add to the waveform's mean over it.
          mpfr_pow_ui(basis.v, tau.v, m, MPFR_RNDN);
          mpfr_ui_sub(t.v, 1, tau.v, MPFR_RNDN);
          mpfr_pow_ui(t.v, t.v, 7 - m, MPFR_RNDN);
          mpfr_mul(basis.v, basis.v, t.v, MPFR_RNDN);
          mpfr_mul_d(basis.v, basis.v, binomial(7, m), MPFR_RNDN);
          mpfr_mul(t.v, basis.v, f.v, MPFR_RNDN);
          mpfr_mul(t.v, t.v, weights[q].v, MPFR_RNDN);
          mpfr_add(acc.v, acc.v, t.v, MPFR_RNDN);
        }
        mpfr_div_ui(acc.v, acc.v, 2, MPFR_RNDN);
        out[m] = {acc.down() - margin, acc.up() + margin};
      }
    }
  }
  // Taken last, once nodes has its final size, because the pointer would not survive a
  // reallocation.
  reader.tree = {reader.nodes.data(), reader.nodes.size(), n};
  return reader;
}

synth::WavetableRateBinding WavetableFixture::binding_at(double lookup_rate) const {
  return *synth::WavetableRateBinding::bind(*synth::WavetableGeometryRequest::make(wavetable, lookup_rate),
                                            std::nullopt);
}

WavetableFixture WavetableFixture::build(const TemplateShape& shape) {
  WavetableFixture out;
  std::vector<synth::WavetableLevel> levels;
  double table_error = 0.0, peak = 0.0, slope = 0.0, step = 0.0;
  for (std::uint64_t l = 0; l < shape.levels; ++l) {
    synth::WavetableLevel level;
    level.length = shape.length >> l;
    std::vector<Harmonics> kept;
    // Cuts the full series afresh for each level, so the kept set depends on that level's length
    // alone.
    for (const Harmonics& h : shape.frames) kept.push_back(band_limited(h, level.length));
    for (const Harmonics& h : kept) {
      synth::WavetableFrame frame;
      frame.harmonics = frame_harmonics(h);
      Cells cells = table_cells(h, level.length);
      frame.cells = std::move(cells.cells);
      if (shape.readers) frame.reader = frame_reader(h, level.length);
      table_error = std::max(table_error, cells.error);
      const double m = frame.harmonics.bounds[0];
      // The bound on the absolute value holds at any phase, so it encloses the whole period on
      // both sides of zero.
      frame.whole_period = {-m, m};
      peak = std::max(peak, m);
      slope = std::max(slope, frame.harmonics.bounds[1]);
      level.frames.push_back(std::move(frame));
    }
    for (std::size_t f = 0; f + 1 < kept.size(); ++f) step = std::max(step, difference_bound(kept[f], kept[f + 1]));
    // The crossfade towards the next level moves the read by at most the
    // harmonics that level drops.
    if (l + 1 < shape.levels) {
      double extra = 0.0;
      for (const Harmonics& h : shape.frames) {
        // From 16 to 8 cells the kept harmonics fall from 4 to 2, so harmonics 3 and 4 count here.
        // From 32 to 16, a series of three harmonics loses nothing and the result is zero. The
        // last level gets neither this bound nor the margin.
        extra = std::max(extra, difference_bound(band_limited(h, level.length), band_limited(h, level.length / 2)));
      }
      level.extra = extra + shape.extra_margin;
    }
    out.harmonics.push_back(std::move(kept));
    levels.push_back(std::move(level));
  }
  synth::TemplateBounds bounds;
  bounds.table_error_bound = table_error;
  // A table read may pass the waveform's own peak by the table error.
  bounds.peak_bound = (peak + table_error) * kMargin;
  bounds.slope_bound = slope * kMargin;
  bounds.frame_step_bound = step;
  // Two reads can each be off by the table error, in opposite directions, so their difference can
  // be off by twice that.
  bounds.variation_floor = 2.0 * table_error;
  auto built = synth::WavetableTemplate::build(std::move(levels), bounds);
  // A refused build leaves a null pointer, so test it before use.
  out.wavetable = built ? *built : nullptr;
  return out;
}

}  // namespace synth_test
