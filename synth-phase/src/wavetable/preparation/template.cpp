#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "dsp/enclosure/interval.hpp"
#include "dsp/spectral_proof/trig.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "wavetable/preparation/spectrum.hpp"

// Every bound below is the upper end of outward-rounded interval arithmetic,
// so it holds for the waveform W(phi) = sum_h 2 Re(c_h e^(2 pi i h phi)) that
// the binary64 coefficients define.
namespace synth::wavetable_preparation {
namespace {

using dsp::Interval;
using dsp::periodic::taylor::TaylorRow;

struct Box {
  Interval re;
  Interval im;
};

// Exact zeros stay exact, so the many empty bins of a transform cost no width.
Interval minus(Interval a, Interval b) noexcept { return Interval::add_or_identity(a, Interval::neg_or_widen(b)); }

Box box_mul(const Box& a, const Box& b) noexcept {
  return {minus(Interval::mul_or_zero(a.re, b.re), Interval::mul_or_zero(a.im, b.im)),
          Interval::add_or_identity(Interval::mul_or_zero(a.re, b.im), Interval::mul_or_zero(a.im, b.re))};
}

// a + b for non-negative upper bounds, rounded up; an exact 0 adds nothing.
double template_up_add(double a, double b) noexcept {
  if (b == 0.0) return a;
  if (a == 0.0) return b;
  return Interval::up(a + b);
}

double template_up_mul(double a, double b) noexcept {
  if (a == 0.0 || b == 0.0) return 0.0;
  return Interval::up(a * b);
}

// |re + i im| rounded up; exactly 0 for an exact zero.
double modulus_up(Interval re, Interval im) noexcept {
  const double x = Interval::magnitude(re), y = Interval::magnitude(im);
  if (x == 0.0 && y == 0.0) return 0.0;
  const double s = template_up_add(template_up_mul(x, x), template_up_mul(y, y));
  return Interval::up(std::sqrt(s));
}

double modulus_up(std::complex<double> c) noexcept {
  return modulus_up(Interval::point(c.real()), Interval::point(c.imag()));
}

struct Constants {
  Interval pi{};
  Interval two_pi{};
};

Constants constants() {
  const dsp::spectral_proof::PiEnclosure& pi = dsp::spectral_proof::pi_enclosure();
  Constants c;
  if (!pi.present || !dsp::spectral_proof::two_pi(c.two_pi)) base::invariant_failure("pi enclosure is available");
  c.pi = pi.value;
  return c;
}

// e^(2 pi i x) for an exact x.
Box unit_root(double x) {
  const dsp::spectral_proof::TrigBounds t = dsp::spectral_proof::trig_bounds(x, x);
  if (!t.present) base::invariant_failure("trig enclosure of a table phase");
  return {t.cosine, t.sine};
}

// Shared by every frame of one template: per harmonic h (index h - 1) the
// Taylor row, the derivative factors (2 pi h)^k / k! (k = 1 .. 24, upper
// ends) and the modulus-free frame step of a harmonic.
struct HarmonicTables {
  std::shared_ptr<std::vector<TaylorRow>> rows;
  std::vector<std::array<double, kFrameBounds>> factors;
};

HarmonicTables harmonic_tables(std::uint64_t count, const Constants& k) {
  HarmonicTables t;
  t.rows = std::make_shared<std::vector<TaylorRow>>(count);
  t.factors.resize(count);
  for (std::uint64_t h = 1; h <= count; ++h) {
    const Interval w = Interval::mul(k.two_pi, Interval::point(static_cast<double>(h)));
    const Interval w2 = Interval::mul(w, w);
    TaylorRow& row = (*t.rows)[h - 1];
    row[0] = w;
    for (unsigned n = 2; n <= 24; ++n) row[n - 1] = Interval::div(w2, Interval::point(n * (n - 1.0)));
    Interval p{1.0, 1.0};
    t.factors[h - 1][0] = 1.0;
    for (unsigned j = 1; j < kFrameBounds; ++j) {
      p = Interval::div(Interval::mul(p, w), Interval::point(j));
      t.factors[h - 1][j] = p.upper;
    }
  }
  return t;
}

// The transform's roots e^(2 pi i m / N), m < N / 2, as the midpoints of their
// enclosures, and mu >= |computed root - exact root| for all of them.
struct LevelRoots {
  std::vector<std::complex<double>> roots;
  double mu = 0.0;
};

LevelRoots level_roots(std::uint64_t n) {
  LevelRoots out;
  out.roots.resize(n / 2);
  for (std::uint64_t m = 0; m < n / 2; ++m) {
    const Box r = unit_root(static_cast<double>(m) / static_cast<double>(n));
    const dsp::MidpointRadius c = Interval::midpoint_radius(r.re), s = Interval::midpoint_radius(r.im);
    out.roots[m] = {c.midpoint, s.midpoint};
    const double e = template_up_add(c.radius, s.radius);
    if (e > out.mu) out.mu = e;
  }
  return out;
}

constexpr double kUnit = 0x1p-53;

// gamma_k = k u / (1 - k u), rounded up.
double gamma_up(double k) {
  const double ku = k * kUnit;
  return Interval::div(Interval::point(ku), Interval::sub({1.0, 1.0}, Interval::point(ku))).upper;
}

// Bounds |computed - exact| for every output of `transform` on a, from the
// 2-norm bound of radix-2 transforms with perturbed roots (t stages):
// ||error|| <= t eta / (1 - t eta) sqrt(N) ||a||, eta = mu + gamma_4 (sqrt 2 + mu),
// plus an allowance for underflow.
double transform_error(const std::vector<std::complex<double>>& a, double mu) {
  const std::uint64_t n = a.size();
  const double stages = static_cast<double>(std::countr_zero(n));
  double norm2 = 0.0;
  for (const std::complex<double>& v : a) {
    norm2 = template_up_add(norm2, template_up_add(template_up_mul(std::fabs(v.real()), std::fabs(v.real())),
                                 template_up_mul(std::fabs(v.imag()), std::fabs(v.imag()))));
  }
  const double norm = Interval::up(std::sqrt(norm2));
  const double eta = template_up_add(mu, template_up_mul(gamma_up(4.0), template_up_add(Interval::up(std::sqrt(2.0)), mu)));
  const double te = template_up_mul(stages, eta);
  const double relative = Interval::div(Interval::point(te), Interval::sub({1.0, 1.0}, Interval::point(te))).upper;
  const double root_n = Interval::up(std::sqrt(static_cast<double>(n)));
  const double underflow = (stages + 1.0) * static_cast<double>(n) * 0x1p-1060;
  return template_up_add(template_up_mul(template_up_mul(relative, root_n), norm), underflow);
}

struct FrameCells {
  std::vector<TableCell> cells;
  double error = 0.0;  // >= sup |cell - W|
};

// Cell k is the degree-7 Taylor polynomial of W about (k + 1/2) / N in the
// cell coordinate u (phase (k + u) / N), lowest power first. The derivative
// sums D_j(k) = 2 Re sum_h c_h (2 pi i h / N)^j / j! e^(2 pi i h (k + 1/2) / N)
// come from four transforms of Hermitian pairs; their rounding is bounded a
// priori, and so is the re-centring's.
// Buffers reused by every frame of a level.
struct CellWorkspace {
  std::vector<std::array<std::complex<double>, 8>> z;
  std::array<std::vector<double>, 8> d;
  std::vector<std::complex<double>> x;
};

FrameCells frame_cells(std::span<const std::complex<double>> c, std::uint64_t n, const Constants& k,
                       const LevelRoots& roots, CellWorkspace& work) {
  FrameCells out;
  const std::uint64_t count = c.size();
  if (count == 0) {
    out.cells.assign(n, TableCell{});
    return out;
  }
  out.cells.reserve(n);
  // z_h^(j) = i^j (2 pi h / N)^j / j! c_h e^(i pi h / N), as midpoints and radii.
  std::vector<std::array<std::complex<double>, 8>>& z = work.z;
  z.resize(count);
  std::array<double, 8> input_error{};  // sum over h of |midpoint - exact|
  double remainder = 0.0;
  for (std::uint64_t h = 1; h <= count; ++h) {
    const Box shift = unit_root(static_cast<double>(h) / static_cast<double>(2 * n));
    const Box ch{Interval::point(c[h - 1].real()), Interval::point(c[h - 1].imag())};
    const Box q = box_mul(ch, shift);
    const Interval a = Interval::div(Interval::mul(k.two_pi, Interval::point(static_cast<double>(h))),
                                     Interval::point(static_cast<double>(n)));
    Interval f{1.0, 1.0};
    for (unsigned j = 0; j < 8; ++j) {
      if (j > 0) f = Interval::div(Interval::mul(f, a), Interval::point(j));
      const Box s{Interval::mul_or_zero(f, q.re), Interval::mul_or_zero(f, q.im)};
      Box r;
      switch (j % 4) {
        case 0: r = s; break;
        case 1: r = {Interval::neg_or_widen(s.im), s.re}; break;
        case 2: r = {Interval::neg_or_widen(s.re), Interval::neg_or_widen(s.im)}; break;
        default: r = {s.im, Interval::neg_or_widen(s.re)}; break;
      }
      const dsp::MidpointRadius re = Interval::midpoint_radius(r.re), im = Interval::midpoint_radius(r.im);
      z[h - 1][j] = {re.midpoint, im.midpoint};
      input_error[j] = template_up_add(input_error[j], template_up_add(re.radius, im.radius));
    }
    // (pi h / N)^8 / 8!: the Lagrange remainder over half a cell.
    const Interval b = Interval::div(Interval::mul(k.pi, Interval::point(static_cast<double>(h))),
                                     Interval::point(static_cast<double>(n)));
    Interval p = b;
    for (unsigned j = 2; j <= 8; ++j) p = Interval::mul(p, b);
    p = Interval::div(p, Interval::point(40320.0));
    remainder = template_up_add(remainder, template_up_mul(2.0 * modulus_up(c[h - 1]), p.upper));
  }
  std::array<std::vector<double>, 8>& d = work.d;
  std::array<double, 8> d_error{};
  std::vector<std::complex<double>>& x = work.x;
  x.resize(n);
  for (unsigned j = 0; j < 8; j += 2) {
    std::fill(x.begin(), x.end(), std::complex<double>{});
    for (std::uint64_t h = 1; h <= count; ++h) {
      const std::complex<double> za = z[h - 1][j], zb = z[h - 1][j + 1];
      // x[h] = z_a + i z_b and x[N - h] = conj(z_a) + i conj(z_b): one rounded
      // addition per part.
      x[h] = {za.real() - zb.imag(), za.imag() + zb.real()};
      x[n - h] = {za.real() + zb.imag(), zb.real() - za.imag()};
    }
    double packing = 0.0;
    for (std::uint64_t h = 1; h <= count; ++h) {
      const std::complex<double> za = z[h - 1][j], zb = z[h - 1][j + 1];
      const std::complex<double> exact_hi{za.real() - zb.imag(), za.imag() + zb.real()};
      const std::complex<double> exact_lo{za.real() + zb.imag(), zb.real() - za.imag()};
      packing = template_up_add(packing, template_up_add(template_up_mul(std::fabs(exact_hi.real()) + std::fabs(exact_hi.imag()), kUnit),
                                       template_up_mul(std::fabs(exact_lo.real()) + std::fabs(exact_lo.imag()), kUnit)));
    }
    const double fft_error = transform_error(x, roots.mu);
    wavetable_preparation::transform(x, roots.roots);
    const double shared = template_up_add(fft_error, template_up_add(packing, template_up_mul(2.0, template_up_add(input_error[j], input_error[j + 1]))));
    d[j].resize(n);
    d[j + 1].resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      d[j][i] = x[i].real();
      d[j + 1][i] = x[i].imag();
    }
    d_error[j] = d_error[j + 1] = shared;
  }
  // Re-centre from u - 1/2 to u: p_i = sum_(j >= i) D_j C(j, i) (-1/2)^(j - i).
  static constexpr double kShift[8][8] = {
      {1, -0.5, 0.25, -0.125, 0.0625, -0.03125, 0.015625, -0.0078125},
      {0, 1, -1, 0.75, -0.5, 0.3125, -0.1875, 0.109375},
      {0, 0, 1, -1.5, 1.5, -1.25, 0.9375, -0.65625},
      {0, 0, 0, 1, -2, 2.5, -2.5, 2.1875},
      {0, 0, 0, 0, 1, -2.5, 3.75, -4.375},
      {0, 0, 0, 0, 0, 1, -3, 5.25},
      {0, 0, 0, 0, 0, 0, 1, -3.5},
      {0, 0, 0, 0, 0, 0, 0, 1},
  };
  // The D_j errors reach every coefficient through |kShift|: column sums.
  double propagated = 0.0;
  for (unsigned j = 0; j < 8; ++j) {
    double column = 0.0;
    for (unsigned i = 0; i <= j; ++i) column += std::fabs(kShift[i][j]);  // exact: dyadic and small
    propagated = template_up_add(propagated, template_up_mul(column, d_error[j]));
  }
  // Each coefficient is a sum of at most 8 rounded products: its error is at
  // most gamma_8 times the sum of the terms' magnitudes, itself a plain sum of
  // 36 non-negative values that is at most (1 + gamma_36) times its computed value.
  double magnitude = 0.0;
  for (std::uint64_t cell = 0; cell < n; ++cell) {
    double cell_magnitude = 0.0;
    TableCell coefficients;
    for (unsigned i = 0; i < 8; ++i) {
      double p = 0.0;
      for (unsigned j = i; j < 8; ++j) {
        const double term = d[j][cell] * kShift[i][j];
        p += term;
        cell_magnitude += std::fabs(term);
      }
      coefficients[i] = p;
    }
    out.cells.push_back(coefficients);
    if (!(cell_magnitude <= magnitude)) magnitude = cell_magnitude;
  }
  const double rounding = template_up_mul(gamma_up(8.0), template_up_mul(magnitude, template_up_add(1.0, gamma_up(36.0))));
  out.error = template_up_add(template_up_add(rounding, propagated), remainder);
  return out;
}

bool finite(double v) { return v - v == 0.0; }

struct LevelShape {
  std::uint64_t length = 0;
  std::uint64_t harmonics = 0;
};

struct PreparedFrame {
  WavetableFrame frame;
  double error = 0.0;
};

}  // namespace

std::expected<std::shared_ptr<const WavetableTemplate>, WavetableMixtureError> prepare_template(
    std::span<const std::vector<float>> frames) {
  if (frames.empty() || frames.size() > kMaximumFrames) {
    base::invariant_failure("wavetable template has 1 to 256 frames");
  }
  return prepare_template(analyse_frames(frames));
}

std::expected<std::shared_ptr<const WavetableTemplate>, WavetableMixtureError> prepare_template(
    std::span<const FrameSpectrum> spectra) {
  if (spectra.empty() || spectra.size() > kMaximumFrames) {
    base::invariant_failure("wavetable template has 1 to 256 frames");
  }
  const Constants k = constants();
  std::uint64_t most = 0;
  for (const FrameSpectrum& s : spectra) {
    if (s.harmonics.size() > most) most = s.harmonics.size();
  }
  const std::uint64_t top = most < kMaximumHarmonics ? most : kMaximumHarmonics;
  const std::uint64_t first_length = std::bit_ceil(8 * top) > 8 ? std::bit_ceil(8 * top) : 8;
  std::vector<LevelShape> shapes;
  for (std::uint64_t n = first_length; n >= 8; n /= 2) {
    shapes.push_back({n, top < n / 8 ? top : n / 8});
  }

  // Harmonic records and their bounds.
  for (const FrameSpectrum& s : spectra) {
    for (const std::complex<double>& c : s.harmonics) {
      if (!finite(c.real()) || !finite(c.imag())) return std::unexpected(WavetableMixtureError::HarmonicPreparation);
    }
  }
  const HarmonicTables tables = harmonic_tables(top, k);
  for (const TaylorRow& row : *tables.rows) {
    for (const Interval& r : row) {
      if (!r.is_finite()) return std::unexpected(WavetableMixtureError::TaylorPreparation);
    }
  }

  std::vector<WavetableLevel> levels;
  double max_error = 0.0, max_mass = 0.0, max_slope = 0.0;
  std::vector<double> level_steps(shapes.size(), 0.0), level_drops(shapes.size(), 0.0);
  for (std::size_t l = 0; l < shapes.size(); ++l) {
    const LevelShape shape = shapes[l];
    const LevelRoots roots = level_roots(shape.length);
    CellWorkspace workspace;
    WavetableLevel level;
    level.length = shape.length;
    for (std::size_t fi = 0; fi < spectra.size(); ++fi) {
      const FrameSpectrum& s = spectra[fi];
      const std::uint64_t count = s.harmonics.size() < shape.harmonics ? s.harmonics.size() : shape.harmonics;
      const std::span<const std::complex<double>> c(s.harmonics.data(), count);
      WavetableFrame frame;
      FrameHarmonics& fh = frame.harmonics;
      fh.coefficients.reserve(count);
      double mass = 0.0;
      std::array<double, kFrameBounds> bounds{};
      for (std::uint64_t h = 1; h <= count; ++h) {
        fh.coefficients.push_back({c[h - 1].real(), c[h - 1].imag()});
        const double twice = 2.0 * modulus_up(c[h - 1]);
        mass = template_up_add(mass, twice);
        for (unsigned j = 1; j < kFrameBounds; ++j) bounds[j] = template_up_add(bounds[j], template_up_mul(twice, tables.factors[h - 1][j]));
      }
      bounds[0] = mass;
      if (!finite(mass)) return std::unexpected(WavetableMixtureError::HarmonicPreparation);
      for (double b : bounds) {
        if (!finite(b)) return std::unexpected(WavetableMixtureError::TaylorPreparation);
      }
      fh.bounds = bounds;
      fh.silent = mass == 0.0;
      fh.scale_lo = k.two_pi.lower;
      fh.scale_hi = k.two_pi.upper;
      fh.shared_rows = tables.rows;

      FrameCells cells = frame_cells(c, shape.length, k, roots, workspace);
      if (!finite(cells.error)) return std::unexpected(WavetableMixtureError::ReaderPreparation);
      for (const TableCell& cell : cells.cells) {
        for (double v : cell) {
          if (!finite(v)) return std::unexpected(WavetableMixtureError::ReaderPreparation);
        }
      }
      frame.reader.emplace();
      frame.reader->cell_table = dsp::affine_moments::prepare_cell_table(cells.cells);
      for (const dsp::affine_moments::CellBounds& b : frame.reader->cell_table) {
        if (!finite(b.value) || !finite(b.slope)) return std::unexpected(WavetableMixtureError::ReaderPreparation);
      }
      frame.cells = std::move(cells.cells);
      const double reach = template_up_add(mass, cells.error);
      if (!finite(reach)) return std::unexpected(WavetableMixtureError::ReaderPreparation);
      frame.whole_period = {-reach, reach};
      if (cells.error > max_error) max_error = cells.error;
      if (mass > max_mass) max_mass = mass;
      if (bounds[1] > max_slope) max_slope = bounds[1];

      // What the crossfade to the next level removes: harmonics above its limit.
      if (l + 1 < shapes.size()) {
        double drop = 0.0;
        for (std::uint64_t h = shapes[l + 1].harmonics + 1; h <= count; ++h) drop = template_up_add(drop, 2.0 * modulus_up(c[h - 1]));
        if (drop > level_drops[l]) level_drops[l] = drop;
      }
      // The step to the next frame of this level.
      if (fi + 1 < spectra.size()) {
        const FrameSpectrum& next = spectra[fi + 1];
        const std::uint64_t other = next.harmonics.size() < shape.harmonics ? next.harmonics.size() : shape.harmonics;
        const std::uint64_t span = count > other ? count : other;
        double step = 0.0;
        for (std::uint64_t h = 1; h <= span; ++h) {
          const std::complex<double> x = h <= count ? c[h - 1] : std::complex<double>{};
          const std::complex<double> y = h <= other ? next.harmonics[h - 1] : std::complex<double>{};
          const Interval re = Interval::sub(Interval::point(x.real()), Interval::point(y.real()));
          const Interval im = Interval::sub(Interval::point(x.imag()), Interval::point(y.imag()));
          if (x != y) step = template_up_add(step, 2.0 * modulus_up(re, im));
        }
        if (step > level_steps[l]) level_steps[l] = step;
      }
      level.frames.push_back(std::move(frame));
    }
    levels.push_back(std::move(level));
  }

  const double twice_error = 2.0 * max_error;
  double step = 0.0;
  for (double s : level_steps) step = s > step ? s : step;
  for (std::size_t l = 0; l + 1 < levels.size(); ++l) levels[l].extra = template_up_add(level_drops[l], twice_error);
  TemplateBounds bounds;
  bounds.variation_floor = max_error;
  bounds.table_error_bound = twice_error;
  bounds.slope_bound = max_slope;
  bounds.peak_bound = template_up_add(max_mass, max_error);
  bounds.frame_step_bound = template_up_add(step, twice_error);
  for (double b : {bounds.variation_floor, bounds.table_error_bound, bounds.slope_bound, bounds.peak_bound,
                   bounds.frame_step_bound}) {
    if (!finite(b)) return std::unexpected(WavetableMixtureError::ReaderPreparation);
  }
  for (const WavetableLevel& level : levels) {
    if (!finite(level.extra)) return std::unexpected(WavetableMixtureError::ReaderPreparation);
  }
  auto built = WavetableTemplate::build(std::move(levels), bounds);
  if (!built) base::invariant_failure("prepared wavetable template is accepted by its builder");
  return std::move(*built);
}

}  // namespace synth::wavetable_preparation
