#pragma once
// Coloured noise: a xoshiro256++ white generator followed by a cascade of up to
// 32 sections approximating a straight line in dB per octave. Two laws share one
// parameter set: bilinear tilt shelves and magnitude-matched physical sections.
// Everything is fixed-size; nothing allocates after construction.
#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "synth/noise/retuner.hpp"

namespace synth {

struct NoiseSpectrumParams {
  float slope = -3.0103f;  // dB per octave
  float start = 20.0f;     // Hz
  float end = 20000.0f;    // Hz
  float unity = 1000.0f;   // Hz, where the cascade's gain is 1

  friend bool operator==(const NoiseSpectrumParams&, const NoiseSpectrumParams&) = default;
};

struct TiltSection {
  double b0 = 1.0;
  double b1 = 0.0;
  double a1 = 0.0;
  double state = 0.0;
};

struct TiltGeometry {
  std::array<double, kNoiseMaxSections> poles{};  // prewarped, rad/s
  double spacing = 0.0;                            // ln of neighbour ratio
};

namespace noise {
std::array<std::uint64_t, 4> seed_state(std::uint64_t seed) noexcept;
NoiseSpectrumParams clamp_band_frequencies(const NoiseSpectrumParams& params, double rate) noexcept;
double resolve_rate(float rate) noexcept;
std::size_t resolve_sections(std::uint8_t sections) noexcept;
}  // namespace noise

namespace noise_geometry {
TiltGeometry prepare(double rate, std::size_t count, const NoiseSpectrumParams& params) noexcept;
}

class TiltShelves {
public:
  static TiltShelves create(double rate, std::size_t count, const NoiseSpectrumParams& params) noexcept;
  void retune(const NoiseSpectrumParams& params) noexcept;
  void design() noexcept;
  float process(float input) noexcept;
  void clear() noexcept;

  const std::array<TiltSection, kNoiseMaxSections>& sections() const noexcept { return sections_; }
  const NoiseSpectrumParams& params() const noexcept { return params_; }
  const TiltGeometry& geometry() const noexcept { return geometry_; }
  std::size_t count() const noexcept { return count_; }
  double rate() const noexcept { return rate_; }

private:
  friend class NoiseSource;
  std::array<TiltSection, kNoiseMaxSections> sections_{};
  NoiseSpectrumParams params_{};
  double rate_ = 48000.0;
  std::size_t count_ = 1;
  TiltGeometry geometry_{};
};

class PhysicalSpectrum {
public:
  static PhysicalSpectrum create(double rate, std::size_t count, const NoiseSpectrumParams& params) noexcept;
  void retune(const NoiseSpectrumParams& params) noexcept;
  float process(float input) noexcept;
  void clear() noexcept;

  NoiseKernel kernel() const noexcept { return kernel_; }
  const std::array<SpectrumBiquad, kNoiseMaxSections>& biquads() const noexcept { return biquads_; }
  const std::array<MatchedSection, kNoiseMaxSections>& pole_sections() const noexcept { return matched_; }
  const std::array<double, kNoiseMaxSections>& poles() const noexcept { return poles_; }
  const NoiseSpectrumParams& params() const noexcept { return params_; }
  std::size_t count() const noexcept { return count_; }
  double rate() const noexcept { return rate_; }

private:
  friend class NoiseSource;
  void build_geometry() noexcept;
  void run_kernel(bool rebuild) noexcept;

  NoiseKernel kernel_ = NoiseKernel::Scalar;
  double rate_ = 48000.0;
  std::size_t count_ = 1;
  NoiseSpectrumParams params_{};
  std::array<double, kNoiseMaxSections> poles_{};
  double spacing_ = 0.0;
  std::array<MatchedSection, kNoiseMaxSections> matched_{};
  std::array<SpectrumBiquad, kNoiseMaxSections> biquads_{};
};

using NoiseSpectrumLaw = std::variant<TiltShelves, PhysicalSpectrum>;

class NoiseSource {
public:
  static NoiseSource create(float rate, std::uint8_t sections, std::uint64_t seed,
                            const NoiseSpectrumParams& params, bool physical) noexcept;

  // (coloured, white)
  std::pair<float, float> next_sample() noexcept;
  void reseed(std::uint64_t seed) noexcept;
  // Forwards to the law's retune.
  void retune(const NoiseSpectrumParams& params) noexcept;
  // Copies everything but the law variant and the kernel from a twin of the same
  // law; another law is a broken invariant.
  void copy_from_checkpoint(const NoiseSource& twin);

  const NoiseSpectrumLaw& law() const noexcept { return law_; }
  const std::array<std::uint64_t, 4>& state() const noexcept { return state_; }

private:
  std::array<std::uint64_t, 4> state_{};
  NoiseSpectrumLaw law_;
};

}  // namespace synth
