/*
 * Defines the failure values and work counters that the reconstruction paths hand back to their
 * callers. Small failures nest inside larger ones: a return cascade failure can sit in a bound
 * failure, and both can end up in the block-level error next to the work spent. That error yields
 * its work record whatever its cause, and the running tally adds such records up, so failed blocks
 * are counted too. Variants keep each cause with only its own data.
 */
#pragma once
// Failures of the reconstruction paths and the work they report. Every value
// here is plain data: errors copy freely and carry the work spent.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace synth {

// The order follows the 32:1 cascade: the 32 inputs, four half-band stages leaving 16, 8, 4 and 2
// values, then the final low-pass that gives one.
enum class PhaseReturnStage : std::uint8_t {
  Input,
  Halfband1,
  Halfband2,
  Halfband3,
  Halfband4,
  FinalReturn,
};

std::string_view name(PhaseReturnStage stage) noexcept;

// A default-constructed value equals a real failure at Input, lane 0, so success has to be told by
// the surrounding std::expected and not by these fields.
struct PhaseReturnFailure {
  PhaseReturnStage stage = PhaseReturnStage::Input;
  std::uint64_t lane = 0;

  friend constexpr bool operator==(const PhaseReturnFailure&, const PhaseReturnFailure&) = default;
};

// "PhaseReturnFailure { stage: Halfband3, lane: 2 }"
std::string debug_text(const PhaseReturnFailure& failure);

struct MomentBoundFailure {
  struct Prefilter {
    std::uint64_t interval_index = 0;
    friend constexpr bool operator==(const Prefilter&, const Prefilter&) = default;
  };
  struct Return {
    PhaseReturnFailure failure;
    friend constexpr bool operator==(const Return&, const Return&) = default;
  };
  // Empty, so two Output values are always equal. The operator is still needed: without it the
  // variant could not be compared and the outer defaulted equality would be deleted.
  struct Output {
    friend constexpr bool operator==(const Output&, const Output&) = default;
  };
  using Kind = std::variant<Prefilter, Return, Output>;

  // Default construction picks the first alternative, Prefilter with index 0, so reordering the
  // alternatives changes the default.
  Kind kind;

  friend constexpr bool operator==(const MomentBoundFailure&, const MomentBoundFailure&) = default;
};

// "Prefilter { interval_index: 4 }", "Return(PhaseReturnFailure { .. })", "Output"
std::string debug_text(const MomentBoundFailure& failure);

// There is no success value, and zero is InvalidInterval. AffineStatus::declined() carries an
// error with this default, so its outcome must be read before its error.
enum class PhaseMixtureFailure : std::uint8_t {
  InvalidInterval,
  InvalidTrajectory,
  NonfiniteEnclosure,
  WorkBudgetExceeded,
  ComponentBudgetExceeded,
  BoundaryBudgetExceeded,
  DepthLimit,
  PrecisionFloor,
  AccuracyNotMet,
};

std::string_view name(PhaseMixtureFailure failure) noexcept;

// The work of one mixture integration of one block, in declaration order.
struct PhaseMixtureWork {
  // Must equal the number of fields below. A new counter also changes the name table and the 33
  // slots of RenderWorkCounters.
  static constexpr std::size_t kCounterCount = 32;

  std::uint32_t candidate_panels = 0;
  std::uint32_t stable_panels = 0;
  std::uint32_t boundary_panels = 0;
  std::uint32_t component_attempts = 0;
  std::uint32_t taylor_preparation_failures = 0;
  std::uint32_t taylor_preflight_refinements = 0;
  std::uint32_t taylor_completion_attempts = 0;
  std::uint32_t taylor_completion_failures = 0;
  std::uint32_t reader_hull_calls = 0;
  std::uint32_t boundary_admitted_panels = 0;
  // The only 64-bit counter among 32, so the record cannot be read as an array of equal integers.
  std::uint64_t zero_components = 0;
  std::uint32_t affine_attempts = 0;
  std::uint32_t affine_component_attempts = 0;
  std::uint32_t affine_admitted_intervals = 0;
  std::uint32_t affine_harmonics = 0;
  std::uint32_t affine_series_terms = 0;
  std::uint32_t reader_affine_attempts = 0;
  std::uint32_t reader_cell_pieces = 0;
  std::uint32_t reader_cell_boundaries = 0;
  std::uint32_t reader_affine_admitted_intervals = 0;
  std::uint32_t reader_polynomial_attempts = 0;
  std::uint32_t reader_polynomial_component_evaluations = 0;
  std::uint32_t reader_polynomial_radius_evaluations = 0;
  std::uint32_t reader_polynomial_admitted_panels = 0;
  std::uint32_t reader_polynomial_fallbacks = 0;
  std::uint32_t derivative_anchor_builds = 0;
  std::uint32_t derivative_anchor_shifts = 0;
  std::uint32_t derivative_anchor_completion_attempts = 0;
  std::uint32_t derivative_anchor_fallbacks = 0;
  std::uint32_t reader_moment_blocks = 0;
  std::uint32_t reader_moment_cells = 0;
  std::uint32_t reader_moment_fallbacks = 0;

  // The counters widened, in declaration order.
  std::array<std::uint64_t, kCounterCount> counters() const noexcept;
  // Pairs with counters() by index: 0 is candidate_panels, 10 is zero_components, 31 is
  // reader_moment_fallbacks.
  static const std::array<std::string_view, kCounterCount>& counter_names() noexcept;

  friend constexpr bool operator==(const PhaseMixtureWork&, const PhaseMixtureWork&) = default;
};

// "PhaseMixtureWork { candidate_panels: 0, .. }" with all 32 counters.
std::string debug_text(const PhaseMixtureWork& work);

// AffineStatus::failed fills this by position, with begin 0 and end 1, so the member order
// matters.
struct PhaseMixtureIntegrationError {
  PhaseMixtureFailure failure = PhaseMixtureFailure::InvalidInterval;
  std::uint64_t interval_index = 0;
  double begin = 0.0;
  double end = 0.0;
  PhaseMixtureWork work;

  friend constexpr bool operator==(const PhaseMixtureIntegrationError&, const PhaseMixtureIntegrationError&) = default;
};

// "moving wavetable integration WorkBudgetExceeded at interval 3, [0, 1] after 7 candidates"
std::string display_text(const PhaseMixtureIntegrationError& error);
std::string debug_text(const PhaseMixtureIntegrationError& error);

struct MomentSourceError {
  struct UnsupportedArithmetic {
    friend constexpr bool operator==(const UnsupportedArithmetic&, const UnsupportedArithmetic&) = default;
  };
  struct LookupRateMismatch {
    double expected = 0.0;
    double actual = 0.0;
    friend constexpr bool operator==(const LookupRateMismatch&, const LookupRateMismatch&) = default;
  };
  struct Integration {
    PhaseMixtureIntegrationError error;
    friend constexpr bool operator==(const Integration&, const Integration&) = default;
  };
  struct Prefilter {
    std::uint64_t interval_index = 0;
    PhaseMixtureWork work;
    friend constexpr bool operator==(const Prefilter&, const Prefilter&) = default;
  };
  struct Return {
    PhaseReturnFailure failure;
    PhaseMixtureWork work;
    friend constexpr bool operator==(const Return&, const Return&) = default;
  };
  // A cascade failure can arrive as Return or inside Bounds as MomentBoundFailure::Return, so code
  // looking for one has to check both.
  struct Bounds {
    MomentBoundFailure failure;
    PhaseMixtureWork work;
    friend constexpr bool operator==(const Bounds&, const Bounds&) = default;
  };
  using Kind = std::variant<UnsupportedArithmetic, LookupRateMismatch, Integration, Prefilter, Return, Bounds>;

  Kind kind;

  // The work the failed block spent: all zero for the two checks made before
  // anything is integrated.
  PhaseMixtureWork work() const noexcept;

  // Equality includes the work, so the same cause after different work compares unequal.
  friend constexpr bool operator==(const MomentSourceError&, const MomentSourceError&) = default;
};

std::string display_text(const MomentSourceError& error);
std::string debug_text(const MomentSourceError& error);

// A running tally: counter 0 counts the work records added, counters 1..32
// are their counters. Sums saturate at 2^64 - 1 and set `overflow`.
struct RenderWorkCounters {
  // One slot more than PhaseMixtureWork has, shifting its counters by one: zero_components, index
  // 10 there, lands in slot 11 here.
  static constexpr std::size_t kCounterCount = 33;

  std::array<std::uint64_t, kCounterCount> counters{};
  // Tells a clamped sum from one that reached 2^64 - 1 exactly.
  bool overflow = false;

  void merge(const RenderWorkCounters& other) noexcept;
  // An early-check failure arrives as an all-zero record, so counter 0 still rises by one while
  // the others keep their values.
  void add_phase_mixture_work(const PhaseMixtureWork& work) noexcept;
  // The work of a failed block (its own, or none for the early checks).
  void add_failed_block(const MomentSourceError& error) noexcept { add_phase_mixture_work(error.work()); }

  friend constexpr bool operator==(const RenderWorkCounters&, const RenderWorkCounters&) = default;
};

}  // namespace synth
