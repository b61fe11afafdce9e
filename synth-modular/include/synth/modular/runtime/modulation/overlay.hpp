#pragma once
// The modulation overlay of one modulated node in one voice. Once per
// internal sample the overlay puts the node's unmodulated controls (its
// bases) back, the smoothers advance them, and the overlay writes base +
// expression value, clamped to each parameter's domain, into the controls
// the kernel reads. Expressions that feed several targets are evaluated
// once per sample through an expression table. Runs of consecutive targets
// (dense groups) go through a scalar, 256-bit or 512-bit kernel chosen at
// construction; all three give the same bits.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cpu.hpp"
#include "synth/modular/laws/parameter.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace double_double {
// The sum of the terms scale x signals[source] + offset at full binary64
// precision: exact products by fused multiply-add, TwoSum accumulation.
DoubleDouble evaluate_expression(std::span<const ModulationTerm> terms, std::span<const double> signals) noexcept;
}  // namespace double_double

namespace offset_storage {
// The compensated sum of the first `count` routes' terms source x scale +
// offset, scale and offset at their stored precision; (0, 0) for none. A
// count beyond the routes or a source beyond `sources` is a broken
// invariant.
DoubleDouble route_sum(std::span<const ModulationTerm> routes, std::size_t count,
                       std::span<const double> sources) noexcept;
}  // namespace offset_storage

enum class DenseKernel : std::uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The kernel for a longest dense group of `longest` targets: more than 7
// with AVX-512F and AVX2 the 512-bit kernel; 4 or more with AVX2 the
// 256-bit kernel; otherwise scalar. The 512-bit kernel runs in the 256-bit
// kernel's four-member steps: on the processors measured, a voice with a
// long group ran 1.2 to 1.5 times slower than with the scalar kernel when
// the overlay took eight members a step (in 512-bit registers, and still
// in two 256-bit halves), and faster than with it in four-member steps.
DenseKernel choose_dense_kernel(std::size_t longest, const base::CpuFeatures& cpu) noexcept;

struct OverlayBounds {
  float min = 0.0f;
  float max = 0.0f;
};

// out[i] = base[i] when value[i] is exactly 0, else clamp(base[i] +
// value[i], min, max) in binary64, rounded to binary32. The vector forms
// (AVX2, for both vector kernels) exist only on x86-64 and must be asked
// for only where the processor has them.
namespace overlay_kernels {
void clamp_scalar(const float* base, const double* value, const OverlayBounds* bounds, float* out,
                  std::size_t n) noexcept;
void clamp_avx2(const float* base, const double* value, const OverlayBounds* bounds, float* out,
                std::size_t n) noexcept;

// The single-term expressions of a dense group, one entry per member:
// scale and offset already rounded to binary32 (held widened), the signal
// index, and the bounds widened to binary64.
struct SingleTerms {
  const double* scale = nullptr;
  const double* offset = nullptr;
  const std::int32_t* source = nullptr;
  const double* min = nullptr;
  const double* max = nullptr;
};

// Saves controls[i] to bases[i], then does the clamp above in place with
// value[i] = offset[i] + scale[i] x signals[source[i]] evaluated in binary64
// (a separate multiply and add), lane by lane as the scalar evaluation does
// it. Every source must be within the signals.
void single_term_avx2(float* controls, float* bases, const SingleTerms& terms, const float* signals, std::size_t n) noexcept;
void single_term_avx2(float* controls, float* bases, const SingleTerms& terms, const double* signals, std::size_t n) noexcept;
}  // namespace overlay_kernels

class EffectiveOverlay {
 public:
  // None when the layout says the node has no modulation storage. The plan
  // and layout must agree (the compiler's guarantees; broken ones stop the
  // preparing thread). `domains` are the node's catalogue rows. The overlay
  // keeps a reference to the plan, which lives in the compiled program that
  // the voice holds for as long as the overlay exists.
  static std::optional<EffectiveOverlay> create(const ModulationPlan& plan, const std::optional<ModulationLayout>& layout,
                                                std::span<const ParameterDomain> domains, double internal_rate,
                                                const base::CpuFeatures& cpu);

  // Puts the bases back when the controls hold modulated values.
  void load_bases(std::span<float> controls) noexcept;
  void load_wide_bases(std::span<double> controls) noexcept;

  // Saves the current controls as bases and writes the modulated ones.
  void apply(std::span<float> controls, std::span<const float> signals) noexcept;
  void apply_from_wide(std::span<float> controls, std::span<const double> signals) noexcept;
  void apply_wide(std::span<double> controls, std::span<const double> signals) noexcept;

  const ModulationPlan& plan() const noexcept { return *plan_; }
  bool matches_plan(const ModulationPlan& plan) const noexcept;
  // The copy of a twin's values: its shape checked, then copied.
  void copy_from_checkpoint(const EffectiveOverlay& twin) noexcept;
  void check_checkpoint_twin(const EffectiveOverlay& twin) const noexcept;
  void copy_checked_twin(const EffectiveOverlay& twin) noexcept;
  // What changes as the overlay runs (its bases, the saved flag and the
  // expression table), from a twin copied whole since either was built:
  // the bounds and the kernel are then the same.
  void copy_running_state(const EffectiveOverlay& twin) noexcept;

  // Forgets that the controls hold modulated values (a snap rewrites them).
  void clear_saved() noexcept { saved_ = false; }

  bool saved() const noexcept { return saved_; }
  bool offset_law() const noexcept { return offset_law_; }
  DenseKernel dense_kernel() const noexcept { return kernel_; }
  std::size_t expression_table_size() const noexcept;
  bool has_expression_table() const noexcept { return has_table_; }
  std::span<const OverlayBounds> bounds() const noexcept { return bounds_; }
  std::span<const float> bases() const noexcept { return bases_; }

 private:
  template <typename Signal>
  void apply_narrow(std::span<float> controls, std::span<const Signal> signals, const char* table_message) noexcept;
  template <typename Signal>
  void fill_table(std::span<const Signal> signals, const char* message) noexcept;
  void run_dense(const DenseModulationGroup& group, const double* values, float* controls) noexcept;
  void prepare_single_terms();
  template <typename Signal>
  bool run_single_terms(std::size_t group_index, const DenseModulationGroup& group, std::span<const Signal> signals, float* controls) noexcept;

  const ModulationPlan* plan_ = nullptr;
  bool offset_law_ = false;
  bool has_table_ = false;
  // One value (law 0) or a (high, low) pair (law 1) per expression.
  std::vector<double> table_;
  std::vector<float> bases_;
  bool has_wide_bases_ = false;
  std::vector<double> wide_bases_;
  std::vector<OverlayBounds> bounds_;
  bool saved_ = false;
  DenseKernel kernel_ = DenseKernel::Scalar;
  // For the vector kernels: the dense members' single terms (filled only
  // when there is no expression table), whether each dense group consists
  // of single terms only, and the largest source those groups read.
  std::vector<double> single_scale_;
  std::vector<double> single_offset_;
  std::vector<std::int32_t> single_source_;
  std::vector<double> single_min_;
  std::vector<double> single_max_;
  std::vector<std::uint8_t> single_group_;
  std::int64_t single_max_source_ = -1;
};

}  // namespace synth
