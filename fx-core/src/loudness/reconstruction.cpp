/*
 * Limits stereo peaks, including those between samples, by looking ahead and applying a gain that
 * moves smoothly from block to block. Each frame is trimmed, weighted and stored in a history ring
 * and a delay ring. The history is convolved with an eight-phase interpolation kernel, and the
 * peaks found lower the required gain of up to three neighbouring block slots. When a slot can
 * receive no more requirements, it is finalised with linking, hold and release, and the delayed
 * frame is then scaled between two finalised slots. Slots must be finalised once each and in block
 * order, since each starts from the previous gain.
 */
#include "fx/loudness/reconstruction.hpp"

#include <immintrin.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "base/cpu.hpp"
#include "base/num.hpp"

namespace fx {
namespace {

constexpr std::size_t kTaps = TruePeakKernel::kTaps;
constexpr std::size_t kPhases = TruePeakKernel::kPhases;

// The limit at zero is returned directly, since the quotient would be 0/0.
double sinc(double x) noexcept {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

TruePeakKernel g_kernel;
std::once_flag g_kernel_once;

void build_kernel() noexcept {
  // Phase 0 passes the centre sample through unchanged, which relies on its other taps starting at
  // zero.
  g_kernel.taps[64 * kPhases] = 1.0f;
  for (std::size_t p = 1; p < kPhases; ++p) {
    double h[kTaps];
    double sum = 0.0;
    for (std::size_t k = 0; k < kTaps; ++k) {
      const double b = static_cast<double>(k) - 64.0;
      // A sinc shifted by p eighths of a sample, tapered by a wider sinc that falls to zero 64
      // taps from the centre.
      h[k] = sinc(b + static_cast<double>(p) / 8.0) * sinc(b / 64.0);
      sum += h[k];
    }
    // Dividing by the sum gives each phase unity gain for a constant signal, so interpolation does
    // not shift its level.
    for (std::size_t k = 0; k < kTaps; ++k) g_kernel.taps[k * kPhases + p] = static_cast<float>(h[k] / sum);
  }
}

// NaN counts as nonzero, and negative zero as zero.
bool nonzero(float v) noexcept { return !(v == 0.0f); }

// Infinities take the fallback rather than the nearest limit: an infinite trim becomes 0 dB, not
// 24.
float sanitise(float v, float lo, float hi, float fallback) noexcept {
  return std::isfinite(v) ? base::fclamp(v, lo, hi) : fallback;
}

// Sums of one segment: A = Σ tap·(x·w), B = Σ tap·(x − x·w), per channel and
// phase, oldest frame first. `entries` are x_L, x_R, x_L·w, x_R·w.
struct SegmentSums {
  float a[2][kPhases];
  float b[2][kPhases];
};

void sums_portable(const float* entries, const float* taps, std::size_t frames, SegmentSums& out) noexcept {
  float al[kPhases] = {}, ar[kPhases] = {}, bl[kPhases] = {}, br[kPhases] = {};
  for (std::size_t j = 0; j < frames; ++j) {
    const float* e = entries + 4 * j;
    const float* t = taps + kPhases * j;
    const float wl = e[2], wr = e[3];
    const float rest_l = e[0] - wl, rest_r = e[1] - wr;
    for (std::size_t p = 0; p < kPhases; ++p) {
      al[p] += t[p] * wl;
      ar[p] += t[p] * wr;
      bl[p] += t[p] * rest_l;
      br[p] += t[p] * rest_r;
    }
  }
  for (std::size_t p = 0; p < kPhases; ++p) {
    out.a[0][p] = al[p];
    out.a[1][p] = ar[p];
    out.b[0][p] = bl[p];
    out.b[1][p] = br[p];
  }
}

// Handles all phases of a frame in one register, so kPhases must be 8. The target attribute allows
// AVX2 in this function alone; it may run only where the CPU check in the constructor found
// support.
__attribute__((target("avx2"))) void sums_avx2(const float* entries, const float* taps, std::size_t frames,
                                               SegmentSums& out) noexcept {
  __m256 al = _mm256_setzero_ps(), ar = _mm256_setzero_ps();
  __m256 bl = _mm256_setzero_ps(), br = _mm256_setzero_ps();
  for (std::size_t j = 0; j < frames; ++j) {
    const float* e = entries + 4 * j;
    const __m256 t = _mm256_loadu_ps(taps + kPhases * j);
    const float rest_l = e[0] - e[2];
    const float rest_r = e[1] - e[3];
    al = _mm256_add_ps(al, _mm256_mul_ps(t, _mm256_set1_ps(e[2])));
    ar = _mm256_add_ps(ar, _mm256_mul_ps(t, _mm256_set1_ps(e[3])));
    bl = _mm256_add_ps(bl, _mm256_mul_ps(t, _mm256_set1_ps(rest_l)));
    br = _mm256_add_ps(br, _mm256_mul_ps(t, _mm256_set1_ps(rest_r)));
  }
  _mm256_storeu_ps(out.a[0], al);
  _mm256_storeu_ps(out.a[1], ar);
  _mm256_storeu_ps(out.b[0], bl);
  _mm256_storeu_ps(out.b[1], br);
}

} // namespace

const TruePeakKernel& true_peak_kernel() noexcept {
  // The first caller builds the table and concurrent callers wait for it. The constructor makes
  // this call, so process_frame only follows a stored pointer.
  std::call_once(g_kernel_once, build_kernel);
  return g_kernel;
}

std::array<float, 2> limiter_trim(float left, float right, float gain) noexcept {
  auto one = [gain](float x) {
    // A NaN let through here would stay in the history for the ring's full length.
    if (!std::isfinite(x)) return 0.0f;
    return base::fclamp(x * gain, -1.0e6f, 1.0e6f);
  };
  return {one(left), one(right)};
}

TruePeakLimiterParameters TruePeakLimiter::sanitised(const TruePeakLimiterParameters& p) noexcept {
  TruePeakLimiterParameters s;
  s.trim_db = sanitise(p.trim_db, -24.0f, 24.0f, 0.0f);
  s.ceiling_db = sanitise(p.ceiling_db, -24.0f, 0.0f, -1.0f);
  s.release_ms = sanitise(p.release_ms, 5.0f, 1000.0f, 75.0f);
  s.hold_ms = sanitise(p.hold_ms, 0.0f, 200.0f, 0.0f);
  s.program_release = sanitise(p.program_release, 0.0f, 1.0f, 0.35f);
  s.stereo_link = sanitise(p.stereo_link, 0.0f, 1.0f, 1.0f);
  s.release_link = sanitise(p.release_link, 0.0f, 1.0f, 1.0f);
  s.gain_contour = sanitise(p.gain_contour, 0.0f, 1.0f, 0.65f);
  return s;
}

TruePeakLimiter::TruePeakLimiter(float sample_rate, const TruePeakLimiterParameters& parameters)
    : kernel_(&true_peak_kernel()), storage_(std::make_unique<Storage>()), parameters_(sanitised(parameters)) {
  sample_rate_ = std::isfinite(sample_rate) ? base::fmax(sample_rate, 1.0f) : 48000.0f;
  const double rate = sample_rate_;
  trim_coefficient_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.006 * rate)));
  // Duration of a 128-frame block: about 2.67 ms at 48000 Hz. Hold, release and program smoothing
  // advance once per block, so they are timed with this.
  block_ms_ = static_cast<float>(128000.0 / rate);
  program_coefficient_ = static_cast<float>(1.0 - std::exp(-static_cast<double>(block_ms_) / 120.0));
  ceiling_gain_ = static_cast<float>(std::pow(10.0, parameters_.ceiling_db / 20.0)) * kCeilingMargin;
  trim_target_ = static_cast<float>(std::pow(10.0, parameters_.trim_db / 20.0));
  // Starts at the target, so a new limiter does not fade in its trim.
  trim_current_ = trim_target_;
  portable_ = !base::cpu_features().avx2;
  reset();
}

// Compares with the stored values before replacing them, so the powers are recomputed only on a
// change. A new trim moves just the target, which process_frame approaches gradually; a new
// ceiling counts from the next frame, while requirements already in the slots stay.
void TruePeakLimiter::set_parameters(const TruePeakLimiterParameters& values) noexcept {
  const TruePeakLimiterParameters p = sanitised(values);
  if (!(p.trim_db == parameters_.trim_db)) trim_target_ = static_cast<float>(std::pow(10.0, p.trim_db / 20.0));
  if (!(p.ceiling_db == parameters_.ceiling_db)) {
    ceiling_gain_ = static_cast<float>(std::pow(10.0, p.ceiling_db / 20.0)) * kCeilingMargin;
  }
  parameters_ = p;
}

// Keeps the parameters but drops all signal state. With the counter back at zero, the output is
// silent again until kDelay frames have passed.
void TruePeakLimiter::reset() noexcept {
  *storage_ = Storage{};
  write_ = 0;
  history_nonzero_ = 0;
  delay_index_ = 0;
  delay_nonzero_ = 0;
  for (Slot& s : slots_) s = {{1.0f, 1.0f}, {1.0f, 1.0f}};
  counter_ = 0;
  previous_[0] = previous_[1] = 1.0f;
  hold_[0] = hold_[1] = 0;
  program_[0] = program_[1] = 0.0f;
  trim_current_ = trim_target_;
}

// Slots are reused every eight blocks. Block 10 uses slot 2, is finalised at the end of block 11
// and is wiped at the start of block 17; outside that span the result is not its gain.
std::array<float, 2> TruePeakLimiter::final_gains(std::uint64_t block) const noexcept {
  const Slot& s = slots_[block % 8];
  return {s.final[0], s.final[1]};
}

TruePeakLimiter::Peaks TruePeakLimiter::measure(std::uint64_t c) const noexcept {
  Peaks out;
  // With no nonzero frame in the ring, both convolutions are skipped.
  if (history_nonzero_ == 0) return out;
  // The window is cut where the current block begins: as c grows, fewer frames count as older and
  // more as newer.
  const std::size_t split = static_cast<std::size_t>(kBlock - c);
  const float* entries = &storage_->history[write_].x[0];
  const float* taps = kernel_->taps.data();
  SegmentSums older, newer;
  auto sums = portable_ ? sums_portable : sums_avx2;
  sums(entries, taps, split, older);
  sums(entries + 4 * split, taps + kPhases * split, kTaps - split, newer);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    float peak = 0.0f;
    for (std::size_t p = 0; p < kPhases; ++p) {
      // The rising part of the older block and the falling part of the current one share one slot
      // gain, so they are summed before taking the magnitude. The other two parts may get
      // different gains, so their magnitudes are added. If every gain is at most ceiling / v, the
      // scaled sum cannot exceed the ceiling.
      const float coherent = older.a[ch][p] + newer.b[ch][p];
      const float v = std::fabs(coherent) + std::fabs(older.b[ch][p]) + std::fabs(newer.a[ch][p]);
      if (v > peak) peak = v;
      out.older = out.older || nonzero(older.b[ch][p]);
      out.coherent = out.coherent || nonzero(coherent);
      out.newer = out.newer || nonzero(newer.a[ch][p]);
    }
    out.peak[ch] = peak;
  }
  return out;
}

void TruePeakLimiter::finalise(std::size_t j) noexcept {
  const float f = slots_[j].required[0];
  const float g = slots_[j].required[1];
  const float u = base::fmin(f, g);
  const float link = parameters_.stereo_link;
  // Full link gives both channels the shared gain exactly: F + (U − F) in
  // binary32 can miss U by an ulp when F and U are far apart.
  float gains[2] = {f + (u - f) * link, g + (u - g) * link};
  if (link == 1.0f) gains[0] = gains[1] = u;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    float& m = program_[ch];
    // Running average of gain reduction, taken after stereo linking but before hold and release.
    m += (1.0f - gains[ch] - m) * program_coefficient_;
    const float c = previous_[ch];
    float h = gains[ch];
    if (c > h) {
      // A falling gain takes effect at once and rearms the hold, in whole blocks: 10 ms at 48000
      // Hz is 3.75, so 4.
      hold_[ch] = base::saturating_cast<std::uint32_t>(std::ceil(parameters_.hold_ms / block_ms_));
    } else if (hold_[ch] != 0) {
      --hold_[ch];
      h = c;
    } else if (h - c >= 1e-6f) {
      // Sustained reduction slows the release: 75 ms with program_release 0.35 and m at 0.5 gives
      // 127.5 ms.
      const float tau = parameters_.release_ms * (1.0f + 4.0f * parameters_.program_release * m);
      h = c + (h - c) * (1.0f - std::exp(-block_ms_ / tau));
    }
    gains[ch] = h;
  }
  // When both channels were reduced, the faster riser gives back its lead. With rises of 0.10 and
  // 0.04 at full link, the first loses 0.06; if one channel falls, d is 0 and the other cannot
  // rise.
  if (previous_[0] < 1.0f && previous_[1] < 1.0f) {
    const float dl = base::fmax(gains[0] - previous_[0], 0.0f);
    const float dr = base::fmax(gains[1] - previous_[1], 0.0f);
    const float d = base::fmin(dl, dr);
    gains[0] -= (dl - d) * parameters_.release_link;
    gains[1] -= (dr - d) * parameters_.release_link;
  }
  for (std::size_t ch = 0; ch < 2; ++ch) {
    slots_[j].final[ch] = gains[ch];
    previous_[ch] = gains[ch];
  }
}

std::array<float, 2> TruePeakLimiter::process_frame(float left, float right) noexcept {
  const std::uint64_t k = counter_ / kBlock;
  const std::uint64_t c = counter_ % kBlock;
  // Opens the next block's slot before its first requirement arrives. Adding 7, 5 or 6 modulo 8
  // below means one, three or two blocks back.
  if (c == 0) slots_[(k + 1) % 8] = {{1.0f, 1.0f}, {1.0f, 1.0f}};

  if (std::fabs(trim_target_ - trim_current_) < 1e-7f) {
    trim_current_ = trim_target_;
  } else {
    trim_current_ += (trim_target_ - trim_current_) * trim_coefficient_;
  }
  const auto x = limiter_trim(left, right, trim_current_);

  const float t = static_cast<float>(c) / 128.0f;
  // Contour 0 is a straight ramp and 1 a quintic curve with flat ends. At t = 0.25 these give 0.25
  // and about 0.104; a contour of 0.65 gives about 0.155. The weighted sample is stored with the
  // frame, so measuring and output use the same ramp even if the contour changes meanwhile.
  const float w = t + (t * t * t * (t * (6.0f * t - 15.0f) + 10.0f) - t) * parameters_.gain_contour;
  const Entry entry{{x[0], x[1]}, {x[0] * w, x[1] * w}};

  Entry& old = storage_->history[write_];
  history_nonzero_ -= (nonzero(old.x[0]) || nonzero(old.x[1])) ? 1 : 0;
  history_nonzero_ += (nonzero(entry.x[0]) || nonzero(entry.x[1])) ? 1 : 0;
  // The second copy lets measure read a full window as one contiguous run. The index must advance
  // first, so that the run starts at the oldest frame and includes this one.
  storage_->history[write_] = entry;
  storage_->history[write_ + kHistory] = entry;
  write_ = (write_ + 1) % kHistory;

  const Peaks peaks = measure(c);
  const float ceiling = ceiling_gain_;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    const float r = peaks.peak[ch] > ceiling ? ceiling / peaks.peak[ch] : 1.0f;
    if (peaks.older) slots_[(k + 7) % 8].required[ch] = base::fmin(slots_[(k + 7) % 8].required[ch], r);
    if (peaks.coherent) slots_[k % 8].required[ch] = base::fmin(slots_[k % 8].required[ch], r);
    if (peaks.newer) slots_[(k + 1) % 8].required[ch] = base::fmin(slots_[(k + 1) % 8].required[ch], r);
  }

  // Slot k - 1 collects requirements during blocks k - 2 to k, so it is complete only on the last
  // frame of block k. Block 0 has no predecessor to finalise.
  if (c == kBlock - 1 && k >= 1) finalise((k + 7) % 8);

  // Read before being overwritten, which makes the delay exactly kDelay frames.
  const Entry delayed = storage_->delay[delay_index_];
  delay_nonzero_ -= (nonzero(delayed.x[0]) || nonzero(delayed.x[1])) ? 1 : 0;
  delay_nonzero_ += (nonzero(entry.x[0]) || nonzero(entry.x[1])) ? 1 : 0;
  storage_->delay[delay_index_] = entry;
  delay_index_ = (delay_index_ + 1) % kDelay;

  std::array<float, 2> out = {0.0f, 0.0f};
  if (counter_ >= kDelay) {
    const Slot& a = slots_[(k + 5) % 8];
    const Slot& b = slots_[(k + 6) % 8];
    for (std::size_t ch = 0; ch < 2; ++ch) {
      // Equal gains use a single product, so unity gain returns the delayed sample exactly;
      // splitting and rejoining it could round.
      out[ch] = a.final[ch] == b.final[ch]
                    ? delayed.x[ch] * a.final[ch]
                    : (delayed.x[ch] - delayed.xw[ch]) * a.final[ch] + delayed.xw[ch] * b.final[ch];
    }
  }
  ++counter_;
  return out;
}

} // namespace fx
