#include "synth/phase_reconstruction/sine.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace synth::sine {

namespace {

// Four phases: the scalar steps lane by lane, the table rows loaded by index
// and transposed into coefficient vectors.
__attribute__((target("avx"))) inline __m256d evaluate4_avx(const double* base, __m256d x) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d size = _mm256_set1_pd(1024.0);
  const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(x, x), zero, _CMP_EQ_OQ);
  const __m256d x0 = _mm256_and_pd(x, finite);
  const __m256d fl = _mm256_round_pd(x0, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m256d f = _mm256_mul_pd(_mm256_sub_pd(x0, fl), size);
  f = _mm256_and_pd(f, _mm256_cmp_pd(f, size, _CMP_LT_OQ));
  f = _mm256_max_pd(f, zero);
  const __m128i iv = _mm256_cvttpd_epi32(_mm256_min_pd(f, _mm256_set1_pd(65535.0)));
  const __m256d r = _mm256_sub_pd(f, _mm256_cvtepi32_pd(iv));
  // The row offsets go through memory: four plain loads instead of extracts.
  alignas(16) std::int32_t at[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_slli_epi32(iv, 2));
  // Rows 0 and 2, 1 and 3 share a register; unpacking gives the columns.
  const double* row0 = base + at[0];
  const double* row1 = base + at[1];
  const double* row2 = base + at[2];
  const double* row3 = base + at[3];
  const __m256d t0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row0)), _mm_loadu_pd(row2), 1);
  const __m256d t1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row1)), _mm_loadu_pd(row3), 1);
  const __m256d t2 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row0 + 2)), _mm_loadu_pd(row2 + 2), 1);
  const __m256d t3 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row1 + 2)), _mm_loadu_pd(row3 + 2), 1);
  const __m256d c0 = _mm256_unpacklo_pd(t0, t1);
  const __m256d c1 = _mm256_unpackhi_pd(t0, t1);
  const __m256d c2 = _mm256_unpacklo_pd(t2, t3);
  const __m256d c3 = _mm256_unpackhi_pd(t2, t3);
  __m256d y = _mm256_add_pd(_mm256_mul_pd(c3, r), c2);
  y = _mm256_add_pd(_mm256_mul_pd(y, r), c1);
  y = _mm256_add_pd(_mm256_mul_pd(y, r), c0);
  return _mm256_and_pd(y, finite);
}

__attribute__((target("avx"))) void evaluate32_avx(const SineTable& table, const double* phases,
                                                   double* out) noexcept {
  const double* base = &table.segments[0].c0;
  for (int v = 0; v < 32; v += 8) {
    const __m256d a = evaluate4_avx(base, _mm256_loadu_pd(phases + v));
    const __m256d b = evaluate4_avx(base, _mm256_loadu_pd(phases + v + 4));
    _mm256_storeu_pd(out + v, a);
    _mm256_storeu_pd(out + v + 4, b);
  }
}

}  // namespace

double evaluate_one(const SineTable& table, double x) noexcept {
  if (!(x - x == 0.0)) return 0.0;
  double f = (x - std::floor(x)) * 1024.0;
  if (!(f < 1024.0)) f = 0.0;
  f = f > 0.0 ? f : 0.0;
  const int i = static_cast<int>(f < 65535.0 ? f : 65535.0);
  const double r = f - double(i);
  const SineSegment& s = table.segments[std::size_t(i)];
  return ((s.c3 * r + s.c2) * r + s.c1) * r + s.c0;
}

void evaluate32(VectorLevel level, const SineTable& table, const double* phases, double* out) noexcept {
  switch (level) {
    // Eight-lane gathers of the table rows are slower than four-lane row
    // loads and transposes, so both vector levels take the four-lane form.
    case VectorLevel::Lanes8:
    case VectorLevel::Lanes4: return evaluate32_avx(table, phases, out);
    case VectorLevel::Scalar: break;
  }
  for (int i = 0; i < kSubsamples; ++i) out[i] = evaluate_one(table, phases[i]);
}

}  // namespace synth::sine
