#pragma once
// The 32:1 return cascade: four half-band stages (32 -> 16 -> 8 -> 4 -> 2)
// and a 129-tap final low-pass, on values (unchecked or checked) and on
// intervals. The doubled rings keep every window one contiguous run.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/errors.hpp"
#include "synth/phase_reconstruction/tables.hpp"

namespace synth {

template <class T>
struct HalfbandStageOf {
  alignas(64) std::array<T, 128> even{};  // 64 values stored twice
  std::array<T, 32> odd{};
  std::uint64_t index = 0;                // newest even value; newest odd at index mod 32

  friend bool operator==(const HalfbandStageOf&, const HalfbandStageOf&) = default;
};

using HalfbandStage = HalfbandStageOf<double>;

class DecimatorHandle;

// What one cascade step may overwrite: every ring's index and the slots its
// pushes land in (both copies of a doubled ring). Taken before a step, it
// puts the state back bit for bit after a failed one.
template <class T>
struct CascadeUndoOf {
  std::array<std::uint64_t, 4> stage_index;
  std::uint64_t final_index;
  std::array<T, 2 * (16 + 8 + 4 + 2)> even;
  std::array<T, 16 + 8 + 4 + 2> odd;
  std::array<T, 4> final_slots;
};

using CascadeUndo = CascadeUndoOf<double>;
using CascadeBoundsUndo = CascadeUndoOf<dsp::Interval>;

struct HalfbandDecimator {
  std::array<HalfbandStage, 4> stages{};
  alignas(64) std::array<double, 512> final_ring{};  // 256 values stored twice
  std::uint64_t final_index = 0;

  // One output sample from 32 inputs, oldest first; non-finite values enter as 0.
  double decimate(const DecimatorCoefficients& coefficients, std::span<const double, 32> input) noexcept;

  // The first non-finite input, stage output or result fails the call. A bad
  // input fails before anything moves; later failures leave the rings
  // advanced, so callers run this on a copy.
  std::expected<double, PhaseReturnFailure> decimate_checked(const DecimatorCoefficients& coefficients,
                                                             std::span<const double, 32> input) noexcept;

  void reset() noexcept;

  // Records what the next decimate call may overwrite; `undo` returns to it.
  void save_step(CascadeUndo& out) const noexcept;
  void undo(const CascadeUndo& saved) noexcept;

  // A zeroed state on the heap beside its own reference on the tables.
  // Running out of memory ends the process.
  static DecimatorHandle allocate(ReconstructionTablesRef tables) noexcept;

  friend bool operator==(const HalfbandDecimator&, const HalfbandDecimator&) = default;
};

// The same cascade on enclosures, rounding outward.
struct DecimatorBounds {
  std::array<HalfbandStageOf<dsp::Interval>, 4> stages{};
  std::array<dsp::Interval, 512> final_ring{};
  std::uint64_t final_index = 0;

  std::expected<dsp::Interval, PhaseReturnFailure> decimate(const DecimatorCoefficients& coefficients,
                                                            std::span<const dsp::Interval, 32> input) noexcept;

  void reset() noexcept;

  void save_step(CascadeBoundsUndo& out) const noexcept;
  void undo(const CascadeBoundsUndo& saved) noexcept;

  friend bool operator==(const DecimatorBounds&, const DecimatorBounds&) = default;
};

class DecimatorHandle {
 public:
  DecimatorHandle(DecimatorHandle&&) noexcept = default;
  DecimatorHandle& operator=(DecimatorHandle&&) noexcept = default;

  HalfbandDecimator& state() noexcept { return *state_; }
  const HalfbandDecimator& state() const noexcept { return *state_; }
  const ReconstructionTablesRef& tables() const noexcept { return tables_; }

  double decimate(std::span<const double, 32> input) noexcept { return state_->decimate(tables_->decimator, input); }

 private:
  friend struct HalfbandDecimator;
  DecimatorHandle(std::unique_ptr<HalfbandDecimator> state, ReconstructionTablesRef tables) noexcept
      : state_(std::move(state)), tables_(std::move(tables)) {}

  std::unique_ptr<HalfbandDecimator> state_;
  ReconstructionTablesRef tables_;
};

namespace halfband {
// One half-band output: the 16 side products over the window starting at
// E_j, in four partial sums, plus half the odd value.
double output(const std::array<double, 16>& c, const double* window, double odd) noexcept;
}  // namespace halfband

}  // namespace synth
