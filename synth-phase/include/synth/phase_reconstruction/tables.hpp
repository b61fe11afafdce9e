#pragma once
// The read-only tables the reconstruction paths share: Lagrange weights, a
// cubic sine table and the decimator coefficients. One block per instrument,
// built cold and reference-counted; each table records the widest vector path
// its kernels may use.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/cpu.hpp"
#include "dsp/memory/resources.hpp"
#include "dsp/memory/shared.hpp"

namespace synth {

// 0 scalar, 1 four binary64 lanes (AVX), 2 eight binary64 lanes (AVX-512F).
enum class VectorLevel : std::uint8_t { Scalar = 0, Lanes4 = 1, Lanes8 = 2 };

inline constexpr int kHistoryLength = 20;
inline constexpr int kSubsamples = 32;

struct LagrangeBasisTable {
  // weights[j][i] = L_j((i + 1) / 32), L_j the degree-19 basis on nodes -9..10.
  alignas(64) std::array<std::array<double, kSubsamples>, kHistoryLength> weights{};
  VectorLevel level = VectorLevel::Scalar;

  static LagrangeBasisTable build(const base::CpuFeatures& features) noexcept;
};

struct SineSegment {
  double c0, c1, c2, c3;
};

struct SineTable {
  static constexpr int kSegments = 1024;
  alignas(64) std::array<SineSegment, kSegments> segments{};
  VectorLevel level = VectorLevel::Scalar;

  static SineTable build(const base::CpuFeatures& features) noexcept;
};

struct DecimatorCoefficients {
  std::array<double, 16> halfband{};     // c_0 (outermost) .. c_15 (next to the centre 0.5)
  std::array<double, 65> final_taps{};   // b_0 (outermost) .. b_64 (centre)
  VectorLevel level = VectorLevel::Scalar;
  std::uint8_t avx2 = 0;

  static DecimatorCoefficients design(const base::CpuFeatures& features) noexcept;
};

// The modified Bessel function I0 as the coefficient design sums it, from z = x^2 / 4.
double bessel_i0_from_z(double z) noexcept;

struct ReconstructionTables {
  LagrangeBasisTable basis;
  SineTable sine;
  DecimatorCoefficients decimator;

  // Builds every table for `features`, limited to what this processor runs.
  static ReconstructionTables build(const base::CpuFeatures& features) noexcept;
};

// A shared reference on one tables block: pool-backed blocks are held by the
// pool's shared backing, others by a plain atomic count. Copying takes one
// more reference; counting past 2^63 - 1 stops the process.
class ReconstructionTablesRef {
 public:
  // The reservation a pool-backed block takes.
  static constexpr dsp::StorageSize block_storage() noexcept {
    return dsp::SharedBacking<ReconstructionTables>::block_storage();
  }

  // Builds the block, inside one reservation of `pool` when one is given.
  static std::expected<ReconstructionTablesRef, dsp::AdmissionError> build(const dsp::ResourcePool* pool,
                                                                          const base::CpuFeatures& features);
  static std::expected<ReconstructionTablesRef, dsp::AdmissionError> build(const dsp::ResourcePool* pool) {
    return build(pool, base::cpu_features());
  }
  // Builds the block inside a reservation already taken (exactly
  // block_storage(), or none without a pool).
  static ReconstructionTablesRef from_reservation(std::optional<dsp::ResourceReservation> reservation,
                                                  const base::CpuFeatures& features);

  ReconstructionTablesRef(const ReconstructionTablesRef& other) noexcept;
  ReconstructionTablesRef& operator=(const ReconstructionTablesRef& other) noexcept;
  ReconstructionTablesRef(ReconstructionTablesRef&& other) noexcept;
  ReconstructionTablesRef& operator=(ReconstructionTablesRef&& other) noexcept;
  ~ReconstructionTablesRef();

  const ReconstructionTables& operator*() const noexcept { return *tables_; }
  const ReconstructionTables* operator->() const noexcept { return tables_; }

  bool pool_backed() const noexcept { return pooled_.has_value(); }
  std::uint64_t strong_count() const noexcept;
  bool same_block(const ReconstructionTablesRef& other) const noexcept { return tables_ == other.tables_; }

 private:
  struct PlainBlock {
    ReconstructionTables value;
    std::atomic<std::uint64_t> count{1};
  };

  ReconstructionTablesRef() = default;
  void release() noexcept;
  void take_from(const ReconstructionTablesRef& other) noexcept;

  std::optional<dsp::SharedBacking<ReconstructionTables>> pooled_;
  PlainBlock* plain_ = nullptr;
  const ReconstructionTables* tables_ = nullptr;
};

}  // namespace synth
