#pragma once
// The storage recipe of a modular instrument: before anything is built it
// works out, from the compiled patch, the sample rate, the voice count and
// whether a checkpoint twin is wanted, exactly how many allocations and
// bytes the instrument will hold (every voice, the parameter matrices and
// the resources all voices share), and which granular nodes get a window
// table and which wavetables get mip geometry. Also the parameter
// matrices: one column of values per node, laid out by the matrix rows.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/modular/laws/parameter.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/storage/grain_window.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

using StorageLayoutError = dsp::StorageLayoutError;

// A present wavetable entry: its template, or the code its template failed
// with (then it has no geometry).
struct WavetableEntry {
  std::shared_ptr<const WavetableTemplate> wavetable;
  std::optional<WavetableMixtureError> failure;
};

// The mip geometry of a present entry: its request at 32 x the internal
// rate, one mixture-plan row per level.
struct WavetableGeometry {
  WavetableGeometryRequest request;
  dsp::StorageSize size{};
};

struct WavetableSlotPlan {
  WavetableEntry entry;
  std::optional<WavetableGeometry> geometry;
};

// One node's grain window: none, the window of an earlier node, or its own
// table of `frames` values (the first frames of the request's length).
struct GrainWindowSlot {
  enum class Kind : std::uint8_t { None = 0, Shared = 1, Own = 2 };

  Kind kind = Kind::None;
  // Shared: the node whose window it uses.
  std::uint32_t owner = 0;
  // Own:
  std::uint64_t frames = 0;
  dsp::StorageSize values{};
  dsp::StorageSize record{};
  dsp::StorageSize total{};
  GrainWindowRequest request{};
};

// The grain windows of an instrument, within 65536 stored frames.
struct GrainWindowPlan {
  static constexpr std::uint64_t kFrameBudget = 65536;

  std::vector<GrainWindowSlot> slots;
  dsp::StorageSize size{};
  std::uint64_t value_bytes = 0;

  // One request per node position (none for a node without a window): an
  // equal request shares the earlier window; otherwise the window takes
  // what is left of the budget, and a node finding none left gets none.
  static std::expected<GrainWindowPlan, StorageLayoutError> plan(
      std::span<const std::optional<GrainWindowRequest>> requests);
};

// The storage of an instrument's lists of prepared resources: one slot per
// wavetable entry (one allocation when there is any) and, per node, a comb
// layout and a grain-window slot (two allocations when there is any node),
// and one reference per patch sample, per point-law bank and per spectrum
// (one allocation for each list that has any).
dsp::StorageSize resource_list_storage(std::size_t nodes, std::size_t wavetable_entries, std::size_t samples = 0,
                                       std::size_t banks = 0, std::size_t spectra = 0) noexcept;

struct StorageRecipe {
  static constexpr std::size_t kMaximumWavetables = kMaximumWavetableEntries;

  VoiceStoragePlan voices;
  float internal_rate = 48000.0f;
  MacroValues macros{ValuePrecision::Binary32};
  // One per wavetable entry of the patch: absent, or present.
  std::vector<std::optional<WavetableSlotPlan>> wavetables;
  GrainWindowPlan grain_windows;
  std::shared_ptr<const CompiledPatch> program;
  dsp::StorageSize shared_size{};
  dsp::StorageSize voice_size{};
  dsp::StorageSize total{};

  // The recipe of `program`; `checkpoint` asks for a cold twin of the
  // voices. The wavetable entries are those the patch carries, and each
  // granular node asks for the birth window its node plan found.
  static std::expected<StorageRecipe, StorageLayoutError> plan(std::shared_ptr<const CompiledPatch> program,
                                                               float sample_rate, std::uint64_t voice_count,
                                                               bool checkpoint);
  // The same with the patch's wavetable entries given (none for an empty
  // entry) and each node's grain-window request.
  static std::expected<StorageRecipe, StorageLayoutError> plan(
      std::shared_ptr<const CompiledPatch> program, float sample_rate, std::uint64_t voice_count, bool checkpoint,
      std::span<const std::optional<WavetableEntry>> wavetables,
      std::span<const std::optional<GrainWindowRequest>> grain_requests);

private:
  static std::expected<StorageRecipe, StorageLayoutError> plan_with(
      std::shared_ptr<const CompiledPatch> program, float sample_rate, std::uint64_t voice_count, bool checkpoint,
      std::span<const std::optional<WavetableEntry>> wavetables,
      const std::span<const std::optional<GrainWindowRequest>>* given_requests);
};

// One column of parameter values per node, each of its matrix row's count
// and precision.
struct ParameterMatrix {
  std::vector<ParameterValues> columns;

  // The authored values clamped to their catalogue rows at the sample rate.
  static ParameterMatrix build_clamped(std::span<const MatrixRow> rows, const CompiledPatch& program,
                                       float sample_rate);
  // The authored values through the control law with `macros`.
  static ParameterMatrix build_effective(std::span<const MatrixRow> rows, const CompiledPatch& program,
                                         float sample_rate, const MacroValues& macros);
  // The authored values as stored.
  static ParameterMatrix copy_authored(std::span<const MatrixRow> rows, const CompiledPatch& program);
};

}  // namespace synth
