/*
 * Generates white noise and shapes its spectrum to a slope in dB per octave around a band, with
 * gain 1 at the unity frequency. NoiseSource steps its generator and sends the white sample
 * through one of two filter laws: a chain of first-order shelves or a chain of biquads. Both
 * spread poles evenly in log frequency over more than the band and place zeros by the slope.
 * Parameters are clamped before use, and retuning replaces coefficients while the filter history
 * is kept.
 */
#include "synth/noise/source.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {
constexpr double kHalvingDb = -6.020599913279624;  // 20 log10(1/2)
constexpr double kLimit = 1e6;

double limit_input(float input) noexcept { return base::fclamp(static_cast<double>(input), -kLimit, kLimit); }

double geometric(double base_value, double spacing, std::size_t i) noexcept {
  // Middle of the i-th of equal logarithmic steps: base 100 and spacing ln 2 give 141.4, 282.8 and
  // so on.
  return base_value * std::exp(spacing / 2.0) * std::pow(std::exp(spacing), static_cast<double>(i));
}
}  // namespace

namespace noise {

std::array<std::uint64_t, 4> seed_state(std::uint64_t seed) noexcept {
  std::array<std::uint64_t, 4> s{};
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The multiplier is odd and the mixing steps are one-to-one, so the four words differ. The
    // state therefore cannot be all zero, which next_sample could not leave.
    std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s[i] = z ^ (z >> 31);
  }
  return s;
}

NoiseSpectrumParams clamp_band_frequencies(const NoiseSpectrumParams& p, double rate) noexcept {
  // Stays below half the rate: 44100 Hz gives 19845, 48000 Hz gives the 20000 limit. The tangents
  // in the shelf design need this margin.
  const float cap = base::fmin(0.45f * static_cast<float>(rate), 20000.0f);
  auto band = [cap](float v, float fallback) {
    return std::isfinite(v) ? base::fclamp(v, 1.0f, cap) : base::fmin(cap, fallback);
  };
  NoiseSpectrumParams out;
  out.slope = std::isfinite(p.slope) ? base::fclamp(p.slope, -6.0f, 6.0f) : -3.0103f;
  const float a = band(p.start, 20.0f);
  const float b = band(p.end, 20000.0f);
  out.start = a < b ? a : b;
  out.end = a < b ? b : a;
  out.unity = band(p.unity, 1000.0f);
  return out;
}

double resolve_rate(float rate) noexcept {
  const double r = std::isfinite(rate) ? static_cast<double>(rate) : 48000.0;
  return base::fclamp(r, 8000.0, 1536000.0);
}

std::size_t resolve_sections(std::uint8_t sections) noexcept {
  // At least one section, since the pole spacing is divided by the count.
  if (sections == 0) return 1;
  return sections > kNoiseMaxSections ? kNoiseMaxSections : sections;
}

}  // namespace noise

TiltGeometry noise_geometry::prepare(double rate, std::size_t count, const NoiseSpectrumParams& p) noexcept {
  const double k = 2.0 * rate;
  const double pi = std::numbers::pi;
  // tan maps the edge to the analogue frequency that the bilinear transform brings back to it. The
  // band is widened 16 times at both ends, so equal edges still give a positive spacing, ln(256) /
  // count.
  const double wlo = k * std::tan(pi * static_cast<double>(p.start) / rate) / 16.0;
  const double whi = k * std::tan(pi * static_cast<double>(p.end) / rate) * 16.0;
  TiltGeometry g;
  g.spacing = std::log(whi / wlo) / static_cast<double>(count);
  for (std::size_t i = 0; i < count; ++i) g.poles[i] = geometric(wlo, g.spacing, i);
  return g;
}

// ---- tilt shelves ----

TiltShelves TiltShelves::create(double rate, std::size_t count, const NoiseSpectrumParams& params) noexcept {
  TiltShelves t;
  t.rate_ = rate;
  t.count_ = count;
  t.params_ = noise::clamp_band_frequencies(params, rate);
  t.geometry_ = noise_geometry::prepare(rate, count, t.params_);
  t.design();
  return t;
}

void TiltShelves::design() noexcept {
  const double k = 2.0 * rate_;
  // Slope 0 gives ratio 1, which puts the zero on the pole and makes the section flat. Slope
  // -3.0103 gives exp(spacing / 2), which puts the zero halfway, in log terms, to the next pole.
  const double ratio = std::exp(static_cast<double>(params_.slope) / kHalvingDb * geometry_.spacing);
  const double wu = k * std::tan(std::numbers::pi * static_cast<double>(params_.unity) / rate_);
  const double w = wu * wu;
  for (std::size_t i = 0; i < count_; ++i) {
    const double p = geometry_.poles[i];
    const double z = ratio * p;
    // Cancels the section's own gain at the unity frequency, so the cascade has gain 1 there.
    const double g = std::sqrt((p * p + w) / (z * z + w));
    TiltSection& s = sections_[i];
    s.b0 = g * (z + k) / (p + k);
    s.b1 = g * (z - k) / (p + k);
    s.a1 = (p - k) / (p + k);
  }
}

void TiltShelves::retune(const NoiseSpectrumParams& params) noexcept {
  const NoiseSpectrumParams p = noise::clamp_band_frequencies(params, rate_);
  if (p == params_) return;
  // Poles depend on the edges but not on slope or unity. The old params_ must still be in place
  // for this test.
  if (p.start != params_.start || p.end != params_.end) geometry_ = noise_geometry::prepare(rate_, count_, p);
  params_ = p;
  design();
}

float TiltShelves::process(float input) noexcept {
  // A non-finite input means the history can no longer be trusted: clear it
  // and emit silence for this sample.
  if (!std::isfinite(input)) {
    clear();
    return 0.0f;
  }
  double x = limit_input(input);
  for (std::size_t i = 0; i < count_; ++i) {
    TiltSection& s = sections_[i];
    const double y = s.b0 * x + s.state;
    s.state = s.b1 * x - s.a1 * y;
    x = y;
  }
  // The cascade itself may have produced a non-finite value; the state is then cleared so later
  // samples can recover.
  if (std::isfinite(x)) return static_cast<float>(base::fclamp(x, -kLimit, kLimit));
  clear();
  return 0.0f;
}

void TiltShelves::clear() noexcept {
  for (std::size_t i = 0; i < count_; ++i) sections_[i].state = 0.0;
}

// ---- physical spectrum ----

PhysicalSpectrum PhysicalSpectrum::create(double rate, std::size_t count, const NoiseSpectrumParams& params) noexcept {
  PhysicalSpectrum s;
  s.rate_ = rate;
  s.count_ = count;
  s.params_ = noise::clamp_band_frequencies(params, rate);
  s.build_geometry();
  s.kernel_ = noise_retuner::select_kernel(count);
  s.run_kernel(true);
  return s;
}

void PhysicalSpectrum::build_geometry() noexcept {
  // Works in plain hertz, without the tangent, and widens the band 32 times at both ends.
  const double flo = static_cast<double>(params_.start) / 32.0;
  spacing_ = std::log(static_cast<double>(params_.end) * 32.0 / flo) / static_cast<double>(count_);
  for (std::size_t i = 0; i < count_; ++i) poles_[i] = geometric(flo, spacing_, i);
}

void PhysicalSpectrum::run_kernel(bool rebuild) noexcept {
  NoiseRetuneRequest r;
  r.poles = poles_.data();
  r.rate = rate_;
  r.zero_ratio = std::exp(static_cast<double>(params_.slope) / kHalvingDb * spacing_);
  // x is the squared sine of half the unity angle per sample: 1000 Hz at 48000 Hz gives about
  // 0.00428.
  const double sx = std::sin(std::numbers::pi * static_cast<double>(params_.unity) / rate_);
  r.x = sx * sx;
  r.count = count_;
  r.rebuild_poles = rebuild;
  noise_retuner::run(kernel_, r, matched_.data(), biquads_.data());
}

void PhysicalSpectrum::retune(const NoiseSpectrumParams& params) noexcept {
  const NoiseSpectrumParams p = noise::clamp_band_frequencies(params, rate_);
  if (p == params_) return;
  const bool band_changed = p.start != params_.start || p.end != params_.end;
  params_ = p;
  if (band_changed) build_geometry();
  // A new slope or unity alone reuses the stored pole records; new edges force them to be rebuilt.
  run_kernel(band_changed);
}

float PhysicalSpectrum::process(float input) noexcept {
  // A non-finite input means the history can no longer be trusted: clear it
  // and emit silence for this sample.
  if (!std::isfinite(input)) {
    clear();
    return 0.0f;
  }
  double x = limit_input(input);
  for (std::size_t i = 0; i < count_; ++i) {
    SpectrumBiquad& b = biquads_[i];
    const double y = b.b0 * x + b.s1;
    // s1 takes the old s2, so this line must come before s2 is updated.
    b.s1 = b.b1 * x - b.a1 * y + b.s2;
    b.s2 = b.b2 * x - b.a2 * y;
    x = y;
  }
  if (std::isfinite(x)) return static_cast<float>(base::fclamp(x, -kLimit, kLimit));
  clear();
  return 0.0f;
}

void PhysicalSpectrum::clear() noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    biquads_[i].s1 = 0.0;
    biquads_[i].s2 = 0.0;
  }
}

// ---- source ----

NoiseSource NoiseSource::create(float rate, std::uint8_t sections, std::uint64_t seed,
                                const NoiseSpectrumParams& params, bool physical) noexcept {
  const double r = noise::resolve_rate(rate);
  const std::size_t n = noise::resolve_sections(sections);
  NoiseSource s;
  s.state_ = noise::seed_state(seed);
  if (physical)
    s.law_.emplace<PhysicalSpectrum>(PhysicalSpectrum::create(r, n, params));
  else
    s.law_.emplace<TiltShelves>(TiltShelves::create(r, n, params));
  return s;
}

std::pair<float, float> NoiseSource::next_sample() noexcept {
  auto& s = state_;
  const std::uint64_t r = std::rotl(s[0] + s[3], 23) + s[0];
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  // The top 24 bits fit a float exactly: 0 gives -1, 2^23 gives 0, and the largest value stays
  // just below 1.
  const float white = static_cast<float>(r >> 40) * 0x1p-23f - 1.0f;
  const float coloured = std::visit([white](auto& law) { return law.process(white); }, law_);
  return {coloured, white};
}

void NoiseSource::reseed(std::uint64_t seed) noexcept {
  state_ = noise::seed_state(seed);
  // Without this, history from before the reseed would leak into the new output, and equal seeds
  // would not repeat the same coloured samples.
  std::visit([](auto& law) { law.clear(); }, law_);
}

void NoiseSource::retune(const NoiseSpectrumParams& params) noexcept {
  std::visit([&params](auto& law) { law.retune(params); }, law_);
}

void NoiseSource::copy_from_checkpoint(const NoiseSource& twin) {
  if (law_.index() != twin.law_.index())
    base::invariant_failure("internal error: entered unreachable code: checkpoint construction law");
  state_ = twin.state_;
  if (auto* mine = std::get_if<PhysicalSpectrum>(&law_)) {
    // The twin's coefficients and history are taken over, but the kernel chosen for this object is
    // kept.
    const NoiseKernel kernel = mine->kernel_;
    *mine = std::get<PhysicalSpectrum>(twin.law_);
    mine->kernel_ = kernel;
  } else {
    std::get<TiltShelves>(law_) = std::get<TiltShelves>(twin.law_);
  }
}

}  // namespace synth
