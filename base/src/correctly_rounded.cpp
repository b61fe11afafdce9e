// Each function first evaluates mostly in binary64 with a bound on its error
// (the first pass, at the end) and rounds when that bound decides the
// rounding; otherwise it reduces its argument exactly or in double-double,
// evaluates in double-double, and rounds once. The tables and constants were
// computed with a multiple-precision library and are exact to the digits
// given.
#include "base/correctly_rounded.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace base::cr {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Adding and subtracting 1.5 · 2^52 rounds a value below 2^51 in magnitude
// to the nearest integer (ties to even).
constexpr double kRoundShift = 0x1.8p52;

// An unevaluated sum hi + lo, normalised so that |lo| is at most half an
// ulp of hi.
struct Dd {
  double hi;
  double lo;
};

// The small steps are always inlined: every evaluation is a chain of them,
// and a call costs about as much as the step itself.
[[gnu::always_inline]] inline Dd two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// For |a| ≥ |b| or a = 0.
[[gnu::always_inline]] inline Dd fast_two_sum(double a, double b) noexcept {
  const double s = a + b;
  return {s, b - (s - a)};
}

// The exact product (Dekker's splitting; no fused multiply-add), for
// factors below 2^995 in magnitude.
[[gnu::always_inline]] inline Dd two_prod(double a, double b) noexcept {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  const double p = a * b;
  const double ta = kSplit * a;
  const double ah = ta - (ta - a);
  const double al = a - ah;
  const double tb = kSplit * b;
  const double bh = tb - (tb - b);
  const double bl = b - bh;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

[[gnu::always_inline]] inline Dd add(Dd a, Dd b) noexcept {
  Dd s = two_sum(a.hi, b.hi);
  const Dd t = two_sum(a.lo, b.lo);
  s.lo += t.hi;
  s = fast_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return fast_two_sum(s.hi, s.lo);
}

[[gnu::always_inline]] inline Dd add(Dd a, double b) noexcept {
  Dd s = two_sum(a.hi, b);
  s.lo += a.lo;
  return fast_two_sum(s.hi, s.lo);
}

[[gnu::always_inline]] inline Dd neg(Dd a) noexcept { return {-a.hi, -a.lo}; }

[[gnu::always_inline]] inline Dd mul(Dd a, Dd b) noexcept {
  Dd p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return fast_two_sum(p.hi, p.lo);
}

[[gnu::always_inline]] inline Dd mul(Dd a, double b) noexcept {
  Dd p = two_prod(a.hi, b);
  p.lo += a.lo * b;
  return fast_two_sum(p.hi, p.lo);
}

// One correction of the binary64 quotient: within about 2^-104 of a / b.
[[gnu::always_inline]] inline Dd div(Dd a, Dd b) noexcept {
  const double q = a.hi / b.hi;
  const Dd p = two_prod(q, b.hi);
  const double r = (((a.hi - p.hi) - p.lo) + a.lo - q * b.lo) / b.hi;  // a.hi − p.hi is exact
  return fast_two_sum(q, r);
}

// 2^m for −1022 ≤ m ≤ 1023.
[[gnu::always_inline]] inline double power_of_two(std::int64_t m) noexcept {
  return std::bit_cast<double>(static_cast<std::uint64_t>(m + 1023) << 52);
}

// v · 2^m for m ≥ −1022, overflowing to infinity as the rounding would.
[[gnu::always_inline]] inline double scale(double v, std::int64_t m) noexcept {
  if (m > 1023) return v * power_of_two(1023) * power_of_two(m - 1023);
  return v * power_of_two(m);
}

// A value known as hi + lo within ±err.
struct Approx {
  double hi;
  double lo;
  double err;
};

// hi + lo rounded to nearest; `decided` is false when the interval of
// width ±err around it holds a rounding boundary (then the nearest of the
// approximation itself is returned).
[[gnu::always_inline]] inline double rounded(const Approx& a, bool& decided) noexcept {
  const double below = a.hi + (a.lo - a.err);
  const double above = a.hi + (a.lo + a.err);
  decided = below == above;
  return decided ? below : a.hi + a.lo;
}

// lead + rest.hi + rest.lo within ±err, for a small rest: the sum is kept
// exactly in three parts, so a value next to a rounding boundary by less
// than double-double can hold (1 + x + x²/2 for x near 2^-53, x + x²/2 for
// x near 2^-52) still rounds the right way.
double rounded_sum(double lead, Dd rest, double err, bool& decided) noexcept {
  const Dd h = two_sum(lead, rest.hi);
  const Dd s = two_sum(h.lo, rest.lo);  // the exact value is h.hi + s.hi + s.lo
  const double up = (std::nextafter(h.hi, kInf) - h.hi) * 0.5;
  const double down = (h.hi - std::nextafter(h.hi, -kInf)) * 0.5;
  // The remainder's distance past each boundary, within a hair.
  const Dd over = add(two_sum(s.hi, -up), s.lo);
  const Dd under = add(two_sum(s.hi, down), s.lo);
  const double margin = err + 0x1p-100 * (std::fabs(over.hi) + std::fabs(under.hi));
  decided = true;
  if (over.hi + (over.lo - margin) > 0.0) return std::nextafter(h.hi, kInf);
  if (under.hi + (under.lo + margin) < 0.0) return std::nextafter(h.hi, -kInf);
  if (over.hi + (over.lo + margin) < 0.0 && under.hi + (under.lo - margin) > 0.0) return h.hi;
  decided = false;
  return h.hi + (s.hi + s.lo);
}

// (hi + lo) · 2^m for m ≤ −1022, where the result is subnormal or the
// smallest normals: rounded once to a multiple of 2^-1074.
double rounded_tiny(const Approx& a, std::int64_t m, bool& decided) noexcept {
  // m ≥ −1077 for every argument that reaches here.
  const double s = power_of_two(m + 1074);
  const double u = a.hi * s;  // below 2^53; both products are exact
  const double v = a.lo * s;
  const double e = a.err * s + 0x1p-52;
  const double n0 = u >= 0x1p52 ? u : (u + 0x1p52) - 0x1p52;
  const double g = (u - n0) + v;
  double n = n0;
  decided = true;
  if (g + e < 0.5 && g - e > -0.5) {
  } else if (g - e > 0.5 && g + e < 1.5) {
    n = n0 + 1.0;
  } else if (g + e < -0.5 && g - e > -1.5) {
    n = n0 - 1.0;
  } else {
    decided = false;
    n = g >= 0.5 ? n0 + 1.0 : g <= -0.5 ? n0 - 1.0 : n0;
  }
  return n * 0x1p-1074;
}

// --- e^x ---------------------------------------------------------------

// ln 2 / 64 in two 36-bit parts (so k · part is exact for |k| < 2^17) and
// a tail; 64 / ln 2 only picks k.
constexpr double kInvStep = 0x1.71547652b82fep+6;
constexpr double kStep1 = 0x1.62e42fefap-7;
constexpr double kStep2 = 0x1.cf79abc9ep-46;
constexpr double kStep3 = 0x1.d9cc01f97b57ap-85;

// 2^(j/128) for j = 0 … 127.
constexpr Dd kExp2[128] = {
    {0x1p+0, 0x0p+0},
    {0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54},
    {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56},
    {0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0706b29ddf6dep+0, -0x1.c91dfe2b13c27p-55},
    {0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57},
    {0x1.09e3ecac6f383p+0, 0x1.1487818316136p-54},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.0cc922b7247f7p+0, 0x1.01edc16e24f71p-54},
    {0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59},
    {0x1.0fb66affed31bp+0, -0x1.b9bedc44ebd7bp-57},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.12abdc06c31ccp+0, -0x1.1b514b36ca5c7p-58},
    {0x1.1429aaea92dep+0, -0x1.32fbf9af1369ep-54},
    {0x1.15a98c8a58e51p+0, 0x1.2406ab9eeab0ap-55},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.18af9388c8deap+0, -0x1.11023d1970f6cp-54},
    {0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55},
    {0x1.1bbe084045cd4p+0, -0x1.95386352ef607p-54},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.1ed5022fcd91dp+0, -0x1.1df98027bb78cp-54},
    {0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55},
    {0x1.21f49917ddc96p+0, 0x1.2a97e9494a5eep-55},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.251ce4fb2a63fp+0, 0x1.ac155bef4f4a4p-55},
    {0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55},
    {0x1.284dfe1f56381p+0, -0x1.a4c3a8c3f0d7ep-54},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.2b87fd0dad99p+0, -0x1.10adcd6381aa4p-59},
    {0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54},
    {0x1.2ecafa93e2f56p+0, 0x1.1ca0f45d52383p-56},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.32170fc4cd831p+0, 0x1.a9ce78e18047cp-55},
    {0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54},
    {0x1.356c55f929ff1p+0, -0x1.b5cee5c4e4628p-55},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.38cae6d05d866p+0, -0x1.e958d3c9904bdp-54},
    {0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56},
    {0x1.3c32dc313a8e5p+0, -0x1.efff8375d29c3p-54},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.3fa4504ac801cp+0, -0x1.7d023f956f9f3p-54},
    {0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58},
    {0x1.431f5d950a897p+0, -0x1.1c7dde35f7999p-55},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80dp-59},
    {0x1.46a41ed1d0057p+0, 0x1.c944bd1648a76p-54},
    {0x1.486a2b5c13cdp+0, 0x1.3c1a3b69062fp-56},
    {0x1.4a32af0d7d3dep+0, 0x1.9cb62f3d1be56p-54},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.4dcb299fddd0dp+0, 0x1.8ecdbbc6a7833p-54},
    {0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54},
    {0x1.516daa2cf6642p+0, -0x1.f768569bd93efp-55},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.551a4ca5d920fp+0, -0x1.d689cefede59bp-55},
    {0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54},
    {0x1.58d12d497c7fdp+0, 0x1.295e15b9a1de8p-55},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.5c9268a5946b7p+0, 0x1.c4b1b816986a2p-60},
    {0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54},
    {0x1.605e1b976dc09p+0, -0x1.3e2429b56de47p-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6434634ccc32p+0, -0x1.c483c759d8933p-55},
    {0x1.6623882552225p+0, -0x1.bb60987591c34p-54},
    {0x1.68155d44ca973p+0, 0x1.038ae44f73e65p-57},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.6c012750bdabfp+0, -0x1.2895667ff0b0dp-56},
    {0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57},
    {0x1.6ff7df9519484p+0, -0x1.83c0f25860ef6p-55},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.73f9a48a58174p+0, -0x1.0a8d96c65d53cp-54},
    {0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54},
    {0x1.780694fde5d3fp+0, 0x1.866b80a02162dp-54},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.7c1ed0130c132p+0, 0x1.f124cd1164dd6p-54},
    {0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56},
    {0x1.80427543e1a12p+0, -0x1.27c86626d972bp-54},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.8471a4623c7adp+0, -0x1.8d684a341cdfbp-55},
    {0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54},
    {0x1.88ac7d98a6699p+0, 0x1.994c2f37cb53ap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.8cf3216b5448cp+0, -0x1.0d55e32e9e3aap-56},
    {0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55},
    {0x1.9145b0b91ffc6p+0, -0x1.dd6792e582524p-54},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.95a44cbc8520fp+0, -0x1.64b7c96a5f039p-56},
    {0x1.97d829fde4e5p+0, -0x1.d185b7c1b85d1p-54},
    {0x1.9a0f170ca07bap+0, -0x1.173bd91cee632p-54},
    {0x1.9c49182a3f09p+0, 0x1.c7c46b071f2bep-56},
    {0x1.9e86319e32323p+0, 0x1.824ca78e64c6ep-56},
    {0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54},
    {0x1.a309bec4a2d33p+0, 0x1.6305c7ddc36abp-54},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.a799e1330b358p+0, 0x1.bcb7ecac563c7p-54},
    {0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54},
    {0x1.ac36bbfd3f37ap+0, -0x1.f9234cae76cdp-55},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b0e07298db666p+0, -0x1.bdef54c80e425p-54},
    {0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57},
    {0x1.b59728de5593ap+0, -0x1.c71dfbbba6de3p-54},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.ba5b030a1064ap+0, -0x1.efcd30e54292ep-54},
    {0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55},
    {0x1.bf2c25bd71e09p+0, -0x1.efdca3f6b9c73p-54},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.c40ab5fffd07ap+0, 0x1.b4537e083c60ap-54},
    {0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54},
    {0x1.c8f6d9406e7b5p+0, 0x1.1acbc48805c44p-56},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.cdf0b555dc3fap+0, -0x1.dd83b53829d72p-55},
    {0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54},
    {0x1.d2f87080d89f2p+0, -0x1.d487b719d8578p-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.d80e316c98398p+0, -0x1.11ec18beddfe8p-54},
    {0x1.da9e603db3285p+0, 0x1.c2300696db532p-54},
    {0x1.dd321f301b46p+0, 0x1.2da5778f018c3p-54},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.e264614f5a129p+0, -0x1.7b627817a1496p-54},
    {0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55},
    {0x1.e7a51fbc74c83p+0, 0x1.2d522ca0c8de2p-54},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.ecf482d8e67f1p+0, -0x1.c93f3b411ad8cp-54},
    {0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6bp-54},
    {0x1.f252b376bba97p+0, 0x1.3a1a5bf0d8e43p-54},
    {0x1.f50765b6e454p+0, 0x1.9d3e12dd8a18bp-54},
    {0x1.f7bfdad9cbe14p+0, -0x1.dbb12d006350ap-54},
    {0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55},
    {0x1.fd3c22b8f71f1p+0, 0x1.2eb74966579e7p-57},
};

// x = (64 m + j/2) · ln 2 / 64 + r with |r| ≤ ln 2 / 128 (a hair more);
// j indexes kExp2 and is even.
struct Reduced {
  std::int64_t m;
  int j;
  Dd r;
  bool zero() const noexcept { return m == 0 && j == 0; }
};

// For |x.hi| below 750.
[[gnu::always_inline]] inline Reduced reduce(Dd x) noexcept {
  const double kd = (x.hi * kInvStep + kRoundShift) - kRoundShift;
  const double t = x.hi - kd * kStep1;  // exact, as is the next product
  Dd r = two_sum(t, -(kd * kStep2));
  r.lo += x.lo - kd * kStep3;
  r = two_sum(r.hi, r.lo);
  const auto k = static_cast<std::int64_t>(kd);
  const int j = static_cast<int>(k & 63);
  return {(k - j) / 64, 2 * j, r};
}

// 1/k!.
constexpr double kF3 = 0x1.5555555555555p-3;
constexpr double kF4 = 0x1.5555555555555p-5;
constexpr double kF5 = 0x1.1111111111111p-7;
constexpr double kF6 = 0x1.6c16c16c16c17p-10;
constexpr double kF7 = 0x1.a01a01a01a01ap-13;
constexpr double kF8 = 0x1.a01a01a01a01ap-16;
constexpr double kF9 = 0x1.71de3a556c734p-19;
constexpr double kF10 = 0x1.27e4fb7789f5cp-22;
constexpr double kF11 = 0x1.ae64567f544e4p-26;
constexpr Dd kF3d{0x1.5555555555555p-3, 0x1.5555555555555p-57};
constexpr Dd kF4d{0x1.5555555555555p-5, 0x1.5555555555555p-59};
constexpr Dd kF5d{0x1.1111111111111p-7, 0x1.1111111111111p-63};
constexpr Dd kF6d{0x1.6c16c16c16c17p-10, -0x1.f49f49f49f49fp-65};

// e^r − 1 for |r| ≤ 0.0055: within 2^-66 of its value and 2^-74 absolute.
[[gnu::always_inline]] inline Dd expm1_small_fast(Dd r) noexcept {
  const double x = r.hi;
  const double q = x * x * x * (kF3 + x * (kF4 + x * (kF5 + x * (kF6 + x * (kF7 + x * kF8)))));
  const Dd h = two_prod(x, x);
  const Dd s = fast_two_sum(x, 0.5 * h.hi);
  return {s.hi, s.lo + (r.lo + (0.5 * h.lo + (x * r.lo + q)))};
}

// e^r − 1 − r for |r| ≤ 0.0055, within about 2^-102 of its value.
Dd expm1_small_rest(Dd r) noexcept {
  const double x = r.hi;
  const double tail = kF7 + x * (kF8 + x * (kF9 + x * (kF10 + x * kF11)));
  Dd s = add(mul(r, tail), kF6d);
  s = add(mul(s, r), kF5d);
  s = add(mul(s, r), kF4d);
  s = add(mul(s, r), kF3d);
  s = add(mul(s, r), 0.5);
  return mul(mul(s, r), r);
}

// e^r − 1 within about 2^-104 of its value.
Dd expm1_small_accurate(Dd r) noexcept { return add(r, expm1_small_rest(r)); }

// 2^(j/64) · e^r, before the scaling by 2^m.
[[gnu::always_inline]] inline Approx exp_core(const Reduced& x, bool accurate) noexcept {
  const Dd t = kExp2[x.j];
  if (accurate) {
    const Dd y = add(t, mul(t, expm1_small_accurate(x.r)));
    return {y.hi, y.lo, 0x1p-103 * y.hi};
  }
  const Dd p = expm1_small_fast(x.r);
  const Dd a = two_prod(t.hi, p.hi);
  const Dd z = fast_two_sum(t.hi, a.hi);
  return {z.hi, z.lo + (a.lo + (t.hi * p.lo + (t.lo + t.lo * p.hi))), 0x1p-70 * z.hi};
}

[[gnu::always_inline]] inline double exp_finish(const Approx& a, std::int64_t m, bool& decided) noexcept {
  if (m <= -1022) return rounded_tiny(a, m, decided);
  return scale(rounded(a, decided), m);
}

// e^x for x.hi within the range where the result is neither 0 nor infinite
// by its magnitude alone.
double exp_of(Dd x) noexcept {
  const Reduced r = reduce(x);
  bool decided = false;
  const double fast = exp_finish(exp_core(r, false), r.m, decided);
  if (decided) return fast;
  return exp_finish(exp_core(r, true), r.m, decided);
}

// e^x − 1 from the first evaluation z of 2^(j/64) · e^r, for x away from 0
// (j or m not 0).
[[gnu::always_inline]] inline Approx expm1_from(const Reduced& x, const Approx& z) noexcept {
  // z = T · (1 + p) = T.hi + (z − T.hi), the second part exactly; then
  // 2^m · z − 1 = (2^m · T.hi − 1) + 2^m · (z − T.hi), the first difference
  // exact too.
  const double t = kExp2[x.j].hi;
  const double head = scale(t, x.m);
  const Dd w = two_sum(z.hi - t, z.lo);
  const Dd y = add(add(two_sum(head, -1.0), scale(w.hi, x.m)), scale(w.lo, x.m));
  return {y.hi, y.lo, 0x1p-70 * head + 0x1p-103 * std::fabs(y.hi)};
}

// e^x − 1 for −38 ≤ x ≤ 709.8, |x| ≥ 2^-54.
Approx expm1_approx(const Reduced& x, bool accurate) noexcept {
  if (x.zero()) {
    const Dd p = accurate ? expm1_small_accurate(x.r) : expm1_small_fast(x.r);
    return {p.hi, p.lo, (accurate ? 0x1p-102 : 0x1p-66) * std::fabs(p.hi)};
  }
  // 2^m · T · (1 + p) − 1 = (2^m · T.hi − 1) + 2^m · (T.lo + T · p): the
  // first difference is exact, so only the table's and p's own errors
  // reach the result, however much of it cancels.
  const Dd t = kExp2[x.j];
  const double head = scale(t.hi, x.m);
  Dd rest;
  double err;
  if (accurate) {
    const Dd w = add(mul(t, expm1_small_accurate(x.r)), t.lo);
    rest = {scale(w.hi, x.m), scale(w.lo, x.m)};
    err = 0x1p-105 * head;
  } else {
    return expm1_from(x, exp_core(x, false));
  }
  const Dd y = add(add(two_sum(head, -1.0), rest.hi), rest.lo);
  return {y.hi, y.lo, err + 0x1p-103 * std::fabs(y.hi)};
}

// --- 10^x --------------------------------------------------------------

constexpr double kLn10Hi = 0x1.26bb1bbb55516p+1;
constexpr double kLn10Mid = -0x1.f48ad494ea3e9p-53;
constexpr double kLn10Lo = -0x1.9ebae3ae0260cp-107;

// --- tan x -------------------------------------------------------------

// π/2 as three 33-bit parts (k · part is exact for |k| < 2^20) and two
// full tails; and as a double-double.
constexpr double kHalfPi1 = 0x1.921fb544p+0;
constexpr double kHalfPi2 = 0x1.0b4611a6p-34;
constexpr double kHalfPi3 = 0x1.3198a2ep-69;
constexpr double kHalfPi4 = 0x1.b839a252049c1p-104;
constexpr double kHalfPi5 = 0x1.14cf98e804178p-160;
constexpr Dd kHalfPi{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kQuarterPi = 0x1.921fb54442d18p-1;

// The binary digits of 2/π after the point, 64 a word, most significant
// first.
constexpr std::uint64_t kTwoOverPiBits[24] = {
    0xa2f9836e4e441529ull, 0xfc2757d1f534ddc0ull, 0xdb6295993c439041ull,
    0xfe5163abdebbc561ull, 0xb7246e3a424dd2e0ull, 0x06492eea09d1921cull,
    0xfe1deb1cb129a73eull, 0xe88235f52ebb4484ull, 0xe99c7026b45f7e41ull,
    0x3991d639835339f4ull, 0x9c845f8bbdf9283bull, 0x1ff897ffde05980full,
    0xef2f118b5a0a6d1full, 0x6d367ecf27cb09b7ull, 0x4f463f669e5fea2dull,
    0x7527bac7ebe5f17bull, 0x3d0739f78a5292eaull, 0x6bfb5fb11f8d5d08ull,
    0x56033046fc7b6babull, 0xf0cfbc209af4361dull, 0xa9e391615ee61b08ull,
    0x6599855f14a06840ull, 0x8dffd8804d732731ull, 0x06061556ca73a8c9ull,
};

// x = k · π/2 + r, |r| ≤ π/4 (a hair more); only k mod 4 is kept.
struct Quadrant {
  std::int64_t k;
  Dd r;
};

// The 64 digits of 2/π from digit i on (digit 1 is the first after the
// point; digits before it are 0).
std::uint64_t two_over_pi_word(std::int64_t i) noexcept {
  if (i < 1) {
    const std::int64_t shift = 1 - i;
    return shift >= 64 ? 0 : two_over_pi_word(1) >> shift;
  }
  const auto w = static_cast<std::size_t>((i - 1) / 64);
  const int o = static_cast<int>((i - 1) % 64);
  const std::uint64_t high = kTwoOverPiBits[w] << o;
  return o == 0 ? high : high | (kTwoOverPiBits[w + 1] >> (64 - o));
}

// For 2^20 ≤ x < ∞: x · 2/π reduced modulo 4 in integer arithmetic on a
// 192-digit window of 2/π (the digits before it only add multiples of 4).
Quadrant reduce_large(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::int64_t e = static_cast<std::int64_t>(bits >> 52) - 1075;  // x = M · 2^e
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const std::int64_t first = e - 1;
  const std::uint64_t w2 = two_over_pi_word(first);
  const std::uint64_t w1 = two_over_pi_word(first + 64);
  const std::uint64_t w0 = two_over_pi_word(first + 128);
  // P = M · window; x · 2/π ≡ P / 2^190 (mod 4).
  using U128 = unsigned __int128;
  U128 t = U128{mantissa} * w0;
  const auto p0 = static_cast<std::uint64_t>(t);
  t = U128{mantissa} * w1 + (t >> 64);
  const auto p1 = static_cast<std::uint64_t>(t);
  t = U128{mantissa} * w2 + (t >> 64);
  const auto p2 = static_cast<std::uint64_t>(t);
  constexpr std::uint64_t kLow62 = (std::uint64_t{1} << 62) - 1;
  std::int64_t k = static_cast<std::int64_t>(p2 >> 62);
  std::uint64_t f2 = p2 & kLow62;
  std::uint64_t f1 = p1;
  std::uint64_t f0 = p0;
  bool negative = false;
  if (f2 >> 61) {
    // A fraction of one half or more: the next k, and 1 − fraction.
    ++k;
    negative = true;
    f0 = ~f0 + 1;
    f1 = ~f1 + (f0 == 0 ? 1 : 0);
    f2 = (~f2 + (f0 == 0 && f1 == 0 ? 1 : 0)) & kLow62;
  }
  // The fraction f2 · 2^-62 + f1 · 2^-126 + f0 · 2^-190, in 32-digit
  // pieces (each exact in binary64), summed from the largest.
  constexpr std::uint64_t kLow32 = 0xffffffffu;
  Dd f{static_cast<double>(f2 >> 32) * 0x1p-30, 0.0};
  f = add(f, static_cast<double>(f2 & kLow32) * 0x1p-62);
  f = add(f, static_cast<double>(f1 >> 32) * 0x1p-94);
  f = add(f, static_cast<double>(f1 & kLow32) * 0x1p-126);
  f = add(f, static_cast<double>(f0 >> 32) * 0x1p-158);
  f = add(f, static_cast<double>(f0 & kLow32) * 0x1p-190);
  const Dd r = mul(f, kHalfPi);
  return {k & 3, negative ? neg(r) : r};
}

// For π/4 < x.
Quadrant reduce_half_pi(double x) noexcept {
  if (x >= 0x1p20) return reduce_large(x);
  const double kd = (x * kTwoOverPi + kRoundShift) - kRoundShift;
  const double t = x - kd * kHalfPi1;  // exact, as are the next two products
  Dd r = two_sum(t, -kd * kHalfPi2);
  r = add(r, -kd * kHalfPi3);
  r = add(r, neg(two_prod(kd, kHalfPi4)));
  r = add(r, -kd * kHalfPi5);
  return {static_cast<std::int64_t>(kd), r};
}

// tan(j/64) for j = 0 … 52.
constexpr Dd kTanTable[53] = {
    {0x0p+0, 0x0p+0},
    {0x1.0005557778549p-6, -0x1.4792827ea2e3ep-60},
    {0x1.00155777aec08p-5, 0x1.5f48b25fa0262p-59},
    {0x1.80481036e4452p-5, 0x1.3d85e10c65fcep-60},
    {0x1.005577854df01p-4, -0x1.f35b10671bea1p-58},
    {0x1.40a71317603a9p-4, 0x1.e341cf23dfe5cp-58},
    {0x1.8121042019d39p-4, 0x1.e53de54163d36p-58},
    {0x1.c1cb884ae7ce3p-4, -0x1.91f3cfab70c67p-60},
    {0x1.01577af1511a5p-3, -0x1.fba60a478d2bp-59},
    {0x1.21e9e01751d9cp-3, -0x1.8f2e9b85cdb48p-60},
    {0x1.42a13df7bb968p-3, -0x1.981948de81acp-57},
    {0x1.6381f20021d08p-3, -0x1.9360ee39e7d86p-58},
    {0x1.84906f1132568p-3, 0x1.20efcd2f809c3p-60},
    {0x1.a5d13ffc776f5p-3, 0x1.b89182a3a38d7p-57},
    {0x1.c7490a1d1e12dp-3, 0x1.d2fc0e48d3694p-58},
    {0x1.e8fc900f0376bp-3, -0x1.b971a98dc7fbp-57},
    {0x1.05785a43c4c56p-2, -0x1.9c6bfe7769a3dp-58},
    {0x1.16953ea9fb257p-2, 0x1.06b03f377d8fp-59},
    {0x1.27d78b40b7704p-2, 0x1.f391de0df335dp-56},
    {0x1.3941ead97b329p-2, -0x1.736dee67c7385p-57},
    {0x1.4ad71ed51ce39p-2, -0x1.b8c42b22fff4bp-56},
    {0x1.5c9a01043014bp-2, -0x1.8a3aeeb99c243p-57},
    {0x1.6e8d85a6493e1p-2, -0x1.80e8ea578b238p-56},
    {0x1.80b4bd8b3bdd9p-2, 0x1.5a80279094351p-59},
    {0x1.9312d859bf8bp-2, -0x1.de9ddeb7d418p-57},
    {0x1.a5ab26ff403edp-2, -0x1.522f5c7d91fa7p-59},
    {0x1.b8811e4d009c3p-2, -0x1.2f8192327ea6bp-58},
    {0x1.cb9859c724099p-2, -0x1.923f8a8057bf7p-57},
    {0x1.def49eaab37a1p-2, 0x1.1e48c7a265428p-56},
    {0x1.f299df303cebbp-2, -0x1.925b4a577d0aap-58},
    {0x1.03461f08a685dp-1, -0x1.71d22a449a2eap-55},
    {0x1.0d68092bdb64ep-1, -0x1.9115b88532a0ap-55},
    {0x1.17b4f5bf3474ap-1, 0x1.0c5e59201e209p-55},
    {0x1.222f4af63cacdp-1, 0x1.5ffe451c2abd6p-56},
    {0x1.2cd98fea0ab88p-1, 0x1.bf004c33955cbp-57},
    {0x1.37b66f4018e8ep-1, -0x1.1899339e50c0ep-56},
    {0x1.42c8ba0e9537ap-1, -0x1.1817d3747956ap-56},
    {0x1.4e136b0504b5fp-1, -0x1.cfa9c233bbb31p-56},
    {0x1.5999a9e0f5129p-1, -0x1.ebf504ca1c5d4p-56},
    {0x1.655ecf3776ef1p-1, -0x1.a80657cbfeeb6p-55},
    {0x1.7166689d41efp-1, -0x1.f44ffce65ed2bp-55},
    {0x1.7db43d38b62cap-1, 0x1.489d3c731da14p-55},
    {0x1.8a4c52ca75a77p-1, 0x1.4d66e6bea4d61p-55},
    {0x1.9732f33b14612p-1, 0x1.c2d4507fd437ap-57},
    {0x1.a46cb2be6a0b2p-1, -0x1.29a64ecb1df2ep-56},
    {0x1.b1fe769f7154ep-1, 0x1.32aa55fd9947dp-56},
    {0x1.bfed7cca66b49p-1, 0x1.8d237cd4d9245p-55},
    {0x1.ce3f642e15af6p-1, -0x1.98cfacf28c6b2p-55},
    {0x1.dcfa36110eeecp-1, -0x1.f3cf665127fd2p-57},
    {0x1.ec24707bf6687p-1, 0x1.8cb6d1fadd1dap-55},
    {0x1.fbc511df5917fp-1, 0x1.4e6ef3dde2f07p-55},
    {0x1.05f1d310d7282p+0, -0x1.a71bbb015eecdp-54},
    {0x1.0e442aa4c1eap+0, -0x1.1f90dd92d21f9p-55},
};

// The series of tan b: b + c3 b^3 + c5 b^5 + …
constexpr Dd kT3{0x1.5555555555555p-2, 0x1.5555555555555p-56};
constexpr Dd kT5{0x1.1111111111111p-3, 0x1.1111111111111p-59};
constexpr Dd kT7{0x1.ba1ba1ba1ba1cp-5, -0x1.7917917917918p-59};
constexpr double kT9 = 0x1.664f4882c10fap-6;
constexpr double kT11 = 0x1.226e355e6c23dp-7;
constexpr double kT13 = 0x1.d6d3d0e157dep-9;

// tan x − x (sign +1) or tanh x − x (sign −1) for |x| ≤ 1/128: the odd
// series sign · x³ · Q(sign · x²) with Q(z) = c3 + c5 z + c7 z² + …, within
// about 2^-102 of its value.
Dd odd_series_rest(Dd x, double sign) noexcept {
  const double zh = sign * x.hi * x.hi;
  const double tail = kT9 + zh * (kT11 + zh * kT13);
  const Dd x2 = mul(x, x);
  const Dd z{sign * x2.hi, sign * x2.lo};
  Dd q = add(mul(z, tail), kT7);
  q = add(mul(q, z), kT5);
  q = add(mul(q, z), kT3);
  const Dd rest = mul(mul(q, x2), x);
  return {sign * rest.hi, sign * rest.lo};
}

// tan r for |r| ≤ π/4 (a hair more), within about 2^-101 of its value:
// r = j/64 + b with |b| ≤ 1/128, and tan(a + b) = (tan a + tan b) / (1 − tan a tan b).
Dd tan_reduced(Dd r) noexcept {
  const double jd = (r.hi * 64.0 + kRoundShift) - kRoundShift;
  const Dd b = two_sum(r.hi - jd * 0x1p-6, r.lo);  // the difference is exact
  const Dd tb = add(b, odd_series_rest(b, 1.0));
  const int j = static_cast<int>(jd);
  const Dd ta = j >= 0 ? kTanTable[j] : neg(kTanTable[-j]);
  return div(add(ta, tb), add(neg(mul(ta, tb)), 1.0));
}

// Below this magnitude a result is its leading term (1 or x) plus a small
// rest, and arguments whose results lie next to a rounding boundary come in
// families (every x near an odd multiple of 2^-53 for e^x): an undecided
// first evaluation goes to the exact three-part rounding.
constexpr double kSmall = 0x1p-10;

// --- The accurate evaluations --------------------------------------------

// Each public function tries the first pass below and, where that leaves
// the rounding undecided, gives the value from here.
namespace slow {

double exp(double x) noexcept {
  if (x != x) return x + x;
  if (x > 709.8) return kInf;
  if (x < -745.2) return 0.0;
  const Reduced r = reduce({x, 0.0});
  bool decided = false;
  const double fast = exp_finish(exp_core(r, false), r.m, decided);
  if (decided) return fast;
  if (std::fabs(x) < kSmall) return rounded_sum(1.0, expm1_small_accurate(r.r), 0x1p-100 * std::fabs(x), decided);
  return exp_finish(exp_core(r, true), r.m, decided);
}

double exp10(double x) noexcept {
  if (x != x) return x + x;
  if (x > 308.3) return kInf;
  if (x < -324.0) return 0.0;
  // 10^23 is the one power of ten exactly halfway between two doubles: no
  // approximation decides it; the literal is rounded to even.
  if (x == 23.0) return 1e23;
  const Dd a = two_prod(x, kLn10Hi);
  const Dd b = two_prod(x, kLn10Mid);
  Dd y = two_sum(a.hi, b.hi);
  y.lo += a.lo + (b.lo + x * kLn10Lo);
  return exp_of(two_sum(y.hi, y.lo));
}

double expm1(double x) noexcept {
  if (x != x) return x + x;
  if (std::fabs(x) < 0x1p-54) return x;
  // Beyond 100 the 1 is below 2^-144 of the result, far below what any
  // rounding here resolves.
  if (x > 100.0) return exp(x);
  if (x < -38.0) return -1.0;
  const Reduced r = reduce({x, 0.0});
  bool decided = false;
  const double fast = rounded(expm1_approx(r, false), decided);
  if (decided) return fast;
  if (std::fabs(x) < kSmall) {
    const Dd rest = expm1_small_rest(r.r);
    return rounded_sum(x, rest, 0x1p-99 * std::fabs(rest.hi), decided);
  }
  return rounded(expm1_approx(r, true), decided);
}

double tanh(double x) noexcept {
  if (x != x) return x + x;
  const double a = std::fabs(x);
  if (a < 0x1p-28) return x;
  if (a >= 19.1) return std::copysign(1.0, x);
  // tanh a = (e^(2a) − 1) / (e^(2a) − 1 + 2), with no cancellation.
  const Reduced r = reduce({2.0 * a, 0.0});
  bool decided = false;
  double y = 0.0;
  for (const bool accurate : {false, true}) {
    if (accurate && a < kSmall) {
      const Dd rest = odd_series_rest({a, 0.0}, -1.0);
      y = rounded_sum(a, rest, 0x1p-99 * std::fabs(rest.hi), decided);
      break;
    }
    const Approx e = expm1_approx(r, accurate);
    const Dd m{e.hi, e.lo};
    const Dd t = div(m, add(m, 2.0));
    y = rounded({t.hi, t.lo, t.hi * (e.err / e.hi + 0x1p-100)}, decided);
    if (decided) break;
  }
  return std::copysign(y, x);
}

}  // namespace slow

// --- The first pass ------------------------------------------------------
//
// e^x = 2^m · 2^(j/128) · e^r, with only the exact product of the table's
// leading part and r in double-double and the rest in binary64, so each
// result comes with a bound on its error that the rounding test uses.
// Bounds count every rounding as at most 2^-53 of the value it rounds.

// ln 2 / 128 in parts: the halves of those of ln 2 / 64 (k · part is exact
// for |k| < 2^17).
constexpr double kInvFine = 0x1.71547652b82fep+7;
constexpr double kFine1 = 0.5 * kStep1;
constexpr double kFine2 = 0.5 * kStep2;
constexpr double kFine3 = 0.5 * kStep3;

// The leading 26 bits of a (Dekker's split): a − high_half(a) has at most
// 26 bits too, so products of halves are exact.
[[gnu::always_inline]] constexpr double high_half(double a) noexcept {
  const double t = 134217729.0 * a;  // 2^27 + 1
  return t - (t - a);
}

// a cut to its leading 26 bits, toward zero: a − cut_26(a) has at most 27
// bits, and it is within 2^-25 of a. One bitwise step, where a split takes
// three dependent ones.
[[gnu::always_inline]] inline double cut_26(double a) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) & ~((std::uint64_t{1} << 27) - 1));
}

// 2^(j/128) as hi + lo, and hi in halves.
struct ExpEntry {
  double hi;
  double lo;
  double hi1;
  double hi2;
};
constexpr auto kExp2Split = [] {
  std::array<ExpEntry, 128> out{};
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double h1 = high_half(kExp2[j].hi);
    out[j] = {kExp2[j].hi, kExp2[j].lo, h1, kExp2[j].hi - h1};
  }
  return out;
}();
static_assert([] {
  for (const ExpEntry& e : kExp2Split) {
    if (e.hi1 + e.hi2 != e.hi || (std::bit_cast<std::uint64_t>(e.hi1) & ((std::uint64_t{1} << 27) - 1)) != 0) return false;
  }
  return true;
}());

// x = k · ln 2 / 128 + rh + rl.
struct Fine {
  std::int64_t k;
  double rh;
  double rl;
};

// For |x| ≤ 708 (|k| < 2^17): |rh| ≤ 0.00271 (ln 2 / 256 and the rounding
// of k), |rl| ≤ 2^-53 |rh| + 2^-68 (the two-sum's tail and k · kFine3); the
// reduction is exact but for k · kFine3's rounding and ln 2's truncation,
// below 2^-115. With a tail xl (|xl| ≤ 2^-43), rh + rl is normalised again.
template <bool kTail>
[[gnu::always_inline]] inline Fine reduce_fine(double xh, double xl) noexcept {
  const double shifted = xh * kInvFine + kRoundShift;
  const double kd = shifted - kRoundShift;
  // k is also the difference of the bits of shifted and of the shift (the
  // two lie in one binade), which is ready before the conversion of kd.
  const auto k = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(kRoundShift));
  const double t = xh - kd * kFine1;  // exact, as is the next product
  Dd r = two_sum(t, -(kd * kFine2));
  r.lo -= kd * kFine3;
  if constexpr (kTail) {
    r.lo += xl;
    r = two_sum(r.hi, r.lo);
  }
  return {k, r.hi, r.lo};
}

// T · e^r, T = 2^(j/128), as hi + ph + pl, unscaled by 2^m: ph + pl differs
// from T · e^r − hi by at most `bound`.
struct FirstPass {
  std::int64_t m;
  double hi;  // T's leading part
  double ph;
  double pl;
  double bound;
};

// T · e^r − hi = hi · rh + hi · q + [lo + hi · rl + lo · rh] + (lo · q +
// hi · rh · rl + …) with q = e^rh − 1 − rh. hi · rh is split exactly into ph
// and pe (Dekker's product of hi's halves and rh's cut: the four partial
// products are exact, and the sums, all within 2^-24 of ph, round below
// 2^-84 hi). hi · q is (hi · rh²) · (1/2 + rh/6 + … + rh^4/720): the
// series' rest is below 2^-54 q, the sum near 1/2 is within 2^-52 relative,
// the three products add 3 · 2^-53: within 1.38 · 2^-51 hi q. The bracket
// and the sums round below 2^-104 hi, the last sum 2^-53 hi q; the terms
// left out are below 2^-70.9 hi and 2^-52 hi q. With the roundings the later
// steps add (2^-53 hi q and 2^-104 hi each), every error proportional to q
// stays within 4 · 2^-51 hi q and the others within 2^-69 hi, or none at
// all when k = 0 (then T = 1, rl = 0, pe = 0, and pl is hi · q alone).
[[gnu::always_inline]] inline FirstPass first_pass(const Fine& r) noexcept {
  const ExpEntry& e = kExp2Split[static_cast<std::size_t>(r.k & 127)];
  const double rh = r.rh;
  const double r2 = rh * rh;
  const double hq = (e.hi * r2) * ((0.5 + rh * kF3) + r2 * ((kF4 + rh * kF5) + r2 * kF6));
  const double ph = e.hi * rh;
  const double rh1 = cut_26(rh);
  const double rh2 = rh - rh1;
  const double pe = ((e.hi1 * rh1 - ph) + e.hi1 * rh2 + e.hi2 * rh1) + e.hi2 * rh2;
  const double pl = (pe + (e.lo + (e.hi * r.rl + e.lo * rh))) + hq;
  const double bound = 0x1p-49 * hq + (r.k == 0 ? 0.0 : 0x1p-69 * e.hi);
  return {r.k >> 7, e.hi, ph, pl, bound};
}

// e^x · 2^-m: hi + ph exactly in two parts, pl added to the tail (2^-104 hi
// covers the roundings that are not proportional to q).
[[gnu::always_inline]] inline Approx exp_first(const FirstPass& f) noexcept {
  const Dd y = fast_two_sum(f.hi, f.ph);
  return {y.hi, y.lo + f.pl, f.bound + 0x1p-104 * f.hi};
}

// e^x from the first pass, for a normal result.
[[gnu::always_inline]] inline double exp_rounded(const FirstPass& f, bool& decided) noexcept {
  return rounded(exp_first(f), decided) * power_of_two(f.m);
}

// e^x − 1 for −38.2 ≤ x ≤ 100, x ≠ 0, within ±err of hi + lo (lo is not
// normalised): (2^m hi − 1) in two parts exactly, then 2^m ph added exactly
// and 2^m pl to the tail; the two tail sums and the rounding test's own
// sums round at most 2^-51 (|h.lo| + |s.lo|) besides what the bound holds.
// For x ≤ 0, 2^m hi ≤ 1 and the first sum is a fast one.
template <bool kNegative>
[[gnu::always_inline]] inline Approx expm1_first(const FirstPass& f) noexcept {
  const double scale = power_of_two(f.m);
  const double head = f.hi * scale;
  const Dd h = kNegative ? fast_two_sum(-1.0, head) : two_sum(head, -1.0);
  const Dd s = two_sum(h.hi, f.ph * scale);
  const double lo = (s.lo + h.lo) + f.pl * scale;
  return {s.hi, lo, f.bound * scale + 0x1p-51 * (std::fabs(h.lo) + std::fabs(s.lo))};
}

// −tanh a = t / (2 + t) for t = e^(−2a) − 1 ∈ (−1, 0), no cancellation.
// The quotient: q0 = t.hi / (2 + t.hi) cut to 26 bits, so q0 times the
// divisor's cut and rest is exact and t.hi − q0 · d1 is exact (the two agree
// to 2^-24); the remainder, at most 2^-23.4 of the dividend, is divided by
// one binary64 reciprocal: within 2^-73.8 |q|. The error e of t moves q by at
// most 2e / (2 + t)² (the divisor is at least 1).
[[gnu::always_inline]] inline Approx tanh_first(const Approx& t) noexcept {
  const Dd n = fast_two_sum(t.hi, t.lo);
  const Dd d = fast_two_sum(2.0, n.hi);
  const double dl = d.lo + n.lo;
  const double inv = 1.0 / d.hi;
  const double q0 = cut_26(n.hi * inv);
  const double d1 = cut_26(d.hi);
  const double rest = ((n.hi - q0 * d1) - q0 * (d.hi - d1)) + (n.lo - q0 * dl);
  return {q0, rest * inv, t.err * inv * (0x1.0001p1 * inv) - 0x1p-73 * q0};
}

}  // namespace

double exp(double x) noexcept {
  if (std::fabs(x) <= 708.0) {
    bool decided = false;
    const double y = exp_rounded(first_pass(reduce_fine<false>(x, 0.0)), decided);
    if (decided) return y;
  }
  return slow::exp(x);
}

double exp10(double x) noexcept {
  if (std::fabs(x) <= 307.0) {
    const Dd a = two_prod(x, kLn10Hi);
    const Dd b = two_prod(x, kLn10Mid);
    Dd y = two_sum(a.hi, b.hi);
    y.lo += a.lo + (b.lo + x * kLn10Lo);
    y = two_sum(y.hi, y.lo);
    bool decided = false;
    const double v = exp_rounded(first_pass(reduce_fine<true>(y.hi, y.lo)), decided);
    if (decided) return v;
  }
  return slow::exp10(x);
}

double expm1(double x) noexcept {
  if (x >= -38.0 && x <= 100.0 && std::fabs(x) >= 0x1p-54) {
    bool decided = false;
    const double y = rounded(expm1_first<false>(first_pass(reduce_fine<false>(x, 0.0))), decided);
    if (decided) return y;
  }
  return slow::expm1(x);
}

double tanh(double x) noexcept {
  const double a = std::fabs(x);
  if (a >= 0x1p-28 && a < 19.1) {
    bool decided = false;
    const double y = rounded(tanh_first(expm1_first<true>(first_pass(reduce_fine<false>(-2.0 * a, 0.0)))), decided);
    if (decided) return std::copysign(y, x);
  }
  return slow::tanh(x);
}

TanhAndDecay tanh_and_decay(double x) noexcept {
  const double a = std::fabs(x);
  if (!(a >= 0x1p-28 && a < 19.1)) return {tanh(x), exp(-2.0 * a)};
  // One first pass of −2a serves both: d = e^(−2a) and tanh a from d − 1.
  const FirstPass f = first_pass(reduce_fine<false>(-2.0 * a, 0.0));
  bool decided = false;
  double decay = exp_rounded(f, decided);
  if (!decided) decay = slow::exp(-2.0 * a);
  double y = rounded(tanh_first(expm1_first<true>(f)), decided);
  if (!decided) y = slow::tanh(a);
  return {std::copysign(y, x), decay};
}

double tan(double x) noexcept {
  const double a = std::fabs(x);
  if (!(a < kInf)) return x - x;  // NaN for infinities and NaN
  if (a < 0x1p-27) return x;
  const Quadrant q = a <= kQuarterPi ? Quadrant{0, {a, 0.0}} : reduce_half_pi(a);
  Dd t = tan_reduced(q.r);
  if (q.k & 1) t = div({-1.0, 0.0}, t);
  bool decided = false;
  double y = rounded({t.hi, t.lo, 0x1p-98 * std::fabs(t.hi)}, decided);
  if (!decided && a < kSmall) {
    const Dd rest = odd_series_rest({a, 0.0}, 1.0);
    y = rounded_sum(a, rest, 0x1p-99 * std::fabs(rest.hi), decided);
  }
  return x < 0.0 ? -y : y;
}

}  // namespace base::cr
