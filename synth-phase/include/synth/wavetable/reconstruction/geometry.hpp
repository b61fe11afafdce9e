#pragma once
// A wavetable bound to a sample rate, and the classification of one read
// (a position and a frequency, exact or over a panel) into a mixture of at
// most four (level, frame) tables.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/wavetable/reconstruction/mixture.hpp"
#include "synth/wavetable/reconstruction/template.hpp"

namespace synth {

struct LevelBand {
  std::uint64_t length = 0;
  double low = 0.0;    // band start, Hz
  double width = 0.0;  // crossfade width, Hz
  double extra = 0.0;
};

namespace wavetable_plan {

// n bands for frequency limit L. n above the template's level count is a
// broken invariant.
std::vector<LevelBand> build_level_bands(const WavetableTemplate& wavetable, std::uint64_t n, double limit);

}  // namespace wavetable_plan

enum class WavetableMixtureError : std::uint8_t {
  InvalidRate = 0,
  UnsupportedArithmetic = 1,
  HarmonicPreparation = 2,
  TaylorPreparation = 3,
  ReaderPreparation = 4,
  NonfiniteBounds = 5,
};

// The variant name.
std::string_view display_text(WavetableMixtureError error) noexcept;

struct WavetableGeometryRequest {
  std::shared_ptr<const WavetableTemplate> wavetable;
  double rate = 0.0;
  std::uint64_t level_count = 0;
  std::uint64_t byte_size = 0;  // 32 bytes per band

  // None unless the rate is positive and finite.
  static std::optional<WavetableGeometryRequest> make(std::shared_ptr<const WavetableTemplate> wavetable,
                                                      double rate);
};

// The synthesis memory reserved for a binding's band table.
class GeometryLease {
 public:
  // (bytes, 1 allocation) from the pool; a zero size reserves nothing.
  static std::expected<GeometryLease, dsp::AdmissionError> reserve(const dsp::ResourcePool& pool,
                                                                   std::uint64_t bytes) noexcept;
  // Over a reservation already taken (split off an instrument's); none
  // for a build without a pool.
  static GeometryLease from_reservation(std::optional<dsp::ResourceReservation> reservation) noexcept;
  dsp::StorageSize size() const noexcept {
    return reservation_ ? reservation_->size() : dsp::StorageSize{};
  }

 private:
  std::optional<dsp::ResourceReservation> reservation_;
};

struct WavetableRateBinding {
  std::shared_ptr<const WavetableTemplate> wavetable;
  std::vector<LevelBand> bands;
  std::uint64_t level_count = 0;
  double rate = 0.0;
  double frequency_limit = 0.0;
  std::optional<GeometryLease> lease;

  // A lease whose size differs from the request's is a broken invariant; on
  // failure the lease goes back to its pool.
  static std::expected<WavetableRateBinding, WavetableMixtureError> bind(const WavetableGeometryRequest& request,
                                                                         std::optional<GeometryLease> lease);
  std::optional<SampleSlice> sample_slice(std::uint64_t level, std::uint64_t frame) const noexcept;
};

struct MixtureComponent {
  std::uint64_t level = 0;
  std::uint8_t frame = 0;
  AffineWeight frame_weight{};
  AffineWeight level_weight{};
};

struct MixtureGeometry {
  dsp::Interval frequency_magnitude{};  // magnitude of the second frequency interval
  std::uint8_t count = 0;
  std::uint64_t level = 0;  // G
  const WavetableRateBinding* binding = nullptr;
  std::array<MixtureComponent, 4> components{};
  std::uint8_t exact_position = 0;
  std::uint8_t exact_frequency = 0;
};

namespace classify {

struct ExactValue {
  bool exact = false;
  double value = 0.0;
};

std::optional<MixtureGeometry> classify_read(const WavetableRateBinding& binding, dsp::Interval position,
                                             dsp::Interval frequency, dsp::Interval second_frequency,
                                             ExactValue exact_position, ExactValue exact_frequency) noexcept;

// A bound of how far the read can move with the phase within `phase`
// cycles, the position within `position` and the frequency within
// `frequency` Hz.
std::optional<double> variation_bound(const WavetableRateBinding& binding, const MixtureGeometry& geometry,
                                      double phase, double position, double frequency) noexcept;

}  // namespace classify
}  // namespace synth
