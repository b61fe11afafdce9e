#include "fft/prepared/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FFT_HAVE_X86 1
#else
#define FFT_HAVE_X86 0
#endif

#include "base/cpu.hpp"
#include "base/invariant.hpp"

namespace fft {
namespace {

std::uint32_t reverse_bits32(std::uint32_t x) noexcept {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}

std::uint32_t checked_bits(std::uint64_t n) {
  if (n < 2 || !std::has_single_bit(n)) base::invariant_failure("FFT size must be a power of two >= 2");
  const auto bits = static_cast<std::uint32_t>(std::countr_zero(n));
  if (bits > 32) base::invariant_failure("FFT size must fit the bit-reversal table");
  return bits;
}

std::uint64_t swap_pair_count(std::uint32_t bits) noexcept {
  return ((std::uint64_t{1} << bits) - (std::uint64_t{1} << ((bits + 1) / 2))) / 2;
}

[[noreturn]] void length_mismatch(const char* which, std::size_t length, std::uint64_t n) noexcept {
  char message[160];
  std::snprintf(message, sizeof message, "FFT %s array length must equal the plan size (left: %zu, right: %llu)",
                which, length, static_cast<unsigned long long>(n));
  base::invariant_failure_abort(message);
}

// Butterflies j in [first, last) of the stage of half-span g. Each is
// t = w̄·x[bottom]; x[bottom] = x[top] - t; x[top] = x[top] + t, with w the
// twiddle entry n - 2g + u.
void butterflies_portable(float* re, float* im, const float* cosine, const float* sine, std::uint64_t n,
                          std::uint64_t g, std::uint64_t first, std::uint64_t last) noexcept {
  const std::uint64_t base_entry = n - 2 * g;
  for (std::uint64_t j = first; j < last; ++j) {
    const std::uint64_t u = j & (g - 1);
    const std::uint64_t top = 2 * j - u;
    const std::uint64_t bottom = top + g;
    const float c = cosine[base_entry + u];
    const float s = sine[base_entry + u];
    const float t_re = c * re[bottom] + s * im[bottom];
    const float t_im = c * im[bottom] - s * re[bottom];
    re[bottom] = re[top] - t_re;
    im[bottom] = im[top] - t_im;
    re[top] = re[top] + t_re;
    im[top] = im[top] + t_im;
  }
}

#if FFT_HAVE_X86
// The same multiplies and adds, eight butterflies at a time where their
// positions are consecutive (half-spans of 8 and more); no fused operations.
__attribute__((target("avx2"))) void butterflies_avx2(float* re, float* im, const float* cosine,
                                                      const float* sine, std::uint64_t n, std::uint64_t g,
                                                      std::uint64_t first, std::uint64_t last) noexcept {
  if (g < 8) {
    butterflies_portable(re, im, cosine, sine, n, g, first, last);
    return;
  }
  const std::uint64_t base_entry = n - 2 * g;
  std::uint64_t j = first;
  while (j < last) {
    const std::uint64_t u = j & (g - 1);
    const std::uint64_t run_end = std::min(last, j - u + g);  // end of this group of g butterflies
    std::uint64_t top = 2 * j - u;
    std::uint64_t entry = base_entry + u;
    for (; j + 8 <= run_end; j += 8, top += 8, entry += 8) {
      const __m256 c = _mm256_loadu_ps(cosine + entry);
      const __m256 s = _mm256_loadu_ps(sine + entry);
      const __m256 b_re = _mm256_loadu_ps(re + top + g);
      const __m256 b_im = _mm256_loadu_ps(im + top + g);
      const __m256 a_re = _mm256_loadu_ps(re + top);
      const __m256 a_im = _mm256_loadu_ps(im + top);
      const __m256 t_re = _mm256_add_ps(_mm256_mul_ps(c, b_re), _mm256_mul_ps(s, b_im));
      const __m256 t_im = _mm256_sub_ps(_mm256_mul_ps(c, b_im), _mm256_mul_ps(s, b_re));
      _mm256_storeu_ps(re + top + g, _mm256_sub_ps(a_re, t_re));
      _mm256_storeu_ps(im + top + g, _mm256_sub_ps(a_im, t_im));
      _mm256_storeu_ps(re + top, _mm256_add_ps(a_re, t_re));
      _mm256_storeu_ps(im + top, _mm256_add_ps(a_im, t_im));
    }
    if (j < run_end) {
      butterflies_portable(re, im, cosine, sine, n, g, j, run_end);
      j = run_end;
    }
  }
}
#endif

} // namespace

void fill_bit_reversal_table(std::uint32_t bits, std::vector<SwapPair>& pairs) {
  const std::uint64_t n = std::uint64_t{1} << bits;
  const std::uint32_t shift = 32 - bits;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    // A shift by 32 is undefined; only bits == 0 (n == 1) would need it.
    const std::uint32_t r = shift >= 32 ? 0 : reverse_bits32(index) >> shift;
    if (index < r) pairs.push_back({index, r});
  }
}

FftTableLengths PreparedFft::validate(std::uint64_t n) {
  const std::uint32_t bits = checked_bits(n);
  return {n - 1, n - 1, swap_pair_count(bits)};
}

PreparedFft PreparedFft::create(std::uint64_t n) {
  const FftTableLengths lengths = validate(n);
  const std::uint32_t bits = checked_bits(n);
  PreparedFft plan;
  plan.n_ = n;
  plan.cosine_.reserve(lengths.cosine);
  plan.sine_.reserve(lengths.sine);
  const std::uint64_t half = n / 2;
  const auto size = static_cast<float>(n);
  for (std::uint64_t i = 0; i < half; ++i) {
    const float theta = static_cast<float>(i) * 6.2831855f / size;
    plan.cosine_.push_back(std::cos(theta));
    plan.sine_.push_back(std::sin(theta));
  }
  for (std::uint64_t stride = 2; stride < n; stride *= 2) {
    for (std::uint64_t i = 0; i < half; i += stride) {
      plan.cosine_.push_back(plan.cosine_[i]);
      plan.sine_.push_back(plan.sine_[i]);
    }
  }
  if (lengths.swap_pairs > 0) {
    plan.swaps_.reserve(lengths.swap_pairs);
    fill_bit_reversal_table(bits, plan.swaps_);
  }
  return plan;
}

std::uint64_t PreparedFft::total_steps() const noexcept {
  return swaps_.size() + (n_ / 2) * static_cast<std::uint64_t>(std::countr_zero(n_));
}

bool PreparedFft::process(std::span<float> re, std::span<float> im, FftCursor& cursor,
                          std::uint64_t budget) const noexcept {
  if (re.size() != n_) length_mismatch("real", re.size(), n_);
  if (im.size() != n_) length_mismatch("imaginary", im.size(), n_);

  // Swap phase.
  const std::uint64_t pairs = swaps_.size();
  const std::uint64_t position = cursor.position;
  std::uint64_t reach = 0;
  if (__builtin_add_overflow(position, budget, &reach)) reach = UINT64_MAX;
  const std::uint64_t end = std::min(reach, pairs);
  for (std::uint64_t p = position; p < end; ++p) {
    const SwapPair pair = swaps_[p];
    std::swap(re[pair.i], re[pair.j]);
    std::swap(im[pair.i], im[pair.j]);
  }
  cursor.position = end;
  std::uint64_t g = cursor.half_span == 0 ? 1 : cursor.half_span;
  if (reach <= pairs || g >= n_) return g == n_;
  std::uint64_t remaining = reach - std::max(position, pairs);

  // Butterfly phase.
  const std::uint64_t per_stage = n_ / 2;
  std::uint64_t j = cursor.butterfly;
  if (!std::has_single_bit(g) || j >= per_stage) {
    base::invariant_failure_abort("FFT cursor does not belong to this plan");
  }
#if FFT_HAVE_X86
  const bool use_avx2 = base::cpu_features().avx2;
#endif
  while (remaining > 0 && g < n_) {
    const std::uint64_t stop = j + std::min(remaining, per_stage - j);
#if FFT_HAVE_X86
    if (use_avx2) {
      butterflies_avx2(re.data(), im.data(), cosine_.data(), sine_.data(), n_, g, j, stop);
    } else
#endif
    {
      butterflies_portable(re.data(), im.data(), cosine_.data(), sine_.data(), n_, g, j, stop);
    }
    remaining -= stop - j;
    j = stop;
    if (j == per_stage) {
      g *= 2;
      j = 0;
    }
  }
  cursor.half_span = g;
  cursor.butterfly = j;
  return g == n_;
}

} // namespace fft
