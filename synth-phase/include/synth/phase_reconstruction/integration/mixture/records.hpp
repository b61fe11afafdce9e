#pragma once
// The records that the stages of the moment path exchange: the accuracy
// limits of one integration, the moments of a slice and of a step, and the
// affine carrier's context.
#include <array>
#include <cstdint>
#include <span>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

struct MixtureLimits {
  double accuracy = 0.0;
  double boundary_share = 0.0;
  std::uint32_t candidate_limit = 0;
  std::uint32_t component_limit = 0;
  std::uint32_t boundary_panel_limit = 0;
  std::uint32_t depth_limit = 0;
  bool use_avx2 = false;
};

struct SliceMoments {
  std::array<dsp::Interval, 8> enclosures{};
  std::array<double, 8> centres{};
  std::array<double, 8> radii{};
  std::uint32_t candidate_panels = 0;
};

struct BlockMoments {
  std::array<SliceMoments, 32> slices{};
  std::uint32_t candidate_panels = 0;
};

struct AffineCarrierContext {
  const WavetableRateBinding* plan = nullptr;
  const PolynomialTrajectory* trajectory = nullptr;
  OrderZeroCells amplitude_cells{};
  const FrameHarmonics* first_frame = nullptr;
  MixtureLimits limits{};
  bool use_avx2 = false;
};

struct AffineCarrier {
  dsp::Interval base{};  // cycles
  double advance = 0.0;  // cycles over the step
  double amplitude = 0.0;
};

struct CarrierComponent {
  const FrameHarmonics* harmonics = nullptr;
  dsp::Interval weight{};
};

namespace taylor_shift {

// sum c_j x^(j-k) C(j, k) by Horner's rule over cells rounded once; only
// order 0 exists. cells[j] is set from c_j on first use.
dsp::Interval horner(std::span<const dsp::Interval> coefficients, OrderZeroCells& cells, std::uint64_t degree,
                     std::uint64_t order, dsp::Interval x) noexcept;

}  // namespace taylor_shift

namespace moments8 {

// Each of the eight plus e, zero-aware.
std::array<dsp::Interval, 8> add_each(const std::array<dsp::Interval, 8>& moments, dsp::Interval e) noexcept;
// True when every interval has finite ends and a radius within its tolerance.
bool within_tolerances(const std::array<dsp::Interval, 8>& moments, const std::array<double, 8>& tolerances) noexcept;

}  // namespace moments8
}  // namespace synth
