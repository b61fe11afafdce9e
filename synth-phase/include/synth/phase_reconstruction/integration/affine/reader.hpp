#pragma once
// The affine carrier's table-cell route: slice moments integrated over the
// cells of the wavetable's tables, long runs taken from the frame's moment
// tree, with one retry cell by cell.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/periodic/affine_moments.hpp"
#include "synth/phase_reconstruction/integration/affine/harmonics.hpp"

namespace synth {

struct SlicePhase {
  double start = 0.0;    // fractional phase in [0, 1], cycles
  double advance = 0.0;  // per slice, cycles
  double radius = 0.0;   // cycles
};

struct CellSpan {
  double position = 0.0;  // c, table samples
  double advance = 0.0;   // d, table samples per slice
  std::int64_t first = 0;
  int step = 1;
  std::uint32_t count = 1;  // 1..128
};

struct ReaderSlot {
  std::optional<SampleSlice> slice;
  const FrameReader* reader = nullptr;
  dsp::Interval weight{};
};

struct ReadResult {
  AffineOutcome outcome = AffineOutcome::Declined;
  std::array<dsp::Interval, 8> moments{};
  PhaseMixtureIntegrationError error{};
};

namespace affine_reader {

std::optional<SlicePhase> slice_phase(const AffineCarrier& carrier, std::uint64_t slice) noexcept;
std::optional<CellSpan> cell_span(double start, double advance, std::uint64_t length) noexcept;
// clamp(c + d [s0, s1] - u, 0, 1) end by end; none when not finite.
std::optional<dsp::Interval> local_coordinate(double c, double d, dsp::Interval s, double u) noexcept;
// The slice's moments widened by the error, with centres and radii; `out` is
// written only when every moment is finite and within the accuracy.
bool finish_slice(SliceMoments& out, const std::array<dsp::Interval, 8>& moments, double error, double accuracy,
                  bool use_avx2) noexcept;

// Slices begin..end-1 of `out`; H bounds the error the trajectory's tolerances allow.
AffineStatus integrate(BlockMoments& out, const AffineCarrierContext& context, const AffineCarrier& carrier,
                       const MixtureGeometry& geometry, std::uint64_t begin, std::uint64_t end, double admission,
                       PhaseMixtureWork& work) noexcept;

}  // namespace affine_reader

namespace moment_reader {

ReadResult read_slice(dsp::affine_moments::RuleCell& rule, const std::array<ReaderSlot, 4>& slots,
                      const SlicePhase& phase, std::uint64_t slice, bool use_avx2, PhaseMixtureWork& work,
                      bool first_attempt) noexcept;
// acc[k] += weight * m[k] (exact zeros add nothing), four moments to a
// vector when `use_avx2`, with the same bits; true when all ends are finite.
bool accumulate(std::array<dsp::Interval, 8>& acc, dsp::Interval weight, const std::array<dsp::Interval, 8>& m,
                bool use_avx2) noexcept;

}  // namespace moment_reader
}  // namespace synth
