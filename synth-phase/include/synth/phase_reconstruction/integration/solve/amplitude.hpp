#pragma once
// The weighted amplitude of one mixture component on a panel: the product
// of up to three factor rows truncated to degree 24, a bound of what the
// 24-term integration leaves out, and the evaluation of the component's
// eight Bernstein integrals; plus the same for one degree-7 table cell read
// along the phase.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "dsp/cauchy/cache.hpp"
#include "dsp/enclosure/interval.hpp"
#include "dsp/periodic/cell_taylor.hpp"
#include "synth/phase_reconstruction/integration/controls/cell.hpp"
#include "synth/phase_reconstruction/integration/taylor/series.hpp"
#include "synth/wavetable/reconstruction/template.hpp"

namespace synth {

inline constexpr std::size_t kAmplitudeTerms = 25;

using AmplitudeSeries = std::array<dsp::Interval, kAmplitudeTerms>;
// The whole-slice cache of the remainder bounds.
using WholeSliceCache = dsp::periodic::TailPowerCache;

// scale * view + offset; source 0 amplitude (slot 1), 1 position (slot 3),
// anything else frequency (slot 2).
struct AmplitudeTerm {
  dsp::Interval scale{};
  dsp::Interval offset{};
  std::uint8_t source = 0;
};

struct AmplitudeRows {
  std::array<ChannelView, 3> rows{};
  std::array<std::uint64_t, 3> degrees{};
  std::uint64_t count = 1;
};

struct CarrierCoefficients {
  bool present = false;
  std::array<dsp::Interval, 25> coefficients{};
};

// The cell's own phase series and the plan the remainder bound keeps of it.
struct PhaseSeriesHandle {
  const dsp::Interval* coefficients = nullptr;
  std::size_t length = 0;
  std::optional<dsp::phase_plan::PhasePlanCache> plan;

  static PhaseSeriesHandle of(const IntegrationCell& cell) noexcept {
    return {cell.views[0].data(), kChannelCoefficients, std::nullopt};
  }
  dsp::phase_plan::PhasePlanCache& obtain() noexcept {
    if (!plan) plan = dsp::phase_plan::new_plan(coefficients, length);
    return *plan;
  }
};

struct AmplitudeSolution {
  const IntegrationCell* cell = nullptr;
  const FrameHarmonics* frame = nullptr;
  AmplitudeSeries series{};
  std::array<double, 8> radii{};
  double bound = 0.0;
};

struct CellProjection {
  std::array<dsp::Interval, 8> values{};
  std::array<dsp::Interval, 8> widened{};
  std::array<double, 8> value_midpoints{};
  std::array<double, 8> value_radii{};
  std::array<double, 8> widened_midpoints{};
  std::array<double, 8> widened_radii{};
  std::array<std::uint64_t, 8> zeros{};
  double bound = 0.0;
};

struct RemainderBound {
  bool success = false;
  double bound = 0.0;
};

struct WavetableCellAmplitude {
  const IntegrationCell* cell = nullptr;
  const TableCell* polynomial = nullptr;
  dsp::Interval offset{};
  dsp::Interval length{};
  std::array<dsp::Interval, kChannelCoefficients> phase{};  // in table samples, coefficient 0 zero
  AmplitudeRows rows{};
  AmplitudeSeries series{};
};

struct WavetableCellProjection {
  std::uint64_t success = 0;
  std::array<dsp::Interval, 8> values{};
  std::uint32_t work = 0;
};

namespace amplitude {

std::expected<AmplitudeRows, IntegrationFailure> build_rows(const ChannelView& amplitude, const ChannelView& position,
                                                            const ChannelView& frequency,
                                                            std::span<const AmplitudeTerm> terms) noexcept;
std::expected<AmplitudeSeries, IntegrationFailure> multiply_rows(const AmplitudeRows& rows) noexcept;
RemainderBound remainder_bound(const IntegrationControls& controls, const IntegrationCell& cell,
                               const FrameHarmonics& frame, const AmplitudeRows& rows,
                               std::span<const AmplitudeTerm> terms, WholeSliceCache* cache,
                               PhaseSeriesHandle& phase) noexcept;
std::array<double, 8> row_radii(const std::array<dsp::Interval, 8>& weights, double bound) noexcept;
std::expected<AmplitudeSolution, IntegrationFailure> solve(const IntegrationControls& controls,
                                                           const IntegrationCell& cell, const FrameHarmonics& frame,
                                                           std::span<const AmplitudeTerm> terms,
                                                           WholeSliceCache* cache, PhaseSeriesHandle& phase) noexcept;
std::expected<CellProjection, IntegrationFailure> evaluate(const IntegrationControls& controls,
                                                           const AmplitudeSolution& solution,
                                                           const FrameHarmonics& frame,
                                                           const TaylorIntegrator& integrator,
                                                           const CarrierCoefficients& carrier) noexcept;

// The table cell `polynomial` (cell b of a table of n samples) read along the
// panel's phase, weighted by the amplitude and the two terms.
std::optional<WavetableCellAmplitude> prepare_wavetable(const IntegrationCell& cell, const TableCell& polynomial,
                                                        std::uint64_t n, std::int64_t b,
                                                        const std::array<AmplitudeTerm, 2>& terms) noexcept;
WavetableCellProjection evaluate_wavetable(const IntegrationCell& cell, const WavetableCellAmplitude& prepared,
                                           const TaylorIntegrator& integrator, WholeSliceCache* cache) noexcept;

}  // namespace amplitude
}  // namespace synth
