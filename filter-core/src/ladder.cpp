/*
 * Computes one ladder sample by solving four coupled equations for the stage outputs y, given the
 * stage states s and the feedback input u = x − k·y3. The parameter setters derive g, k and the
 * input gain ahead of time; process then scales the input, solves directly or by Newton iteration,
 * advances the states to 2y − s and mixes the taps from u and y. The stored outputs seed the next
 * iteration. Both sample functions run in f64 on the same states, with different convergence
 * tests. Failed solves and limited values are counted in the filter, not returned.
 */
#include "filter/ladder.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/correctly_rounded.hpp"
#include "base/num.hpp"

namespace filter {
namespace {

constexpr double kLimit = 1e6;
constexpr double kSilence = 1e-30;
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

double tangent(double cutoff, double rate) noexcept { return base::cr::tan(std::numbers::pi * cutoff / rate); }

template <class T>
void apply(LadderFilter& f, const LadderParametersT<T>& raw) noexcept {
  const LadderParametersT<T> p = sanitize(raw, f.sample_rate);
  // Null when the other precision is stored; both groups below are then recomputed. The pointer
  // refers into f.parameters, so the new set can be assigned only after the comparisons.
  const LadderParametersT<T>* old = std::get_if<LadderParametersT<T>>(&f.parameters);
  if (old == nullptr || !(old->cutoff == p.cutoff)) f.g = tangent(static_cast<double>(p.cutoff), f.sample_rate);
  if (old == nullptr || !(old->resonance == p.resonance) || !(old->drive == p.drive) ||
      !(old->compensation == p.compensation)) {
    f.k = 4.0 * static_cast<double>(p.resonance);
    // A linear ladder passes zero frequency with gain 1/(1 + k), which full compensation cancels.
    // Resonance 1, compensation 1 and 20 dB of drive give (4 + 1)·10 = 50. Saturation is absent
    // from the test above because it is read from the parameters for each sample.
    f.input_gain = (f.k * static_cast<double>(p.compensation) + 1.0) *
                   base::cr::exp10(static_cast<double>(p.drive) / 20.0);
  }
  f.parameters = p;
}

double saturation_of(const LadderFilter& f) noexcept {
  return std::visit([](const auto& p) { return static_cast<double>(p.saturation); }, f.parameters);
}

// Stage nonlinearity φ(v) = b·tanh v + (1 − b)·v, evaluated at the five
// values of one iterate (u, y0 … y3) with each tanh and exponential taken once.
struct Point {
  std::array<double, 5> v;   // u, y0, y1, y2, y3
  std::array<double, 5> t;   // tanh v
  std::array<double, 5> e;   // exp(−2|v|), relative path only
};

Point point_of(double u, const std::array<double, 4>& y, bool exps) noexcept {
  Point p;
  p.v = {u, y[0], y[1], y[2], y[3]};
  for (int i = 0; i < 5; ++i) {
    if (exps) {
      const base::cr::TanhAndDecay both = base::cr::tanh_and_decay(p.v[i]);
      p.t[i] = both.tanh;
      p.e[i] = both.decay;
    } else {
      p.t[i] = base::cr::tanh(p.v[i]);
      p.e[i] = 0.0;
    }
  }
  return p;
}

// tanh a − tanh c without cancellation: directly for opposite signs, else
// 2·(e^(−2|c|) − e^(−2|a|)) / ((1 + e^(−2|a|))·(1 + e^(−2|c|))) with the gap
// formed by expm1 of the difference of magnitudes.
double tanh_difference(const Point& p, int a, int c) noexcept {
  const double va = p.v[a];
  const double vc = p.v[c];
  if ((va >= 0.0) != (vc >= 0.0)) return p.t[a] - p.t[c];
  const double d = std::fabs(va) - std::fabs(vc);
  const double ea = p.e[a];
  const double ec = p.e[c];
  const double gap = d >= 0.0 ? -ec * base::cr::expm1(-2.0 * d) : ea * base::cr::expm1(2.0 * d);
  const double magnitude = 2.0 * gap / ((1.0 + ea) * (1.0 + ec));
  return va >= 0.0 ? magnitude : -magnitude;
}

enum class Test { Relative, Absolute };

struct Residuals {
  Point at;
  std::array<double, 4> r;
  double largest;  // largest |R|, infinite when one is not finite
  double error;    // the path's error measure
};

// Evaluates R = y − s − g·(φ(in) − φ(self)) for each stage, which is zero at the solution. The
// evaluated point is returned too, so the Newton step takes its slopes from the same tanh values.
// One non-finite equation makes both measures infinite, so such a trial never counts as an
// improvement.
Residuals residuals(const LadderFilter& f, double b, double x, const std::array<double, 4>& y, Test test) noexcept {
  Residuals out;
  out.at = point_of(x - f.k * y[3], y, test == Test::Relative);
  const Point& p = out.at;
  double largest = 0.0;
  double relative = 0.0;
  bool finite = true;
  for (int i = 0; i < 4; ++i) {
    // Equation i: input value i (u or y(i−1)), output value i + 1.
    const int in = i;
    const int self = i + 1;
    const double phi_in = b * p.t[in] + (1.0 - b) * p.v[in];
    const double phi_self = b * p.t[self] + (1.0 - b) * p.v[self];
    double r;
    if (test == Test::Relative) {
      // When neighbouring values nearly agree, subtracting their φ would lose the digits that the
      // relative tolerance needs.
      r = y[i] - f.s[i] - f.g * (b * tanh_difference(p, in, self) + (1.0 - b) * (p.v[in] - p.v[self]));
    } else {
      r = y[i] - f.s[i] - f.g * (phi_in - phi_self);
    }
    out.r[i] = r;
    if (!std::isfinite(r)) {
      finite = false;
      continue;
    }
    const double mag = std::fabs(r);
    largest = base::fmax(largest, mag);
    if (test == Test::Relative) {
      const double scale = std::fabs(f.s[i]) + std::fabs(y[i]) + std::fabs(f.g) * (std::fabs(phi_in) + std::fabs(phi_self));
      double q = 0.0;
      if (mag != 0.0) q = scale == 0.0 ? std::numeric_limits<double>::infinity() : mag / scale;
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
  // The added 1 keeps the bound from vanishing with the states: it is 1e-10 at rest and 4e-10 when
  // the largest state is 3.
  return r.largest <= (smax + 1.0) * 1e-10;
}

struct Solve {
  std::array<double, 4> y;
  int iterations;
  Residuals final;  // at y
};

std::array<double, 4> solve_linear(const LadderFilter& f, double x) noexcept {
  const double G = f.g / (1.0 + f.g);
  std::array<double, 4> t;
  for (int i = 0; i < 4; ++i) t[i] = f.s[i] / (1.0 + f.g);
  const double S = ((t[0] * G + t[1]) * G + t[2]) * G + t[3];
  std::array<double, 4> y;
  // Each stage gives y[i] = G·y[i−1] + t[i], so y3 = G⁴·u + S; putting that into u = x − k·y3
  // leaves one division by at least 1. With g = 1, k = 4, zero states and x = 1, G is 0.5, u =
  // 1/1.25 = 0.8 and y is 0.4, 0.2, 0.1, 0.05.
  y[0] = (x - f.k * S) / (1.0 + f.k * (G * G * G * G)) * G + t[0];
  for (int i = 1; i < 4; ++i) y[i] = G * y[i - 1] + t[i];
  return y;
}

// Newton step for J·Δ = −R, J lower bidiagonal plus the corner J[0][3]:
// every Δi is carried as p + q·Δ3 by forward substitution, then Δ3 closes
// the loop. Slopes φ′ = b·(1 − tanh²) + (1 − b) come from the iterate.
std::array<double, 4> newton_step(const LadderFilter& f, double b, const Residuals& at) noexcept {
  std::array<double, 5> slope;
  for (int i = 0; i < 5; ++i) slope[i] = b * (1.0 - at.at.t[i] * at.at.t[i]) + (1.0 - b);
  // The derivative of equation 0 by y3, which enters through u with factor −k. slope[0] belongs to
  // u and slope[i + 1] to y[i].
  const double corner = f.g * f.k * slope[0];
  std::array<double, 4> p, q;
  double d = 1.0 + f.g * slope[1];
  p[0] = -at.r[0] / d;
  q[0] = -corner / d;
  for (int i = 1; i < 4; ++i) {
    const double sub = -f.g * slope[i];
    d = 1.0 + f.g * slope[i + 1];
    p[i] = (-at.r[i] - sub * p[i - 1]) / d;
    q[i] = -sub * q[i - 1] / d;
  }
  // g, k and the slopes are not negative, so q[3] is at most zero and the divisor at least 1.
  const double d3 = p[3] / (1.0 - q[3]);
  std::array<double, 4> step;
  for (int i = 0; i < 3; ++i) step[i] = p[i] + q[i] * d3;
  step[3] = d3;
  return step;
}

Solve solve_newton(const LadderFilter& f, double b, double x, Test test) noexcept {
  Solve out{f.y, 0, residuals(f, b, x, f.y, test)};
  while (out.iterations < kMaxIterations && !converged(f, out.final, test)) {
    const std::array<double, 4> step = newton_step(f, b, out.final);
    double lambda = 1.0;
    // Halves the step from 1 down to 1/256 until the error drops. The ninth try is accepted
    // whatever its error, which leaves the cap of 16 iterations to end a solve that does not
    // settle.
    for (int attempt = 0; attempt < kTries; ++attempt, lambda *= 0.5) {
      std::array<double, 4> trial;
      for (int i = 0; i < 4; ++i) trial[i] = out.y[i] + lambda * step[i];
      Residuals next = residuals(f, b, x, trial, test);
      if (next.error < out.final.error || attempt == kTries - 1) {
        out.y = trial;
        out.final = next;
        break;
      }
    }
    ++out.iterations;
  }
  return out;
}

LadderOutput process(LadderFilter& f, double x, Test test) noexcept {
  x = std::isfinite(x) ? base::fclamp(x, -kLimit, kLimit) : 0.0;
  x *= f.input_gain;
  const double b = saturation_of(f);
  Solve solve;
  if (b == 0.0) {
    solve.y = solve_linear(f, x);
    solve.iterations = 0;
    // The direct solution is measured too, since the convergence counter and f.residual read the
    // result. Its y is stored below, so a later switch to saturation starts from a current guess.
    solve.final = residuals(f, b, x, solve.y, test);
  } else {
    solve = solve_newton(f, b, x, test);
  }
  // The convergence test once more, on the final iterate.
  if (!converged(f, solve.final, test)) bump(f.nonconvergence_count);

  bool clamped = false;
  for (int i = 0; i < 4; ++i) {
    const double yi = solve.y[i];
    const double si = 2.0 * yi - f.s[i];
    if (!std::isfinite(yi) || std::fabs(yi) > kLimit || !std::isfinite(si) || std::fabs(si) > kLimit) {
      clamped = true;
    }
    // A decaying filter must reach exact silence: below 1e-30 a state (and,
    // on the relative path, the stored output that seeds the next solve) is
    // stored as 0. Without this the values sink into subnormals, where the
    // relative test can never be met and every sample runs all iterations.
    double out_i = clean(yi);
    if (test == Test::Relative && std::fabs(out_i) < kSilence) out_i = 0.0;
    f.y[i] = out_i;
    double state = clean(si);
    if (std::fabs(state) < kSilence) state = 0.0;
    f.s[i] = state;
  }
  if (clamped) bump(f.clamp_count);
  f.iterations = static_cast<std::uint8_t>(solve.iterations);
  f.residual = solve.final.largest;

  // Recomputed from the stored y3, so that the taps match the limited outputs.
  const double u = x - f.k * f.y[3];
  const auto& y = f.y;
  LadderOutput out;
  for (int i = 0; i < 4; ++i) out.lp[i] = clean(y[i]);
  // Signed binomial weights: with linear stages each y is one lowpass L applied to the value
  // before it, so these form (1 − L)ⁿ·u. The zero-state example of solve_linear, u = 0.8, gives
  // 0.4, 0.2, 0.1 and 0.05.
  out.hp[0] = clean(u - y[0]);
  out.hp[1] = clean(u - 2.0 * y[0] + y[1]);
  out.hp[2] = clean(u - 3.0 * y[0] + 3.0 * y[1] - y[2]);
  out.hp[3] = clean(u - 4.0 * y[0] + 6.0 * y[1] - 4.0 * y[2] + y[3]);
  // For linear stages, L·(1 − L) and its square have magnitudes 1/2 and 1/4 at the cutoff; the
  // factors 2 and 4 bring both to unity relative to u.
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
  // Set directly, because a new filter already stores the f32 defaults: ladder_f32 would see an
  // unchanged cutoff of 1200 and leave g at 0.
  f.g = tangent(static_cast<double>(p.cutoff), f.sample_rate);
  f.k = 4.0 * static_cast<double>(p.resonance);
  f.input_gain = 1.0;
  return f;
}

void ladder_f32(LadderFilter& filter, const LadderParameters32& parameters) noexcept { apply(filter, parameters); }
void ladder_f64(LadderFilter& filter, const LadderParameters64& parameters) noexcept { apply(filter, parameters); }

LadderOutput ladder_stages_f64(LadderFilter& filter, double x) noexcept { return process(filter, x, Test::Relative); }

LadderOutput32 ladder_stages_f32(LadderFilter& filter, float x) noexcept {
  // The taps come back limited to ±1e6, so narrowing them to float cannot overflow.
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
