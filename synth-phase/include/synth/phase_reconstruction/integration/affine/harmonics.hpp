#pragma once
// The affine carrier's fast path: results shared by its routes, and the
// closed-form route over the frames' harmonic series with a running rotation.
#include <array>
#include <cstdint>

#include "dsp/enclosure/complex_interval.hpp"
#include "synth/phase_reconstruction/errors.hpp"
#include "synth/phase_reconstruction/integration/mixture/records.hpp"

namespace synth {

enum class AffineOutcome : std::uint8_t { Integrated, Declined, Failed };

// Declined or failed (with the error); Integrated means the caller's output holds the result.
struct AffineStatus {
  AffineOutcome outcome = AffineOutcome::Declined;
  PhaseMixtureIntegrationError error{};

  static AffineStatus integrated() noexcept { return {AffineOutcome::Integrated, {}}; }
  static AffineStatus declined() noexcept { return {}; }
  static AffineStatus failed(PhaseMixtureFailure f, std::uint64_t interval, const PhaseMixtureWork& work) noexcept {
    return {AffineOutcome::Failed, {f, interval, 0.0, 1.0, work}};
  }
};

// 32 slices x 8 raw moment enclosures.
using RawSliceMoments = std::array<std::array<dsp::Interval, 8>, 32>;

namespace complex_interval {

// Interval complex product; a term with an exact [0, 0] factor is [0, 0] and is not added.
dsp::ComplexInterval mul(const dsp::ComplexInterval& x, const dsp::ComplexInterval& y) noexcept;
// Upper end of max|re - a| + max|im - b|; false unless zero or positive and finite.
bool distance_from(const dsp::ComplexInterval& z, double a, double b, double& out) noexcept;

}  // namespace complex_interval

namespace affine_harmonics {

// Raw moments of slices begin..end-1 (others [0, 0]) from the harmonic series of the weighted frames.
AffineStatus integrate(RawSliceMoments& out, const AffineCarrierContext& context, const AffineCarrier& carrier,
                       const CarrierComponent* components, std::size_t count, std::uint64_t begin,
                       std::uint64_t end, PhaseMixtureWork& work) noexcept;

}  // namespace affine_harmonics
}  // namespace synth
