/*
 * Turns a read position into a kernel row and the samples under it. A huge position is reduced
 * first, address splits the result into a start index, table row and blend fractions, and the
 * samples are then used in place or copied into a buffer. Outside the signal the copy either holds
 * the edge sample or wraps round the loop. len_a governs the clamping and wrapping, while channel
 * b is merely checked to be long enough. window_addressing runs the whole sequence for a single
 * read.
 */
#include "dsp/sample_sinc/window.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace dsp::sample_sinc {
namespace {

// Below 2^53 a double converts to an integer and back without loss.
constexpr double kTwo53 = 9007199254740992.0;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

[[noreturn]] void slice_range_failure(std::uint64_t from, std::uint64_t to, std::uint64_t len) noexcept {
  // The fixed text takes 42 characters and three 64-bit numbers at most 20 digits each, 102 in
  // all, so the message fits.
  char message[128];
  std::snprintf(message, sizeof message, "range %llu..%llu out of range for slice of length %llu",
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
                static_cast<unsigned long long>(len));
  base::invariant_failure_abort(message);
}

// Copies [from, from + n) of both channels into the buffer at `at`.
void copy_both(WindowBuffer& out, int at, const SincReadRequest& r, std::uint64_t from, std::uint64_t n) noexcept {
  // Both lengths are checked before either copy, so a channel b shorter than a ends in an abort
  // and not in a read past its end.
  if (from + n > r.len_a) slice_range_failure(from, from + n, r.len_a);
  if (from + n > r.len_b) slice_range_failure(from, from + n, r.len_b);
  std::memcpy(out.data() + at, r.a + from, n * sizeof(float));
  std::memcpy(out.data() + kTaps + at, r.b + from, n * sizeof(float));
}

void put_both(WindowBuffer& out, int at, const SincReadRequest& r, std::uint64_t index) noexcept {
  if (index >= r.len_a) slice_range_failure(index, index + 1, r.len_a);
  if (index >= r.len_b) slice_range_failure(index, index + 1, r.len_b);
  out[at] = r.a[index];
  out[kTaps + at] = r.b[index];
}

}  // namespace

double reduce_request(double p, std::uint64_t len_a, bool looping) noexcept {
  // NaN and infinities pass through here and are dealt with by address.
  if (!std::isfinite(p) || std::fabs(p) < kTwo63) return p;
  const double len = static_cast<double>(len_a);
  if (looping) {
    // fmod keeps the sign of p, so a negative remainder is moved up by one loop. For p = −2^63 and
    // a length of 3 the remainder is −2, which becomes 1. A zero length gives NaN, and fill_window
    // later stops on the empty loop.
    double q = std::fmod(p, len);
    if (q < 0.0) q += len;
    return q;
  }
  // Any position this far out hears nothing but the held edge sample, so a nearby one on the same
  // side gives the same window.
  return p < 0.0 ? -64.0 : len + 64.0;
}

// Example: p = 100.25 with ratio 1.5 gives i = 100, phase 128 and r = 16, so l = 128, m = 16, both
// fractions are 0 and the window starts at 69. Tap 31 then lies on sample 100.
Addressed address(const SincTable& table, double p, double ratio) noexcept {
  std::int64_t i;
  double f;
  // For positive values in this range the cast truncates to the floor, which saves the call and
  // the range tests below.
  if (p > 0.0 && p < kTwo53) {
    i = static_cast<std::int64_t>(p);
    f = static_cast<double>(i);
  } else {
    f = std::floor(p);
    // NaN gets a valid index and row, yet still shows in the output because phase_fraction stays
    // NaN. The range tests that follow come before the cast, since converting an out-of-range
    // double to an integer is undefined.
    if (f != f) {
      i = 0;
    } else if (f >= 9.223372036854775e18) {
      i = kMax;
    } else if (f < -kTwo63) {
      i = kMin;
    } else {
      i = static_cast<std::int64_t>(f);
    }
  }
  const double phase = (p - f) * 512.0;
  // l stops at 511 so that row l + 1 exists. For p = −1e-20 the floor is −1 and p − f rounds to 1,
  // so phase is 512, l is 511 and the fraction is 1, which lands wholly on the next row.
  const int l = phase >= 511.0 ? 511 : (phase > 0.0 ? static_cast<int>(phase) : 0);
  // Ratios below 1 use the full bandwidth and those above 2 are treated as 2. A ratio of 2 gives r
  // = 32, hence m = 31 with a fraction of 1.
  const double r = base::fclamp(base::fmax(ratio, 1.0) - 1.0, 0.0, 1.0) * 32.0;
  const int m = r >= 31.0 ? 31 : (r > 0.0 ? static_cast<int>(r) : 0);
  Addressed out;
  out.row.row = table.base + (static_cast<std::ptrdiff_t>(m) * kPhaseRows + l) * kTaps;
  out.row.phase_fraction = phase - l;
  out.row.ratio_fraction = r - m;
  // Saturates instead of wrapping below the smallest index.
  out.start = i < kMin + 31 ? kMin : i - 31;
  return out;
}

// len must not be 0, or len - 1 would wrap to the largest index. fill_clamped rules that out
// before calling.
std::uint64_t clamp_index(std::int64_t index, std::uint64_t len) noexcept {
  if (index < 0) return 0;
  const auto u = static_cast<std::uint64_t>(index);
  return u >= len ? len - 1 : u;
}

void fill_clamped(WindowBuffer& out, const SincReadRequest& r, std::int64_t start) noexcept {
  if (r.len_a == 0) slice_range_failure(0, 1, 0);
  // Close to the largest index start + j would overflow, which is undefined for signed integers,
  // so this path tests before adding.
  if (start > kMax - (kTaps - 1)) {
    for (int j = 0; j < kTaps; ++j) {
      const std::int64_t index = start > kMax - j ? kMax : start + j;
      put_both(out, j, r, clamp_index(index, r.len_a));
    }
    return;
  }
  // j counts the taps filled so far through three stretches. With 10 samples and start −31, the
  // first sample is written 31 times, then the 10 samples are copied, and the last one fills the
  // rest.
  int j = 0;
  // Before the start: copies of the first sample.
  while (j < kTaps && start + j < 0) put_both(out, j++, r, 0);
  if (j < kTaps) {
    const auto first = static_cast<std::uint64_t>(start + j);
    if (first < r.len_a) {
      const std::uint64_t n = std::min<std::uint64_t>(r.len_a - first, static_cast<std::uint64_t>(kTaps - j));
      copy_both(out, j, r, first, n);
      j += static_cast<int>(n);
    }
  }
  // After the end: copies of the last sample.
  while (j < kTaps) put_both(out, j++, r, r.len_a - 1);
}

void fill_window(WindowBuffer& out, const SincReadRequest& r, std::int64_t start, bool looping) noexcept {
  if (!looping) {
    fill_clamped(out, r, start);
    return;
  }
  const std::uint64_t len = r.len_a;
  if (len == 0) slice_range_failure(0, kTaps, 0);
  // Euclidean start mod len.
  const std::uint64_t k = start >= 0 ? static_cast<std::uint64_t>(start) % len
                                     : len - 1 - static_cast<std::uint64_t>(-(start + 1)) % len;
  // For start −31 and len 10, k is 9 − 30 % 10 = 9, so this first piece is one sample long. Adding
  // 1 before negating start keeps the smallest 64-bit value from overflowing.
  std::uint64_t n = std::min<std::uint64_t>(len - k, kTaps);
  copy_both(out, 0, r, k, n);
  int copied = static_cast<int>(n);
  // A loop shorter than the window is repeated from its beginning until all taps are filled.
  while (copied < kTaps) {
    n = std::min<std::uint64_t>(static_cast<std::uint64_t>(kTaps - copied), len);
    copy_both(out, copied, r, 0, n);
    copied += static_cast<int>(n);
  }
}

// Succeeds when the window lies wholly inside channel a, where looping makes no difference. out
// then points into the caller's samples; on false it is left untouched.
bool direct_window(const SincReadRequest& r, std::int64_t start, SincWindowPair& out) noexcept {
  if (start < 0 || static_cast<std::uint64_t>(start) + kTaps > r.len_a) return false;
  const auto s = static_cast<std::uint64_t>(start);
  if (r.len_b < s + kTaps) slice_range_failure(s, s + kTaps, r.len_b);
  out = {r.a + s, r.b + s};
  return true;
}

SincPair window_addressing(const SincReader& reader, std::span<const float> a, std::span<const float> b,
                           double position, double ratio, bool looping) noexcept {
  const SincReadRequest request{a.data(), a.size(), b.data(), b.size(), position, ratio};
  const double p = reduce_request(position, request.len_a, looping);
  const Addressed at = address(*reader.table, p, ratio);
  SincWindowPair window;
  if (direct_window(request, at.start, window)) return reader.read1(at.row, window.a, window.b);
  // The buffer has to stay in scope until read1 returns, because the kernel reads straight from
  // it.
  WindowBuffer buffer;
  fill_window(buffer, request, at.start, looping);
  return reader.read1(at.row, buffer.data(), buffer.data() + kTaps);
}

}  // namespace dsp::sample_sinc
