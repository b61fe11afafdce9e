#pragma once
// Carrier coefficients of wavetable components: prepared directly from the
// harmonic series, or cached about the step's anchor phase and re-expanded
// to each panel's expansion point with a rigorous remainder.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/wavetable/reconstruction/template.hpp"

namespace synth {

namespace completion {

// Records 1..n from one preparation at the phase interval [x, y] (cycles);
// the rest absent. n outside 1..4 gives four absent records.
std::array<CarrierCoefficients, 4> prepare_components(const std::array<const FrameHarmonics*, 4>& components,
                                                      std::size_t n, double x, double y) noexcept;

}  // namespace completion

struct AnchorCache {
  struct Slot {
    const FrameHarmonics* component = nullptr;  // compared by identity
    double anchor = 0.0;
    std::array<dsp::Interval, 25> coefficients{};
  };
  std::array<Slot, 4> slots{};
  std::uint32_t next = 0;

  void clear() noexcept { *this = AnchorCache{}; }
  bool holds(const FrameHarmonics* component) const noexcept;
  bool store(const FrameHarmonics& component, double a, double b,
             const std::array<dsp::Interval, 25>& coefficients) noexcept;
  // The cached coefficients re-expanded about [x, y].
  std::optional<CarrierCoefficients> shift(const FrameHarmonics& component, double x, double y) const noexcept;
};

}  // namespace synth
