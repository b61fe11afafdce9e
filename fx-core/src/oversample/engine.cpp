#include "fx/oversample/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <numbers>

#include "base/invariant.hpp"

namespace fx {
namespace oversample {
namespace {

constexpr float kPiF = std::numbers::pi_v<float>;
constexpr std::size_t kFirCentre = 39;
constexpr std::size_t kFirTaps = 79;

// The modified Bessel function I0 by its power series, summed term by term
// until a term falls below 1e-12 of the running sum or after 23 terms.
double bessel_i0(double x) noexcept {
  const double half = 0.5 * x;
  double sum = 1.0;
  double power = 1.0;
  for (int k = 1; k <= 23; ++k) {
    power *= half / static_cast<double>(k);
    const double term = power * power;
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// The Kaiser window at offset `e` of a half-length `half`, as the ratio of
// the two series rounded to f32.
float kaiser(double beta, double e, double half) noexcept {
  const double r = e / half;
  const double arg = beta * std::sqrt(std::max(1.0 - r * r, 0.0));
  return static_cast<float>(bessel_i0(arg)) / static_cast<float>(bessel_i0(beta));
}

} // namespace


void halfband_taps(std::span<float, 24> out) noexcept {
  for (std::size_t j = 0; j < 24; ++j) {
    const int e = 2 * static_cast<int>(j) - 23;
    const float ep = static_cast<float>(e) * kPiF;
    const float sine = std::sin(ep / 2.0f) / ep;
    out[j] = sine * kaiser(8.0, static_cast<double>(e), 23.0);
  }
}

std::array<float, 24> halfband_taps() noexcept {
  std::array<float, 24> taps;
  halfband_taps(std::span<float, 24>(taps));
  return taps;
}

float decimation_tap(std::size_t i) noexcept {
  const double f = static_cast<double>(i) - static_cast<double>(kFirCentre);
  float sinc = 0.435f;
  if (i != kFirCentre) {
    const float ff = static_cast<float>(f);
    sinc = std::sin(0.435f * kPiF * ff) / (kPiF * ff);
  }
  return sinc * kaiser(7.0, f, 39.0);
}

std::vector<float> kaiser_fir_79() {
  std::vector<float> taps(kFirTaps);
  for (std::size_t i = 0; i < kFirTaps; ++i) taps[i] = decimation_tap(i);
  return taps;
}

} // namespace oversample

using oversample::CountedHistory;

namespace {

// Two samples in at indices n+1 and n+2, one out from the taps that exist.
float fir_decimate(CountedHistory<128>& h, std::span<const float> fir, float a, float b) noexcept {
  const std::size_t n = h.index;
  h.put(n + 1, a);
  h.put(n + 2, b);
  h.index = (n + 2) & h.mask;
  const std::size_t newest = h.index + 128;
  float sum = 0.0f;
  for (std::size_t j = 0; j < fir.size(); ++j) sum += fir[j] * h[newest - j];
  return sum;
}

// The halfband output centred 23 samples behind the sample at `n`.
float halfband_at(const CountedHistory<64>& h, const std::array<float, 24>& taps, std::size_t n) noexcept {
  const std::size_t base = n + 64;
  float sum = 0.5f * h[base - 23];
  for (std::size_t i = 0; i < 24; ++i) sum += taps[i] * h[base - 2 * i];
  return sum;
}

} // namespace

OversampledChannel::OversampledChannel() : fir_(oversample::kaiser_fir_79()), halfband_(oversample::halfband_taps()) {}

std::pair<float, float> OversampledChannel::interpolate(CountedHistory<32>& h, float x) const noexcept {
  const std::size_t n = (h.index + 1) & h.mask;
  h.put(n, x);
  h.index = n;
  const std::size_t base = n + 32;
  float sum = 0.0f;
  for (std::size_t k = 0; k < 24; ++k) sum += halfband_[k] * h[base - k];
  return {2.0f * sum, h[base - 11]};
}

std::array<float, 4> OversampledChannel::upsample(float x) noexcept {
  const auto [a, b] = interpolate(stage1_, x);
  const auto [a0, a1] = interpolate(stage2_, a);
  const auto [b0, b1] = interpolate(stage2_, b);
  return {a0, a1, b0, b1};
}

float OversampledChannel::downsample(const std::array<float, 4>& y) noexcept {
  CountedHistory<64>& h = halfband_history_;
  float half[2];
  for (std::size_t p = 0; p < 2; ++p) {
    const std::size_t n = (h.index + 1) & h.mask;
    h.put(n, y[2 * p]);
    half[p] = halfband_at(h, halfband_, n);
    h.index = (n + 1) & h.mask;
    h.put(h.index, y[2 * p + 1]);
  }
  return fir_decimate(fir_history_, fir_, half[0], half[1]);
}

void OversampledChannel::reset() noexcept {
  fir_history_.clear();
  stage1_.clear();
  stage2_.clear();
  halfband_history_.clear();
}

bool OversampledChannel::is_silent() const noexcept {
  return fir_history_.is_silent() && stage1_.is_silent() && stage2_.is_silent() && halfband_history_.is_silent();
}

Oversampler::Oversampler(std::uint8_t mode, std::size_t taps) : mode_(mode), halfband_(oversample::halfband_taps()) {
  if (mode > 2) base::invariant_failure("oversampler mode out of range");
  if (taps > 128) base::invariant_failure("oversampler tap count exceeds its history");
  fir_.resize(taps);
  for (std::size_t i = 0; i < taps; ++i) fir_[i] = oversample::decimation_tap(i);
}

float Oversampler::fir_step(float a, float b) noexcept { return fir_decimate(fir_history_, fir_, a, b); }

float Oversampler::halfband_step(float a, float b) noexcept {
  CountedHistory<64>& h = halfband_history_;
  h.put(h.index + 1, a);
  h.put(h.index + 2, b);
  h.index = (h.index + 2) & h.mask;
  return halfband_at(h, halfband_, h.index);
}

float Oversampler::process(std::span<const float> samples) noexcept {
  if (samples.size() < samples_per_output()) base::invariant_failure_abort("oversampler input too short");
  switch (mode_) {
    case 0: return samples[0];
    case 1: return fir_step(samples[0], samples[1]);
    default: {
      const float a = halfband_step(samples[0], samples[1]);
      const float b = halfband_step(samples[2], samples[3]);
      return fir_step(a, b);
    }
  }
}

bool Oversampler::copy_state_from(const Oversampler& other) noexcept {
  if (mode_ != other.mode_) return false;
  // The coefficients are a function of the tap count alone (the halfband
  // taps are fixed) and nothing changes them after construction, so equal
  // lengths mean equal designs and only the histories need copying.
  if (fir_.size() != other.fir_.size()) base::invariant_failure_abort("oversampler FIR lengths differ");
  copy_histories_from(other);
  return true;
}

void Oversampler::copy_histories_from(const Oversampler& other) noexcept {
  // The histories are plain records of a few hundred bytes; copied through
  // the library's block copy, which starts faster than the string move the
  // compiler picks for an assignment of this size.
  static_assert(std::is_trivially_copyable_v<decltype(fir_history_)> &&
                std::is_trivially_copyable_v<decltype(halfband_history_)>);
  // A history the mode never writes stays as built (cleared) in both
  // engines, so only the written ones are copied: none in mode 0, the FIR's
  // in mode 1.
  if (mode_ == 0) return;
  std::memmove(&fir_history_, &other.fir_history_, sizeof(fir_history_));
  if (mode_ == 2) std::memmove(&halfband_history_, &other.halfband_history_, sizeof(halfband_history_));
}

void Oversampler::reset() noexcept {
  fir_history_.clear();
  halfband_history_.clear();
}

} // namespace fx
