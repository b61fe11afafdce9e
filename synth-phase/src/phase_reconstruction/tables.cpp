/*
 * Computes the constant tables that reconstruction reads: Lagrange weights for 20 records, cubic
 * sine segments and two windowed-sinc filters. Each is tagged with a vector level that the request
 * and the processor both allow. A counted handle then shares the finished set, held either in a
 * pool-backed block or in a plain heap block, and tables_ points at the set in both cases. Copying
 * a handle adds a reference, and releasing the last one to a plain block deletes it.
 */
#include "synth/phase_reconstruction/tables.hpp"

#include <cmath>
#include <utility>

namespace synth {

namespace {

// What the caller asks for, never more than this processor runs.
base::CpuFeatures usable(const base::CpuFeatures& wanted) noexcept {
  const base::CpuFeatures& machine = base::cpu_features();
  base::CpuFeatures f;
  f.sse2 = wanted.sse2 && machine.sse2;
  f.avx = wanted.avx && machine.avx;
  // The wider features also require f.avx, so turning off AVX in the request drops every table to
  // Scalar.
  f.avx2 = wanted.avx2 && machine.avx2 && f.avx;
  f.fma = wanted.fma && machine.fma && f.avx;
  f.avx512f = wanted.avx512f && machine.avx512f && f.avx;
  return f;
}

VectorLevel level_from(bool level2, bool level1) noexcept {
  return level2 ? VectorLevel::Lanes8 : level1 ? VectorLevel::Lanes4 : VectorLevel::Scalar;
}

// Kaiser window with shape 10 for u from -1 to 1. The centre gives z = 25 and a weight of 1; the
// fmax keeps rounding near the edges from putting a negative number under the root.
double kaiser10(double u) noexcept {
  const double a = 10.0 * std::sqrt(std::fmax(1.0 - u * u, 0.0));
  return bessel_i0_from_z(a * a * 0.25) / bessel_i0_from_z(25.0);
}

}  // namespace

double bessel_i0_from_z(double z) noexcept {
  double sum = 1.0;
  double term = 1.0;
  for (int i = 1; i <= 63; ++i) {
    // Power series of I0(x) with z = x * x / 4, each term made from the one before: for z = 25
    // they run 1, 25, 156.25. The loop stops once a term no longer matters at double precision; z
    // = 0 returns 1 after one step.
    term = (z / double(i * i)) * term;
    sum = sum + term;
    if (term < sum * 2.220446049250313e-16) break;
  }
  return sum;
}

LagrangeBasisTable LagrangeBasisTable::build(const base::CpuFeatures& features) noexcept {
  const base::CpuFeatures f = usable(features);
  LagrangeBasisTable table;
  for (int j = 0; j < kHistoryLength; ++j) {
    const double xj = double(j - 9);
    for (int i = 0; i < kSubsamples; ++i) {
      // Times run from 1/32 to 1, with the records at -9 to 10. At t = 1 record 10 has weight 1
      // and the others 0; t = 0 is left out because it was the last point of the previous sample.
      const double t = double(i + 1) / 32.0;
      double w = 1.0;
      for (int m = 0; m < kHistoryLength; ++m) {
        if (m == j) continue;
        const double xm = double(m - 9);
        w = w * ((t - xm) / (xj - xm));
      }
      table.weights[std::size_t(j)][std::size_t(i)] = w;
    }
  }
  table.level = level_from(f.avx512f, f.avx);
  return table;
}

SineTable SineTable::build(const base::CpuFeatures& features) noexcept {
  const base::CpuFeatures f = usable(features);
  auto s = [](int m) {
    // The remainder of a negative index is negative in C++, so the length is added first: s(-1)
    // reads the last node, and indices past the end start again at 0.
    const int wrapped = ((m % kSegments) + kSegments) % kSegments;
    return std::sin(double(wrapped) * 0.0009765625 * 6.283185307179586);
  };
  SineTable table;
  for (int i = 0; i < kSegments; ++i) {
    const double sm1 = s(i - 1), s0 = s(i), s1 = s(i + 1), s2 = s(i + 2);
    SineSegment& seg = table.segments[std::size_t(i)];
    seg.c0 = s0;
    // The cubic passes through the four nodes at -1, 0, 1 and 2. It equals s0 at r = 0 and s1 at r
    // = 1, so neighbouring segments join up.
    seg.c1 = ((sm1 / -3.0 + s1) - s0 * 0.5) - s2 / 6.0;
    seg.c2 = (sm1 + s1) * 0.5 - s0;
    seg.c3 = (s0 - s1) * 0.5 + (s2 - sm1) / 6.0;
  }
  table.level = level_from(f.avx2 && f.avx512f, f.avx);
  return table;
}

DecimatorCoefficients DecimatorCoefficients::design(const base::CpuFeatures& features) noexcept {
  const base::CpuFeatures f = usable(features);
  DecimatorCoefficients c;
  std::array<double, 16> raw{};
  double sum = 0.0;
  for (int k = 0; k < 16; ++k) {
    // Only odd offsets, -31 to -1, are computed, since the even ones of a half-band filter are
    // zero apart from the centre.
    const double n = double(2 * k - 31);
    const double w = kaiser10(n * 0.03125);
    raw[std::size_t(k)] = w * std::sin(n * 1.5707963267948966) / (n * 3.141592653589793);
    sum = sum + raw[std::size_t(k)];
  }
  // One side sums to 0.25, so both sides give 0.5 and leave 0.5 for the centre tap of a half-band
  // filter with unit gain.
  const double scale = 0.25 / sum;
  for (int k = 0; k < 16; ++k) c.halfband[std::size_t(k)] = raw[std::size_t(k)] * scale;

  std::array<double, 65> taps{};
  for (int k = 0; k <= 64; ++k) {
    const double n = double(k - 64);
    // At the centre the sinc formula would be 0 / 0, so its limit is used: 1.36659280431156 / pi =
    // 0.435.
    const double d = k == 64 ? 0.435 : std::sin(n * 1.36659280431156) / (n * 3.141592653589793);
    taps[std::size_t(k)] = d * kaiser10(n * 0.015625);
  }
  double side = 0.0;
  for (int k = 0; k < 64; ++k) side = side + taps[std::size_t(k)];
  // The 65 values are one side and the centre of a symmetric 129-tap filter, so the side counts
  // twice and the full filter sums to 1.
  const double total = 2.0 * side + taps[64];
  for (int k = 0; k <= 64; ++k) c.final_taps[std::size_t(k)] = taps[std::size_t(k)] / total;

  c.level = level_from(f.avx512f, f.avx);
  c.avx2 = f.avx2 ? 1 : 0;
  return c;
}

ReconstructionTables ReconstructionTables::build(const base::CpuFeatures& features) noexcept {
  ReconstructionTables t;
  t.basis = LagrangeBasisTable::build(features);
  t.decimator = DecimatorCoefficients::design(features);
  t.sine = SineTable::build(features);
  return t;
}

std::expected<ReconstructionTablesRef, dsp::AdmissionError> ReconstructionTablesRef::build(
    const dsp::ResourcePool* pool, const base::CpuFeatures& features) {
  ReconstructionTablesRef ref;
  if (pool != nullptr) {
    auto backing = dsp::SharedBacking<ReconstructionTables>::build(pool, ReconstructionTables::build(features));
    if (!backing) return std::unexpected(backing.error());
    ref.pooled_.emplace(std::move(*backing));
    ref.tables_ = &ref.pooled_->get();
  } else {
    ref.plain_ = new PlainBlock{ReconstructionTables::build(features)};
    ref.tables_ = &ref.plain_->value;
  }
  return ref;
}

ReconstructionTablesRef ReconstructionTablesRef::from_reservation(std::optional<dsp::ResourceReservation> reservation,
                                                                  const base::CpuFeatures& features) {
  ReconstructionTablesRef ref;
  // Takes the pooled form even when the reservation is empty, and has no error to return, unlike
  // build.
  ref.pooled_.emplace(
      dsp::SharedBacking<ReconstructionTables>::create(std::move(reservation), ReconstructionTables::build(features)));
  ref.tables_ = &ref.pooled_->get();
  return ref;
}

// Expects a handle that holds nothing, since it overwrites the members without releasing them.
void ReconstructionTablesRef::take_from(const ReconstructionTablesRef& other) noexcept {
  if (other.pooled_) {
    pooled_.emplace(other.pooled_->clone_ref());
  } else if (other.plain_ != nullptr) {
    std::uint64_t seen = other.plain_->count.load(std::memory_order_relaxed);
    for (;;) {
      // Tested before the increment, so the count never passes the maximum. A failed exchange
      // reloads seen and the test runs again.
      if (seen >= dsp::SharedBacking<ReconstructionTables>::kMaximumCount) dsp::detail::shared_backing_count_overflow();
      if (other.plain_->count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) break;
    }
    plain_ = other.plain_;
  }
  tables_ = other.tables_;
}

void ReconstructionTablesRef::release() noexcept {
  pooled_.reset();
  PlainBlock* block = std::exchange(plain_, nullptr);
  // The release half publishes this holder's use of the block, and the acquire half lets the last
  // holder see all of it before deleting.
  if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
  tables_ = nullptr;
}

ReconstructionTablesRef::ReconstructionTablesRef(const ReconstructionTablesRef& other) noexcept { take_from(other); }

ReconstructionTablesRef& ReconstructionTablesRef::operator=(const ReconstructionTablesRef& other) noexcept {
  if (this != &other) {
    // The new reference is taken before the old one is dropped.
    ReconstructionTablesRef copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ReconstructionTablesRef::ReconstructionTablesRef(ReconstructionTablesRef&& other) noexcept
    : pooled_(std::move(other.pooled_)),
      plain_(std::exchange(other.plain_, nullptr)),
      tables_(std::exchange(other.tables_, nullptr)) {
  // A moved-from optional still holds a value, so it is emptied by hand; otherwise other would
  // still count as pooled.
  other.pooled_.reset();
}

ReconstructionTablesRef& ReconstructionTablesRef::operator=(ReconstructionTablesRef&& other) noexcept {
  // Without this test, a self-move would release the tables and then take over nothing.
  if (this != &other) {
    release();
    pooled_ = std::move(other.pooled_);
    other.pooled_.reset();
    plain_ = std::exchange(other.plain_, nullptr);
    tables_ = std::exchange(other.tables_, nullptr);
  }
  return *this;
}

ReconstructionTablesRef::~ReconstructionTablesRef() { release(); }

std::uint64_t ReconstructionTablesRef::strong_count() const noexcept {
  if (pooled_) return pooled_->strong_count();
  // A handle that is empty or moved from reports 0. With other threads copying or releasing, the
  // number may be out of date on return.
  return plain_ != nullptr ? plain_->count.load(std::memory_order_acquire) : 0;
}

}  // namespace synth
