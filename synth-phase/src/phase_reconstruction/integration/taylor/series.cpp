/*
 * Multiplies, composes and integrates truncated interval power series, and builds from them what a
 * cell's integration needs. The private prepare fills a table of phase powers and finds the
 * projection rows, which ProjectionRows::project later applies to an integrand series. Cells
 * spanning the whole slice can share one set of rows through a slot that builds them on first use;
 * other cells build their own into the caller's storage. A TaylorIntegrator is only a set of
 * views, so cell, storage and any shared slot must outlive it.
 */
#include "synth/phase_reconstruction/integration/taylor/series.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"
#include "dsp/gauss16/carrier.hpp"

namespace synth {
namespace {

using dsp::Interval;

template <std::size_t N>
std::span<const Interval> as_span(const std::array<Interval, N>& a) noexcept {
  return {a.data(), N};
}

}  // namespace

// Coefficients from kTaylorTerms upwards are dropped, not folded in or reported. (1, 2) times (3,
// 4) gives (3, 10, 8).
TaylorSeries taylor::convolve(std::span<const Interval> a, std::span<const Interval> b) noexcept {
  TaylorSeries out{};
  for (std::size_t i = 0; i < a.size() && i < kTaylorTerms; ++i) {
    if (a[i].is_exact_zero()) continue;
    for (std::size_t k = 0; k < b.size() && i + k < kTaylorTerms; ++k) {
      if (b[k].is_exact_zero()) continue;
      out[i + k] = Interval::add_or_identity(out[i + k], Interval::mul_or_zero(a[i], b[k]));
    }
  }
  return out;
}

TaylorSeries taylor::convolve_dispatch(bool packed, std::span<const Interval> a,
                                       std::span<const Interval> b) noexcept {
  if (!packed) return convolve(a, b);
  TaylorSeries out{};
  const std::size_t n = std::min(a.size(), kTaylorTerms);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].is_exact_zero()) continue;
    // Clips b so that the run shifted by i ends inside out. Since i is below kTaylorTerms, the
    // subtraction cannot wrap.
    const std::size_t m = std::min(kTaylorTerms - i, b.size());
    dsp::packed::accumulate_scaled(true, a[i], b.first(m), std::span<Interval>(out.data() + i, m));
  }
  return out;
}

// Evaluates q at the series m by adding q[j] times the j-th power of m. For q = (1, 2, 3) and m =
// (0, 2) the result is (1, 4, 12). Entries of q past the 25th are ignored, which loses nothing
// when m[0] is zero, because those powers then start above degree 24.
std::array<Interval, 25> taylor::compose(std::span<const Interval> q, std::span<const Interval> m) noexcept {
  constexpr std::size_t kTerms = 25;
  std::array<Interval, kTerms> p{};
  p[0] = {1.0, 1.0};
  std::array<Interval, kTerms> acc{};
  const std::size_t n = std::min(q.size(), kTerms);
  const std::size_t nm = std::min(m.size(), kTerms);
  for (std::size_t j = 0; j < n; ++j) {
    // p still holds the j-th power here; it is raised only after its term has been added.
    for (std::size_t k = 0; k < kTerms; ++k) {
      acc[k] = Interval::add_or_identity(acc[k], Interval::mul_or_zero(q[j], p[k]));
    }
    std::array<Interval, kTerms> next{};
    for (std::size_t i = 0; i < kTerms; ++i) {
      if (p[i].is_exact_zero()) continue;
      for (std::size_t k = 0; k < nm && i + k < kTerms; ++k) {
        if (m[k].is_exact_zero()) continue;
        next[i + k] = Interval::add_or_identity(next[i + k], Interval::mul_or_zero(p[i], m[k]));
      }
    }
    p = next;
  }
  return acc;
}

// Entry k is the integral of t^k from t0 to t1, times w. For ends -1 and 1 with w = 0.5, the first
// three entries are 1, 0 and 1/3.
std::array<Interval, 31> taylor::monomial_integrals(Interval t0, Interval t1, Interval w) noexcept {
  std::array<Interval, 31> out{};
  Interval u = t1;
  Interval v = t0;
  // At the top of pass k, u and v hold the ends raised to k + 1.
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = Interval::mul_or_zero(
        Interval::div(Interval::sub(u, v), Interval::point(static_cast<double>(k + 1))), w);
    u = Interval::mul_or_zero(u, t1);
    v = Interval::mul_or_zero(v, t0);
  }
  return out;
}

// Row i holds the integrals of t^k times carrier polynomial i, with the cell written as midpoint +
// half_width * t. Coefficient j therefore picks up half_width to the j, and the integrals take one
// more half_width as their weight.
std::expected<ProjectionRows, IntegrationFailure> ProjectionRows::build(const IntegrationCell& cell) noexcept {
  const double c = cell.half_width;
  const double d = cell.midpoint;
  const Interval half = Interval::point(c);
  const auto m = taylor::monomial_integrals(cell.t0, cell.t1, half);
  ProjectionRows out;
  for (std::size_t i = 0; i < 8; ++i) {
    const dsp::periodic::CarrierPolynomial b = dsp::periodic::enclose_carrier(i, d, d);
    if (!b.present) return std::unexpected(IntegrationFailure::NotFinite);
    std::array<Interval, 8> scaled{};
    Interval power{1.0, 1.0};
    for (std::size_t j = 0; j < 8; ++j) {
      scaled[j] = Interval::mul_or_zero(b.coefficients[j], power);
      power = Interval::mul_or_zero(power, half);
    }
    for (std::size_t k = 0; k < kTaylorTerms; ++k) {
      Interval sum = Interval::zero();
      for (std::size_t j = 0; j < 8; ++j) {
        // The index k + j must stay below the 31 integrals, so with j up to 7 kTaylorTerms can be
        // at most 24.
        sum = Interval::add_or_identity(sum, Interval::mul_or_zero(scaled[j], m[k + j]));
      }
      out.rows[i][k] = sum;
    }
  }
  return out;
}

std::array<Interval, 8> ProjectionRows::project(bool packed, const TaylorSeries& f,
                                                const ProjectionRows& rows) noexcept {
  std::array<Interval, 8> out{};
  if (!packed) {
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t k = 0; k < kTaylorTerms; ++k) {
        out[i] = Interval::add_or_identity(out[i], Interval::mul_or_zero(f[k], rows.rows[i][k]));
      }
    }
    return out;
  }
  // The packed path walks the table by column, adding one coefficient of f into all eight outputs
  // at a time; k runs in the same order as in the scalar path.
  std::array<Interval, 8> column{};
  for (std::size_t k = 0; k < kTaylorTerms; ++k) {
    if (f[k].is_exact_zero()) continue;
    for (std::size_t i = 0; i < 8; ++i) column[i] = rows.rows[i][k];
    dsp::packed::accumulate_scaled(true, f[k], as_span(column), std::span<Interval>(out.data(), out.size()));
  }
  return out;
}

// The first cell decides the rows and later arguments are ignored, so callers sharing a slot must
// have matching geometry. A failure is kept as well: later calls get the same error and nothing is
// rebuilt.
std::expected<const ProjectionRows*, IntegrationFailure> SharedRowsSlot::obtain(const IntegrationCell& cell) noexcept {
  switch (state_) {
    case State::Ready:
      return &rows_;
    case State::Failed:
      return std::unexpected(failure_);
    case State::Building:
      base::invariant_failure_abort("shared projection rows entered while they are being built");
    case State::Uninitialised:
      break;
  }
  state_ = State::Building;
  auto built = ProjectionRows::build(cell);
  if (!built) {
    failure_ = built.error();
    state_ = State::Failed;
    return std::unexpected(failure_);
  }
  rows_ = *built;
  state_ = State::Ready;
  return &rows_;
}

namespace {

template <std::size_t Powers>
std::expected<TaylorIntegrator, IntegrationFailure> prepare(const IntegrationCell& cell,
                                                            TaylorStorage<Powers>& storage) noexcept {
  std::array<Interval, 20> s = cell.views[0];
  // With the constant term removed, power n starts at degree n.
  s[0] = Interval::zero();
  const bool packed = cell.packed != 0;
  storage.powers[0] = TaylorSeries{};
  storage.powers[0][0] = {1.0, 1.0};
  for (std::size_t n = 0; n + 1 < Powers; ++n) {
    storage.powers[n + 1] = taylor::convolve_dispatch(packed, as_span(storage.powers[n]), as_span(s));
  }
  // The comparison is exact, and a start of -0.0 does not count as a whole slice.
  const bool whole_slice = cell.start == 0.0 && !std::signbit(cell.start) && cell.end == 1.0;
  const ProjectionRows* rows = nullptr;
  if (!whole_slice || cell.rows_slot == nullptr) {
    auto built = ProjectionRows::build(cell);
    if (!built) return std::unexpected(built.error());
    // Copied into storage first, because the pointer handed out must not refer to the local
    // result.
    storage.rows = *built;
    storage.own_rows = 1;
    rows = &storage.rows;
  } else {
    storage.own_rows = 0;
    auto shared = cell.rows_slot->obtain(cell);
    if (!shared) return std::unexpected(shared.error());
    rows = *shared;
  }
  TaylorIntegrator out;
  out.cell = &cell;
  out.powers = std::span<const TaylorSeries>(storage.powers.data(), Powers);
  out.rows = rows;
  return out;
}

}  // namespace

std::expected<TaylorIntegrator, IntegrationFailure> TaylorIntegrator::prepare_mixture(
    const IntegrationCell& cell, MixtureTaylorStorage& storage) noexcept {
  return prepare(cell, storage);
}

// Unlike prepare_mixture, this also refuses powers or rows that are not finite. The storage has
// been overwritten by then.
std::expected<TaylorIntegrator, IntegrationFailure> TaylorIntegrator::prepare_wavetable(
    const IntegrationCell& cell, WavetableTaylorStorage& storage) noexcept {
  auto out = prepare(cell, storage);
  if (!out) return out;
  for (const TaylorSeries& power : storage.powers) {
    for (const Interval& v : power) {
      if (!v.is_finite()) return std::unexpected(IntegrationFailure::NotFinite);
    }
  }
  for (const auto& row : out->rows->rows) {
    for (const Interval& v : row) {
      if (!v.is_finite()) return std::unexpected(IntegrationFailure::NotFinite);
    }
  }
  return out;
}

}  // namespace synth
