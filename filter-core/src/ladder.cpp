#include "filter/ladder.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/num.hpp"

namespace filter {
namespace {

constexpr double kLimit = 1e6;
constexpr int kMaxIterations = 16;
constexpr int kTries = 9;
const double kRelativeTolerance = std::ldexp(1.0, -46);

double clean(double v) noexcept {
  if (!std::isfinite(v)) return 0.0;
  return base::fclamp(v, -kLimit, kLimit);
}

void bump(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

template <class T>
T pick(T value, T fallback, T lo, T hi) noexcept {
  return base::fclamp(std::isfinite(value) ? value : fallback, lo, hi);
}

template <class T>
LadderParametersT<T> sanitize(const LadderParametersT<T>& p, double rate) noexcept {
  const LadderParametersT<T> d;
  LadderParametersT<T> out;
  out.cutoff = pick(p.cutoff, d.cutoff, T(20), static_cast<T>(0.45 * rate));
  out.resonance = pick(p.resonance, d.resonance, T(0), T(1.25));
  out.drive = pick(p.drive, d.drive, T(-24), T(36));
  out.saturation = pick(p.saturation, d.saturation, T(0), T(1));
  out.compensation = pick(p.compensation, d.compensation, T(0), T(1));
  return out;
}

double tangent(double cutoff, double rate) noexcept { return std::tan(std::numbers::pi * cutoff / rate); }

template <class T>
void apply(LadderFilter& f, const LadderParametersT<T>& raw) noexcept {
  const LadderParametersT<T> p = sanitize(raw, f.sample_rate);
  const LadderParametersT<T>* old = std::get_if<LadderParametersT<T>>(&f.parameters);
  if (old == nullptr || !(old->cutoff == p.cutoff)) f.g = tangent(static_cast<double>(p.cutoff), f.sample_rate);
  if (old == nullptr || !(old->resonance == p.resonance) || !(old->drive == p.drive) ||
      !(old->compensation == p.compensation)) {
    f.k = 4.0 * static_cast<double>(p.resonance);
    f.input_gain = (f.k * static_cast<double>(p.compensation) + 1.0) *
                   std::pow(10.0, static_cast<double>(p.drive) / 20.0);
  }
  f.parameters = p;
}

double saturation_of(const LadderFilter& f) noexcept {
  return std::visit([](const auto& p) { return static_cast<double>(p.saturation); }, f.parameters);
}

// Stage nonlinearity φ(v) = b·tanh v + (1 − b)·v and its slope.
struct Shape {
  double b;
  double phi(double v) const noexcept { return b * std::tanh(v) + (1.0 - b) * v; }
  double slope(double v) const noexcept {
    const double t = std::tanh(v);
    return b * (1.0 - t * t) + (1.0 - b);
  }
  // tanh a − tanh c without cancellation when a and c share a sign.
  static double tanh_difference(double a, double c) noexcept {
    if ((a >= 0.0) != (c >= 0.0)) return std::tanh(a) - std::tanh(c);
    const double ma = std::fabs(a);
    const double mc = std::fabs(c);
    const double ea = std::exp(-2.0 * ma);
    const double ec = std::exp(-2.0 * mc);
    const double d = ma - mc;
    // e^(−2|c|) − e^(−2|a|), each form bounded by its leading factor.
    const double gap = d >= 0.0 ? -ec * std::expm1(-2.0 * d) : ea * std::expm1(2.0 * d);
    const double magnitude = 2.0 * gap / ((1.0 + ea) * (1.0 + ec));
    return a >= 0.0 ? magnitude : -magnitude;
  }
  // φ(a) − φ(c) formed without cancellation.
  double difference(double a, double c) const noexcept {
    return b * tanh_difference(a, c) + (1.0 - b) * (a - c);
  }
};

enum class Test { Relative, Absolute };

struct Residuals {
  std::array<double, 4> r;
  double largest;  // largest |R|, infinite when one is not finite
  double error;    // the path's error measure
};

Residuals residuals(const LadderFilter& f, const Shape& shape, double x, const std::array<double, 4>& y,
                    Test test) noexcept {
  Residuals out{};
  const double u = x - f.k * y[3];
  double largest = 0.0;
  double relative = 0.0;
  bool finite = true;
  for (int i = 0; i < 4; ++i) {
    const double in = i == 0 ? u : y[i - 1];
    double r;
    if (test == Test::Relative) {
      r = y[i] - f.s[i] - f.g * shape.difference(in, y[i]);
    } else {
      r = y[i] - f.s[i] - f.g * (shape.phi(in) - shape.phi(y[i]));
    }
    out.r[i] = r;
    if (!std::isfinite(r)) {
      finite = false;
      continue;
    }
    const double mag = std::fabs(r);
    largest = base::fmax(largest, mag);
    if (test == Test::Relative) {
      const double scale = std::fabs(f.s[i]) + std::fabs(y[i]) +
                           std::fabs(f.g) * (std::fabs(shape.phi(in)) + std::fabs(shape.phi(y[i])));
      double q;
      if (mag == 0.0) {
        q = 0.0;
      } else if (scale == 0.0 || !std::isfinite(scale)) {
        q = scale == 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
      } else {
        q = mag / scale;
      }
      relative = base::fmax(relative, q);
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  out.largest = finite ? largest : inf;
  out.error = !finite ? inf : (test == Test::Relative ? relative : largest);
  return out;
}

bool converged(const LadderFilter& f, const Residuals& r, Test test) noexcept {
  if (test == Test::Relative) return r.error <= kRelativeTolerance;
  double smax = 0.0;
  for (double s : f.s) smax = base::fmax(smax, std::fabs(s));
  return r.largest <= (smax + 1.0) * 1e-10;
}

struct Solve {
  std::array<double, 4> y;
  int iterations;
  double residual;
};

Solve solve_linear(const LadderFilter& f, double x) noexcept {
  const double G = f.g / (1.0 + f.g);
  std::array<double, 4> t;
  for (int i = 0; i < 4; ++i) t[i] = f.s[i] / (1.0 + f.g);
  const double S = ((t[0] * G + t[1]) * G + t[2]) * G + t[3];
  Solve out{};
  out.y[0] = (x - f.k * S) / (1.0 + f.k * (G * G * G * G)) * G + t[0];
  for (int i = 1; i < 4; ++i) out.y[i] = G * out.y[i - 1] + t[i];
  out.iterations = 0;
  return out;
}

// Newton step for J·Δ = −R, J lower bidiagonal plus the corner J[0][3]:
// every Δi is carried as p + q·Δ3 by forward substitution, then Δ3 closes
// the loop.
std::array<double, 4> newton_step(const LadderFilter& f, const Shape& shape, double x,
                                  const std::array<double, 4>& y, const std::array<double, 4>& r) noexcept {
  const double u = x - f.k * y[3];
  std::array<double, 4> d;
  for (int i = 0; i < 4; ++i) d[i] = 1.0 + f.g * shape.slope(y[i]);
  const double corner = f.g * f.k * shape.slope(u);
  std::array<double, 4> p, q;
  p[0] = -r[0] / d[0];
  q[0] = -corner / d[0];
  for (int i = 1; i < 4; ++i) {
    const double sub = -f.g * shape.slope(y[i - 1]);
    p[i] = (-r[i] - sub * p[i - 1]) / d[i];
    q[i] = -sub * q[i - 1] / d[i];
  }
  const double d3 = p[3] / (1.0 - q[3]);
  std::array<double, 4> step;
  for (int i = 0; i < 3; ++i) step[i] = p[i] + q[i] * d3;
  step[3] = d3;
  return step;
}

Solve solve_newton(const LadderFilter& f, const Shape& shape, double x, Test test) noexcept {
  Solve out{f.y, 0, 0.0};
  Residuals cur = residuals(f, shape, x, out.y, test);
  while (out.iterations < kMaxIterations && !converged(f, cur, test)) {
    const std::array<double, 4> step = newton_step(f, shape, x, out.y, cur.r);
    double lambda = 1.0;
    for (int attempt = 0; attempt < kTries; ++attempt, lambda *= 0.5) {
      std::array<double, 4> trial;
      for (int i = 0; i < 4; ++i) trial[i] = out.y[i] + lambda * step[i];
      const Residuals next = residuals(f, shape, x, trial, test);
      if (next.error < cur.error || attempt == kTries - 1) {
        out.y = trial;
        cur = next;
        break;
      }
    }
    ++out.iterations;
  }
  out.residual = cur.largest;
  return out;
}

LadderOutput process(LadderFilter& f, double x, Test test) noexcept {
  x = std::isfinite(x) ? base::fclamp(x, -kLimit, kLimit) : 0.0;
  x *= f.input_gain;
  const Shape shape{saturation_of(f)};
  Solve solve = shape.b == 0.0 ? solve_linear(f, x) : solve_newton(f, shape, x, test);
  const Residuals check = residuals(f, shape, x, solve.y, test);
  if (shape.b == 0.0) solve.residual = check.largest;
  if (!converged(f, check, test)) bump(f.nonconvergence_count);

  bool clamped = false;
  for (int i = 0; i < 4; ++i) {
    const double yi = solve.y[i];
    const double si = 2.0 * yi - f.s[i];
    if (!std::isfinite(yi) || std::fabs(yi) > kLimit || !std::isfinite(si) || std::fabs(si) > kLimit) {
      clamped = true;
    }
    f.y[i] = clean(yi);
    double state = clean(si);
    if (test == Test::Absolute && std::fabs(state) < 1e-30) state = 0.0;
    f.s[i] = state;
  }
  if (clamped) bump(f.clamp_count);
  f.iterations = static_cast<std::uint8_t>(solve.iterations);
  f.residual = solve.residual;

  const double u = x - f.k * f.y[3];
  const auto& y = f.y;
  LadderOutput out;
  for (int i = 0; i < 4; ++i) out.lp[i] = clean(y[i]);
  out.hp[0] = clean(u - y[0]);
  out.hp[1] = clean(u - 2.0 * y[0] + y[1]);
  out.hp[2] = clean(u - 3.0 * y[0] + 3.0 * y[1] - y[2]);
  out.hp[3] = clean(u - 4.0 * y[0] + 6.0 * y[1] - 4.0 * y[2] + y[3]);
  out.bp2 = clean(2.0 * (y[0] - y[1]));
  out.bp4 = clean(4.0 * (y[1] - 2.0 * y[2] + y[3]));
  return out;
}

}  // namespace

LadderFilter ladder_new(float sample_rate) noexcept {
  LadderFilter f;
  const double r = std::isfinite(sample_rate) ? static_cast<double>(sample_rate) : 48000.0;
  f.sample_rate = base::fclamp(r, 8000.0, 1536000.0);
  LadderParameters32 p;
  p.cutoff = base::fmin(static_cast<float>(0.45 * f.sample_rate), 1200.0f);
  f.parameters = p;
  f.g = tangent(static_cast<double>(p.cutoff), f.sample_rate);
  f.k = 4.0 * static_cast<double>(p.resonance);
  f.input_gain = 1.0;
  return f;
}

void ladder_f32(LadderFilter& filter, const LadderParameters32& parameters) noexcept { apply(filter, parameters); }
void ladder_f64(LadderFilter& filter, const LadderParameters64& parameters) noexcept { apply(filter, parameters); }

LadderOutput ladder_stages_f64(LadderFilter& filter, double x) noexcept { return process(filter, x, Test::Relative); }

LadderOutput32 ladder_stages_f32(LadderFilter& filter, float x) noexcept {
  const LadderOutput o = process(filter, static_cast<double>(x), Test::Absolute);
  LadderOutput32 out;
  for (int i = 0; i < 4; ++i) {
    out.lp[i] = static_cast<float>(o.lp[i]);
    out.hp[i] = static_cast<float>(o.hp[i]);
  }
  out.bp2 = static_cast<float>(o.bp2);
  out.bp4 = static_cast<float>(o.bp4);
  return out;
}

}  // namespace filter
