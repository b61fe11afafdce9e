#pragma once
// Truncated interval Taylor series in a panel's local variable tau, the
// integrals of their powers against the degree-7 Bernstein basis of the
// slice, and the per-panel preparation that integrates components on it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/integration/controls/cell.hpp"

namespace synth {

inline constexpr std::size_t kTaylorTerms = 24;

using TaylorSeries = std::array<dsp::Interval, kTaylorTerms>;

enum class IntegrationFailure : std::uint8_t {
  Mismatch = 1,   // the inputs do not belong together
  NotFinite = 2,  // an enclosure is not finite or cannot be formed
};

namespace taylor {

// a * b truncated to 24 coefficients, zero coefficients skipped.
TaylorSeries convolve(std::span<const dsp::Interval> a, std::span<const dsp::Interval> b) noexcept;
// The same through four-lane multiply-accumulates when `packed` is set.
TaylorSeries convolve_dispatch(bool packed, std::span<const dsp::Interval> a,
                               std::span<const dsp::Interval> b) noexcept;
// sum of q_j * m^j, truncated to 25 coefficients; only q_0 .. q_24 are used.
std::array<dsp::Interval, 25> compose(std::span<const dsp::Interval> q, std::span<const dsp::Interval> m) noexcept;
// value[k] = w * (t1^(k+1) - t0^(k+1)) / (k + 1), k = 0..30.
std::array<dsp::Interval, 31> monomial_integrals(dsp::Interval t0, dsp::Interval t1, dsp::Interval w) noexcept;

}  // namespace taylor

// Row i, column k: c * integral over [t0, t1] of tau^k B_i(d + c tau).
struct ProjectionRows {
  std::array<std::array<dsp::Interval, kTaylorTerms>, 8> rows{};

  static std::expected<ProjectionRows, IntegrationFailure> build(const IntegrationCell& cell) noexcept;
  // The eight integrals of f against B_0 .. B_7 over the panel.
  static std::array<dsp::Interval, 8> project(bool packed, const TaylorSeries& f, const ProjectionRows& rows) noexcept;
};

// The rows of the whole slice, shared by every whole-slice panel of a step:
// uninitialised, then ready or failed once.
class SharedRowsSlot {
 public:
  enum class State : std::uint8_t { Uninitialised, Building, Ready, Failed };

  State state() const noexcept { return state_; }
  // The rows, built from `cell` on the first call; a later call returns the
  // stored outcome. Entering while a build runs is a broken invariant.
  std::expected<const ProjectionRows*, IntegrationFailure> obtain(const IntegrationCell& cell) noexcept;

 private:
  ProjectionRows rows_{};
  IntegrationFailure failure_ = IntegrationFailure::NotFinite;
  State state_ = State::Uninitialised;
};

// Caller storage of a preparation: the own-rows flag, room for own rows and
// the powers S^0 .. S^(N-1) of the phase deviation series.
template <std::size_t Powers>
struct TaylorStorage {
  std::uint8_t own_rows = 0;
  ProjectionRows rows{};
  std::array<TaylorSeries, Powers> powers{};
};

using MixtureTaylorStorage = TaylorStorage<24>;
using WavetableTaylorStorage = TaylorStorage<8>;

struct TaylorIntegrator {
  const IntegrationCell* cell = nullptr;
  std::span<const TaylorSeries> powers;
  const ProjectionRows* rows = nullptr;

  static std::expected<TaylorIntegrator, IntegrationFailure> prepare_mixture(const IntegrationCell& cell,
                                                                              MixtureTaylorStorage& storage) noexcept;
  // Every power and row entry is then checked finite.
  static std::expected<TaylorIntegrator, IntegrationFailure> prepare_wavetable(
      const IntegrationCell& cell, WavetableTaylorStorage& storage) noexcept;
};

}  // namespace synth
