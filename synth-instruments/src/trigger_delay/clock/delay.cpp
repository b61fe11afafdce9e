#include "synth/trigger_delay/clock/delay.hpp"

#include <bit>
#include <cmath>

#include "base/sanitize.hpp"

namespace synth {

namespace {

using u128 = unsigned __int128;
constexpr int kFractionBits = 160;

// |x| = mantissa x 2^exponent for a finite binary32 value.
struct Decoded {
  std::uint32_t mantissa = 0;
  int exponent = 0;
};

Decoded decode(float x) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x) & 0x7fffffffu;
  const std::uint32_t biased = bits >> 23;
  const std::uint32_t fraction = bits & 0x7fffffu;
  if (biased == 0) return {fraction, -149};
  return {fraction | 0x800000u, static_cast<int>(biased) - 150};
}

bool less(const WideFixed& a, const WideFixed& b) noexcept { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

WideFixed add(const WideFixed& a, const WideFixed& b) noexcept {
  WideFixed r;
  r.lo = a.lo + b.lo;
  r.hi = a.hi + b.hi + (r.lo < a.lo ? 1 : 0);
  return r;
}

// a - b for a >= b.
WideFixed subtract(const WideFixed& a, const WideFixed& b) noexcept {
  WideFixed r;
  r.lo = a.lo - b.lo;
  r.hi = a.hi - b.hi - (a.lo < b.lo ? 1 : 0);
  return r;
}

float held_ms(float value) noexcept { return base::fsanitize(value, 0.0f, -60000.0f, 60000.0f); }

}  // namespace

WideFixed trigger_clock::product(float rate, float value) noexcept {
  const Decoded r = decode(rate);
  const Decoded v = decode(value);
  const std::uint64_t m = static_cast<std::uint64_t>(r.mantissa) * v.mantissa;  // < 2^48
  // The rate is at least 8000 (exponent >= -11) and a value's exponent is
  // at least -149, so the shift is never negative; the rate is below 2^21
  // and a held value below 2^16, so the product stays far below 2^96.
  const int shift = r.exponent + v.exponent + kFractionBits;
  WideFixed out;
  if (m == 0 || shift < 0 || shift >= 256 - 48) return out;
  const u128 wide = m;
  if (shift >= 128) {
    out.hi = wide << (shift - 128);
  } else {
    out.lo = wide << shift;
    out.hi = shift == 0 ? 0 : wide >> (128 - shift);
  }
  return out;
}

DelayClock trigger_clock::make_clock(float rate) noexcept {
  DelayClock clock;
  clock.rate = base::fsanitize(rate, 48000.0f, 8000.0f, 1536000.0f);
  clock.limit = product(clock.rate, 60000.0f);
  return clock;
}

std::uint64_t trigger_clock::delay_samples(const DelayClock& clock, float ms, float offset_ms) noexcept {
  const float a = held_ms(ms);
  const float b = held_ms(offset_ms);
  const WideFixed pa = product(clock.rate, a);
  const WideFixed pb = product(clock.rate, b);
  const bool a_negative = a < 0.0f;
  const bool b_negative = b < 0.0f;
  WideFixed total;
  if (a_negative == b_negative) {
    if (a_negative) return 0;
    total = add(pa, pb);
  } else {
    const WideFixed& positive = a_negative ? pb : pa;
    const WideFixed& negative = a_negative ? pa : pb;
    if (!less(negative, positive)) return 0;
    total = subtract(positive, negative);
  }
  if (less(clock.limit, total)) total = clock.limit;
  // The whole part is hi >> 32; the fraction is hi's low 32 bits and lo.
  const int shift = kFractionBits - 128;  // 32
  const u128 integer = total.hi >> shift;  // the limit keeps this below 2^38
  const bool fraction = (total.hi & ((static_cast<u128>(1) << shift) - 1)) != 0 || total.lo != 0;
  const std::uint64_t n = static_cast<std::uint64_t>(integer);
  return n / 1000 + ((n % 1000 != 0 || fraction) ? 1 : 0);
}

}  // namespace synth
