/*
 * Builds the table of windowed-sinc coefficients and provides the kernels that apply it to two
 * channels at once. The table is made on first use and shared from then on. A kernel takes a row
 * pointer with two fractions, blends four neighbouring rows into one set of taps, and sums taps
 * times samples for both channels. The portable and AVX2 kernels do the same float operations in
 * the same order, and make_sinc_reader picks one set by asking the CPU.
 */
#include "dsp/sample_sinc/reader.hpp"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/cpu.hpp"
#include "base/invariant.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRINO_SINC_X86 1
#endif

namespace dsp::sample_sinc {
namespace {

// Shape parameter of the Kaiser window. Raising it lowers the side lobes but widens the transition
// band.
constexpr double kBeta = 10.0;

double bessel_i0(double x) noexcept {
  const double half = x / 2.0;
  double sum = 1.0;
  double root = 1.0;
  for (int k = 1; k < 64; ++k) {
    root *= half / k;
    const double term = root * root;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// Row (m, l): tap j weighs the sample at offset t = j − 31 − l/512 from the
// read position. A Kaiser-windowed sinc whose cutoff, relative to the
// source's Nyquist frequency, is 1/ratio with ratio = 1 + m/32; every row
// sums to 1.
void build(float* out) {
  const double norm = bessel_i0(kBeta);
  // The window depends on phase and tap but not on the cutoff, so it is computed once and reused
  // by all ratio tables.
  std::vector<double> window(static_cast<std::size_t>(kTableFloats));
  for (int l = 0; l < kPhaseRows; ++l) {
    for (int j = 0; j < kTaps; ++j) {
      const double t = j - 31 - l / 512.0;
      const double r = t / 32.0;
      // fmax keeps the square root's operand from going negative at the window's edge, where |t|
      // reaches 32. Dividing by norm makes the window 1 at t = 0.
      window[static_cast<std::size_t>(l * kTaps + j)] = bessel_i0(kBeta * std::sqrt(std::fmax(0.0, 1.0 - r * r))) / norm;
    }
  }
  for (int m = 0; m < kRatioTables; ++m) {
    const double cutoff = 1.0 / (1.0 + m / 32.0);
    for (int l = 0; l < kPhaseRows; ++l) {
      double row[kTaps];
      double sum = 0.0;
      for (int j = 0; j < kTaps; ++j) {
        const double x = cutoff * (j - 31 - l / 512.0);
        // The quotient is 0/0 at x = 0, which happens for instance at j = 31, l = 0, so the limit
        // 1 is put in by hand.
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        row[j] = sinc * window[static_cast<std::size_t>(l * kTaps + j)];
        sum += row[j];
      }
      float* dst = out + (m * kPhaseRows + l) * kTaps;
      // The division is done in double and only the result is narrowed. Unit sums mean a constant
      // signal keeps its level whatever the phase or ratio.
      for (int j = 0; j < kTaps; ++j) dst[j] = static_cast<float>(row[j] / sum);
    }
  }
}

// table.base points into storage, so the two must live and die together.
struct Shared {
  std::unique_ptr<float[]> storage;
  SincTable table;
  Shared() : storage(new float[SincTable::kFloats]) {
    build(storage.get());
    table.base = storage.get();
  }
};

// A function-local static is initialised once even when threads race to it. The first caller waits
// while the table is built.
const Shared& shared() {
  static const Shared s;
  return s;
}

// The four rows a kernel blends: (m, l), (m, l + 1) and the same two of
// table m + 1, which at the last table is table m again.
struct Rows {
  const float* r0;
  const float* r1;
  const float* q0;
  const float* q1;
  float pf;
  float rf;
};

Rows rows_of(const SincKernelRow& row) noexcept {
  const float* base = shared().table.base;
  const std::ptrdiff_t offset = row.row - base;
  // The kernels read row l + 1 as well, so a row must start on a kTaps boundary and must not be
  // the last phase row of its table. A pointer that breaks this would blend in coefficients from
  // another table or read past the end.
  if (row.row < base || offset % kTaps != 0 || offset % kTableFloats > (kPhaseRows - 2) * kTaps ||
      offset > static_cast<std::ptrdiff_t>(SincTable::kFloats) - 2 * kTaps) {
    base::invariant_failure_abort("sinc kernel row outside the coefficient table");
  }
  const std::ptrdiff_t m = offset / kTableFloats;
  Rows r;
  r.r0 = row.row;
  r.r1 = row.row + kTaps;
  // When q0 equals r0, hi equals lo and the ratio fraction has no effect.
  r.q0 = m + 1 < kRatioTables ? row.row + kTableFloats : row.row;
  r.q1 = r.q0 + kTaps;
  r.pf = static_cast<float>(row.phase_fraction);
  r.rf = static_cast<float>(row.ratio_fraction);
  return r;
}

// Eight partial sums over taps j ≡ k (mod 8), reduced in the order of the
// vector path: ((p0 + p4) + (p2 + p6)) + ((p1 + p5) + (p3 + p7)).
float reduce8(const float* p) noexcept {
  const float s0 = p[0] + p[4];
  const float s1 = p[1] + p[5];
  const float s2 = p[2] + p[6];
  const float s3 = p[3] + p[7];
  return (s0 + s2) + (s1 + s3);
}

}  // namespace

const SincTable& sinc_table() { return shared().table; }

// Blends the coefficients first and then applies one set of taps to both channels. a and b must
// each have kTaps readable samples.
SincPair read1_portable(const SincKernelRow& row, const float* a, const float* b) {
  const Rows r = rows_of(row);
  // Eight running sums stand in for the eight vector lanes. Float addition depends on order, so a
  // single sum here would round differently from read1_avx2.
  float acc_a[8] = {};
  float acc_b[8] = {};
  for (int j = 0; j < kTaps; ++j) {
    const float lo = r.r0[j] + r.pf * (r.r1[j] - r.r0[j]);
    const float hi = r.q0[j] + r.pf * (r.q1[j] - r.q0[j]);
    // Linear blend across phase, then across ratio. With rf = 0.25 the tap is three quarters lo
    // and one quarter hi.
    const float c = lo + r.rf * (hi - lo);
    acc_a[j % 8] += c * a[j];
    acc_b[j % 8] += c * b[j];
  }
  return {reduce8(acc_a), reduce8(acc_b)};
}

void read4_portable(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  for (int i = 0; i < 4; ++i) out[i] = read1_portable(rows[i], windows[i].a, windows[i].b);
}

void read8_portable(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  for (int i = 0; i < 8; ++i) out[i] = read1_portable(rows[i], windows[i].a, windows[i].b);
}

#if TAVRINO_SINC_X86
namespace {

// Adds the upper half to the lower, giving p0 + p4 to p3 + p7, then folds that twice. This is the
// same grouping as reduce8.
__attribute__((target("avx2"))) float reduce8_avx(__m256 v) noexcept {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 u = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

}  // namespace

// Must run only on a CPU with AVX2. It takes eight taps per step, so kTaps has to be a multiple of
// 8.
__attribute__((target("avx2"))) SincPair read1_avx2(const SincKernelRow& row, const float* a, const float* b) {
  const Rows r = rows_of(row);
  const __m256 pf = _mm256_set1_ps(r.pf);
  const __m256 rf = _mm256_set1_ps(r.rf);
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  for (int j = 0; j < kTaps; j += 8) {
    const __m256 t00 = _mm256_loadu_ps(r.r0 + j);
    const __m256 t01 = _mm256_loadu_ps(r.r1 + j);
    const __m256 t10 = _mm256_loadu_ps(r.q0 + j);
    const __m256 t11 = _mm256_loadu_ps(r.q1 + j);
    // Multiply and add stay separate here. A fused operation would round once instead of twice and
    // drift from the portable result.
    const __m256 lo = _mm256_add_ps(t00, _mm256_mul_ps(pf, _mm256_sub_ps(t01, t00)));
    const __m256 hi = _mm256_add_ps(t10, _mm256_mul_ps(pf, _mm256_sub_ps(t11, t10)));
    const __m256 c = _mm256_add_ps(lo, _mm256_mul_ps(rf, _mm256_sub_ps(hi, lo)));
    // The loads are unaligned because a window taken in place can begin at any sample.
    acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(c, _mm256_loadu_ps(a + j)));
    acc_b = _mm256_add_ps(acc_b, _mm256_mul_ps(c, _mm256_loadu_ps(b + j)));
  }
  return {reduce8_avx(acc_a), reduce8_avx(acc_b)};
}

void read4_avx2(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  for (int i = 0; i < 4; ++i) out[i] = read1_avx2(rows[i], windows[i].a, windows[i].b);
}

void read8_avx2(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  for (int i = 0; i < 8; ++i) out[i] = read1_avx2(rows[i], windows[i].a, windows[i].b);
}
#else
// On other processors the AVX2 names still exist and forward to the portable kernels, so
// make_sinc_reader needs no conditional code.
SincPair read1_avx2(const SincKernelRow& row, const float* a, const float* b) { return read1_portable(row, a, b); }
void read4_avx2(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  read4_portable(out, rows, windows);
}
void read8_avx2(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  read8_portable(out, rows, windows);
}
#endif

SincReader make_sinc_reader() {
  SincReader reader;
  reader.table = &sinc_table();
  if (base::cpu_features().avx2) {
    reader.read1 = read1_avx2;
    reader.read4 = read4_avx2;
    reader.read8 = read8_avx2;
  } else {
    reader.read1 = read1_portable;
    reader.read4 = read4_portable;
    reader.read8 = read8_portable;
  }
  return reader;
}

}  // namespace dsp::sample_sinc
