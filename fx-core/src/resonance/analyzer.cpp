/*
 * Looks for narrow spectral peaks in a stereo stream, with the work spread over many calls. push()
 * low-passes and decimates at high rates, stores frames in a ring of 2N, and at each hop starts an
 * analysis: the newest N frames are windowed in batches, transformed under a per-call budget, then
 * reduced to a power spectrum with prefix sums for pick_resonance_peaks(). phase_, copied_ and
 * cursor_ carry a half-done analysis from call to call, and calls that finish none return nullopt.
 */
#include "fx/resonance/analyzer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <span>

#include "base/num.hpp"
#include "fx/history/buffer.hpp"

namespace fx {
namespace {

// Quality factors of a 12th-order Butterworth low-pass, first section first.
constexpr std::array<double, ResonanceAnalyzer::kCascadeSections> kCascadeButterworthQ = {
    0.5043144802900764, 0.541196100146197, 0.6302362070051323,
    0.8213398158522908, 1.3065629648763764, 3.830648787770191,
};

// Bit-reversal swap pairs (i < j) of a size of 2^bits.
std::uint64_t swap_pairs(std::uint64_t n) noexcept {
  // An index equal to its own bit reversal needs no swap, and there are 2^ceil(bits / 2) of those.
  // For n = 8 they are 0, 2, 5 and 7, which leaves (8 - 4) / 2 = 2 pairs.
  const int bits = std::countr_zero(n);
  return (n - (std::uint64_t{1} << ((bits + 1) / 2))) / 2;
}

} // namespace

ResonanceAnalysisConfig ResonanceAnalysisConfig::for_rate(float sample_rate) noexcept {
  float rate = std::isfinite(sample_rate) ? sample_rate : 48000.0f;
  if (rate < 8000.0f) rate = 8000.0f;
  ResonanceAnalysisConfig c;
  c.sample_rate = rate;
  const double r = rate;
  // Rounding down keeps the decimated rate at 36 kHz or above: 96000 gives 2 and 48000 Hz, 192000
  // gives 5 and 38400 Hz.
  const double d = std::floor(r / 36000.0);
  c.decimation = d > 1.0 ? static_cast<std::uint64_t>(d) : 1;
  c.analysis_rate = r / static_cast<double>(c.decimation);
  // The rate divided by the size must not exceed 38 Hz: 48000 Hz asks for 1264 points and gets
  // 2048.
  const double wanted = std::ceil(c.analysis_rate / 38.0);
  c.size = wanted < 2.0 ? 1 : std::bit_ceil(static_cast<std::uint64_t>(wanted));
  return c;
}

std::expected<dsp::StorageSize, dsp::StorageLayoutError> resonance_analyzer_storage(
    const ResonanceAnalysisConfig& config) noexcept {
  using dsp::StorageLayoutError;
  using dsp::StorageSize;
  const std::uint64_t n = config.size;
  if (n < 2 || !std::has_single_bit(n)) return std::unexpected(StorageLayoutError::InvalidShape);
  if (n > (std::uint64_t{1} << 32)) return std::unexpected(StorageLayoutError::CapacityOverflow);
  const std::uint64_t half = n / 2;
  const std::uint64_t pairs = swap_pairs(n);
  // Frame store, window, FFT buffers, spectrum, prefix sums, then the plan.
  const std::uint64_t parts[][2] = {
      {16, n}, {4, n}, {8, n}, {8, half + 1}, {8, half + 2}, {4, n - 1}, {4, n - 1}, {8, pairs},
  };
  // The {8, n} row covers two blocks, re_ and im_, so eight rows stand for nine allocations. At n
  // = 2 there are no swap pairs and one block drops out.
  StorageSize total{0, pairs > 0 ? 9u : 8u};
  for (const auto& part : parts) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(part[0], part[1], &bytes)) return std::unexpected(StorageLayoutError::CapacityOverflow);
    auto next = total.checked_add({bytes, 0});
    if (!next) return std::unexpected(next.error());
    total = *next;
  }
  return total;
}

ResonanceAnalyzer::ResonanceAnalyzer(const ResonanceAnalysisConfig& config)
    : config_(config),
      n_(config.size),
      store_mask_(2 * config.size - 1),
      store_(std::make_unique<float[]>(4 * config.size)),
      window_(std::make_unique<float[]>(config.size)),
      re_(std::make_unique<float[]>(config.size)),
      im_(std::make_unique<float[]>(config.size)),
      power_(std::make_unique<double[]>(config.size / 2 + 1)),
      prefix_(std::make_unique<double[]>(config.size / 2 + 2)),
      plan_(fft::PreparedFft::create(config.size)),
      hop_countdown_(config.size) {
  const double n = static_cast<double>(n_);
  for (std::uint64_t i = 0; i < n_; ++i) {
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos((static_cast<double>(i) * (2.0 * std::numbers::pi)) / n));
  }
  if (config_.decimation > 1) {
    const double cutoff = 0.39 * config_.analysis_rate;
    for (Cascade* cascade : {&left_cascade_, &right_cascade_}) {
      for (std::size_t s = 0; s < kCascadeSections; ++s) {
        (*cascade)[s] = filter::tpt_f64_rate(config_.sample_rate);
        filter::tpt_f64((*cascade)[s], cutoff, kCascadeButterworthQ[s]);
      }
    }
  }
}

// Each section hands its low-pass output to the next. Flushing the states keeps a decaying tail
// out of slow subnormal arithmetic.
double ResonanceAnalyzer::run_cascade(Cascade& cascade, double x) noexcept {
  for (filter::TptSection& s : cascade) {
    const double d = x - s.state2;
    const double band = s.a1 * s.state1 + s.a2 * d;
    const double low = s.state2 + s.a2 * s.state1 + s.a3 * d;
    s.state1 = flush_subnormal(2.0 * band - s.state1);
    s.state2 = flush_subnormal(2.0 * low - s.state2);
    x = low;
  }
  return x;
}

std::optional<ResonancePeakList> ResonanceAnalyzer::push(float left, float right,
                                                         const ResonanceDetectorSettings& settings) noexcept {
  if (config_.decimation > 1) {
    left = static_cast<float>(run_cascade(left_cascade_, left));
    right = static_cast<float>(run_cascade(right_cascade_, right));
    // The filters must see every input sample, so the early return for dropped ones comes after
    // them.
    const bool keep = decimation_count_ == 0;
    decimation_count_ = (decimation_count_ + 1) % config_.decimation;
    if (!keep) return std::nullopt;
  }

  store_[2 * write_] = left;
  store_[2 * write_ + 1] = right;
  write_ = (write_ + 1) & store_mask_;

  if (--hop_countdown_ == 0) {
    // The first analysis waits for N stored frames; later windows overlap by three quarters, so N
    // = 2048 starts one every 512 frames.
    hop_countdown_ = n_ / 4;
    phase_ = Phase::windowing;
    window_start_ = (write_ + n_) & store_mask_;  // N frames back in a store of 2N
    copied_ = 0;
  }

  if (phase_ == Phase::windowing) {
    // Frames that arrive during the copy go to the other half of the ring, so the window stays
    // intact for N more writes.
    const std::uint64_t end = std::min(copied_ + kWindowCopiesPerCall, n_);
    for (std::uint64_t i = copied_; i < end; ++i) {
      const std::uint64_t at = (window_start_ + i) & store_mask_;
      re_[i] = store_[2 * at] * window_[i];
      im_[i] = store_[2 * at + 1] * window_[i];
    }
    copied_ = end;
    if (copied_ == n_) {
      phase_ = Phase::transforming;
      cursor_ = {};
    }
    return std::nullopt;
  }

  if (phase_ != Phase::transforming) return std::nullopt;
  const std::span<float> re(re_.get(), n_);
  const std::span<float> im(im_.get(), n_);
  if (!plan_.process(re, im, cursor_, kFftBudgetPerCall)) return std::nullopt;
  phase_ = Phase::idle;

  const double scale = (2.0 / static_cast<double>(n_)) * (2.0 / static_cast<double>(n_));
  const std::uint64_t bins = n_ / 2 + 1;
  prefix_[0] = 0.0;
  for (std::uint64_t k = 0; k < bins; ++k) {
    // Left is the real part and right the imaginary part of one transform. Bin k and its mirror N
    // - k separate them: first is 4|L|^2 and second 4|R|^2. The mask maps k = 0 onto itself.
    const std::uint64_t mirror = (n_ - k) & (n_ - 1);
    const double a = re_[k], b = im_[k], c = re_[mirror], d = im_[mirror];
    const double first = (a + c) * (a + c) + (b - d) * (b - d);
    const double second = (a - c) * (a - c) + (b + d) * (b + d);
    // The louder channel wins each bin. The scale also undoes the window's mean of one half, so a
    // bin-centred sine of amplitude 0.5 reads 0.25.
    power_[k] = scale * base::fmax(first, second);
    prefix_[k + 1] = prefix_[k] + power_[k];
  }
  return pick_resonance_peaks(std::span<const double>(power_.get(), bins),
                              std::span<const double>(prefix_.get(), bins + 1), config_.bin_width(), settings);
}

void ResonanceAnalyzer::reset() noexcept {
  phase_ = Phase::idle;
  window_start_ = 0;
  copied_ = 0;
  cursor_ = {};
  write_ = 0;
  // No window may start before N new frames are in. re_ and im_ need no clearing because windowing
  // overwrites them in full.
  hop_countdown_ = n_;
  decimation_count_ = 0;
  for (Cascade* cascade : {&left_cascade_, &right_cascade_}) {
    for (filter::TptSection& s : *cascade) s.state1 = s.state2 = 0.0;
  }
  for (std::uint64_t i = 0; i < 4 * n_; ++i) store_[i] = 0.0f;
}

} // namespace fx
