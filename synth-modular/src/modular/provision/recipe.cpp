/*
 * Computes the storage an instrument needs before its shared resources are built, and fills its
 * parameter matrices. The public plan overloads both lead to plan_with, which sizes the voices
 * first, then adds up the shared part piece by piece and sums the two. Nodes asking for the same
 * grain window are planned onto one table. A shape over the limits or a failed sum comes back as
 * an error, while a broken precondition aborts. The matrix builders differ only in the value they
 * put at a node and parameter index.
 */
#include "synth/modular/provision/recipe.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/invariant.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/storage/records.hpp"

namespace synth {

namespace {

using dsp::StorageSize;

std::expected<StorageSize, StorageLayoutError> add(StorageSize a, StorageSize b) noexcept { return a.checked_add(b); }

// The column of node n: its row's precision and count, value k from `value`.
template <class Value>
ParameterMatrix build_matrix(std::span<const MatrixRow> rows, const CompiledPatch& program, Value&& value) {
  ParameterMatrix out;
  out.columns.reserve(program.nodes.size());
  for (std::size_t n = 0; n < program.nodes.size(); ++n) {
    // Surplus rows are ignored, but a node without a row aborts, because its column would have
    // neither precision nor count.
    if (n >= rows.size()) base::invariant_failure_abort("compiled matrix row");
    const MatrixRow& row = rows[n];
    const CompiledNode& node = program.nodes[n];
    ParameterValues column = ParameterValues::zeros(row.precision, row.count);
    for (std::size_t k = 0; k < row.count; ++k) column.set(k, value(n, node, k));
    out.columns.push_back(std::move(column));
  }
  return out;
}

// The range check matters even where the returned descriptor is dropped: build_effective and
// copy_authored call this only to abort when a row counts more values than the node kind's
// catalogue holds.
const ParameterDomain& catalogue_row(const CompiledNode& node, std::size_t k) noexcept {
  const auto descriptors = parameter_descriptors(node.kind);
  if (k >= descriptors.size()) base::invariant_failure_abort("matrix value within its catalogue");
  return descriptors[k];
}

}  // namespace

// Walks the requests in node order and compares each one with the earlier owners. Only Own slots
// are candidates, so a Shared slot points straight at an owner and never at another Shared slot.
// Requests A, B, A give Own, Own, and Shared with owner 0.
std::expected<GrainWindowPlan, StorageLayoutError> GrainWindowPlan::plan(
    std::span<const std::optional<GrainWindowRequest>> requests) {
  GrainWindowPlan out;
  out.slots.resize(requests.size());
  // The budget is counted in frames and spent by owners alone; a shared slot costs nothing.
  std::uint64_t budget = kFrameBudget;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::optional<GrainWindowRequest>& request = requests[i];
    if (!request || !request->has_window()) continue;
    GrainWindowSlot& slot = out.slots[i];
    bool shared = false;
    for (std::size_t j = 0; j < i; ++j) {
      const GrainWindowSlot& earlier = out.slots[j];
      if (earlier.kind == GrainWindowSlot::Kind::Own && earlier.request.same_window(*request)) {
        slot.kind = GrainWindowSlot::Kind::Shared;
        slot.owner = static_cast<std::uint32_t>(j);
        shared = true;
        break;
      }
    }
    if (shared) continue;
    // A window larger than the remaining budget is cut short, not refused. With 100 frames left, a
    // request for 300 gets 100 frames, yet the slot keeps the full request, and later equal
    // requests share the shortened table.
    const std::uint64_t frames = std::min(budget, request->length);
    // Once the budget is spent, a new window gets no slot of its own. As this slot does not become
    // an owner, a later equal request cannot match it and ends here too.
    if (frames == 0) continue;
    slot.kind = GrainWindowSlot::Kind::Own;
    slot.frames = frames;
    slot.request = *request;
    slot.values = {frames * resource_records::kGrainWindowValueBytes, 1};
    slot.record = resource_records::grain_window_owner();
    auto total = add(slot.values, slot.record);
    if (!total) return std::unexpected(total.error());
    slot.total = *total;
    auto size = add(out.size, slot.total);
    if (!size) return std::unexpected(size.error());
    out.size = *size;
    budget -= frames;
    // Counts the values alone, whereas size also includes the owner records.
    out.value_bytes += slot.values.bytes;
  }
  return out;
}

std::expected<StorageRecipe, StorageLayoutError> StorageRecipe::plan(std::shared_ptr<const CompiledPatch> program,
                                                                     float sample_rate, std::uint64_t voice_count,
                                                                     bool checkpoint) {
  if (!program) base::invariant_failure_abort("storage recipe of a compiled patch");
  // The patch's wavetable entries: a present one carries its template or
  // the code its template failed with.
  // Kept on the stack: planning allocates only what its result holds (one
  // entry past the limit lets the limit refuse the patch).
  std::array<std::optional<WavetableEntry>, kMaximumWavetables + 1> entries;
  const std::size_t count = std::min(program->wavetables.size(), kMaximumWavetables + 1);
  for (std::size_t j = 0; j < count; ++j) {
    const std::optional<WavetableTemplateEntry>& entry = program->wavetables[j].entry;
    // An absent entry stays empty but keeps its index, so the entries after it still line up with
    // the patch's wavetables.
    if (!entry) continue;
    if (entry->failed()) {
      entries[j] = WavetableEntry{nullptr, static_cast<WavetableMixtureError>(entry->failure)};
    } else {
      entries[j] = WavetableEntry{entry->prepared, std::nullopt};
    }
  }
  // The null last argument makes plan_with derive the grain requests from its own node plans.
  return plan_with(std::move(program), sample_rate, voice_count, checkpoint,
                   std::span<const std::optional<WavetableEntry>>(entries.data(), count), nullptr);
}

// The requests go on as a pointer to the span so that an empty list differs from no list: an empty
// one given for a patch with nodes fails the count check in plan_with.
std::expected<StorageRecipe, StorageLayoutError> StorageRecipe::plan(
    std::shared_ptr<const CompiledPatch> program, float sample_rate, std::uint64_t voice_count, bool checkpoint,
    std::span<const std::optional<WavetableEntry>> wavetables,
    std::span<const std::optional<GrainWindowRequest>> grain_requests) {
  return plan_with(std::move(program), sample_rate, voice_count, checkpoint, wavetables, &grain_requests);
}

// Every part added to the shared size here must be split off again by ResourcePlan::prepare, under
// the same condition and with the same size, because that function ends by refusing a reservation
// with anything left in it.
std::expected<StorageRecipe, StorageLayoutError> StorageRecipe::plan_with(
    std::shared_ptr<const CompiledPatch> program_ref, float sample_rate, std::uint64_t voice_count, bool checkpoint,
    std::span<const std::optional<WavetableEntry>> wavetables,
    const std::span<const std::optional<GrainWindowRequest>>* given_requests) {
  if (!program_ref) base::invariant_failure_abort("storage recipe of a compiled patch");
  const CompiledPatch& program = *program_ref;
  // 3 (before the voices, which would refuse the nodes for another reason).
  if (program.nodes.size() > VoiceStoragePlan::kMaximumNodes || wavetables.size() > kMaximumWavetables) {
    return std::unexpected(StorageLayoutError::InvalidShape);
  }
  // 1. The voices.
  auto voices = VoiceStoragePlan::plan(program, sample_rate, voice_count, wavetables.size());
  if (!voices) return std::unexpected(voices.error());
  StorageRecipe out;
  out.voices = std::move(*voices);
  // 2. The macros at their initial values.
  out.macros = control_law::initial_macros(program);
  // 4.
  out.internal_rate = out.voices.internal_rate;

  // 5. The shared base.
  StorageSize shared = resource_records::owner_cell();
  // Only a patch without the legacy return pays for the tables and the return plan, the same test
  // prepare uses before it splits them.
  if (!program.legacy_return) {
    auto next = StorageSize::checked_total4(shared, resource_records::reconstruction_tables(),
                                            resource_records::generator_return(), {});
    if (!next) return std::unexpected(next.error());
    shared = *next;
  }
  if (out.voices.moment20) {
    auto next = add(shared, resource_records::moment_prefilter());
    if (!next) return std::unexpected(next.error());
    shared = *next;
  }

  // 6. Wavetables: every present entry a header, and its mip geometry at
  // 32 x the internal rate when that rate is a positive normal number.
  const double geometry_rate = static_cast<double>(out.internal_rate) * 32.0;
  // isnormal drops zero, subnormal, infinite and NaN rates, and the comparison drops negative
  // ones. At 48000 Hz with two sub-steps the internal rate is 96000 and the geometry rate 3072000.
  const bool geometry_possible = std::isnormal(geometry_rate) && geometry_rate > 0.0;
  out.wavetables.reserve(wavetables.size());
  for (const std::optional<WavetableEntry>& entry : wavetables) {
    if (!entry) {
      // The empty slot holds the position, since prepare reads the slots and fills the banks by
      // the same index.
      out.wavetables.emplace_back();
      continue;
    }
    WavetableSlotPlan slot{*entry, std::nullopt};
    if (geometry_possible && entry->wavetable && !entry->failure) {
      // A request that cannot be made does not fail the plan. The slot just has no geometry, only
      // its header is counted, and prepare_wavetable later records an error for it.
      if (auto request = WavetableGeometryRequest::make(entry->wavetable, geometry_rate)) {
        // The size is read before the request is moved into the slot on the next line. Zero bytes
        // count as zero allocations.
        const StorageSize size{request->byte_size, request->byte_size == 0 ? 0u : 1u};
        slot.geometry = WavetableGeometry{std::move(*request), size};
        auto next = add(shared, size);
        if (!next) return std::unexpected(next.error());
        shared = *next;
      }
    }
    auto next = add(shared, resource_records::wavetable_header());
    if (!next) return std::unexpected(next.error());
    shared = *next;
    out.wavetables.push_back(std::move(slot));
  }

  // 7. Grain windows, one slot per node: without given requests, each
  // granular node asks for the birth window its node plan found.
  // On the stack, as the wavetable entries: at most the node limit.
  std::array<std::optional<GrainWindowRequest>, VoiceStoragePlan::kMaximumNodes> planned;
  if (!given_requests) {
    if (out.voices.nodes.size() != program.nodes.size()) base::invariant_failure_abort("node plans per node");
    for (std::size_t n = 0; n < program.nodes.size(); ++n) {
      if (program.nodes[n].kind.type != NodeType::Granular) continue;
      if (out.voices.nodes[n].birth_window) planned[n] = GrainWindowRequest::for_window(out.voices.nodes[n].birth_window);
    }
  }
  // The view covers only the first nodes.size() elements of the stack array, which the limit check
  // at the top keeps within its bounds.
  const std::span<const std::optional<GrainWindowRequest>> grain_requests =
      given_requests ? *given_requests
                     : std::span<const std::optional<GrainWindowRequest>>(planned.data(), program.nodes.size());
  if (grain_requests.size() != program.nodes.size()) base::invariant_failure_abort("grain requests per node");
  auto windows = GrainWindowPlan::plan(grain_requests);
  if (!windows) return std::unexpected(windows.error());
  out.grain_windows = std::move(*windows);
  auto with_windows = add(shared, out.grain_windows.size);
  if (!with_windows) return std::unexpected(with_windows.error());
  out.shared_size = *with_windows;

  // 8.-9.
  out.voice_size = checkpoint || out.voices.moment20 ? out.voices.doubled : out.voices.single;
  auto total = add(out.voice_size, out.shared_size);
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  out.program = std::move(program_ref);
  return out;
}

// Puts the authored value through its own descriptor's clamp at the given sample rate; macros play
// no part here.
ParameterMatrix ParameterMatrix::build_clamped(std::span<const MatrixRow> rows, const CompiledPatch& program,
                                               float sample_rate) {
  return build_matrix(rows, program, [&](std::size_t, const CompiledNode& node, std::size_t k) {
    return catalogue_row(node, k).clamp_checked(node.parameters.get(k), sample_rate);
  });
}

// Lets the control law combine the authored value with the macros. The catalogue lookup beside it
// serves only as the range check.
ParameterMatrix ParameterMatrix::build_effective(std::span<const MatrixRow> rows, const CompiledPatch& program,
                                                 float sample_rate, const MacroValues& macros) {
  return build_matrix(rows, program, [&](std::size_t n, const CompiledNode& node, std::size_t k) {
    catalogue_row(node, k);
    return control_law::effective_value(program, node.parameters.get(k), macros, sample_rate, n, k);
  });
}

ParameterMatrix ParameterMatrix::copy_authored(std::span<const MatrixRow> rows, const CompiledPatch& program) {
  // Checks the counts before a column is built, so the copy neither drops nor invents a parameter.
  // The loop stops at the shorter list and leaves a missing row to the abort in build_matrix.
  for (std::size_t n = 0; n < program.nodes.size() && n < rows.size(); ++n) {
    if (rows[n].count != program.nodes[n].parameters.size()) base::invariant_failure_abort("planned matrix storage");
  }
  return build_matrix(rows, program, [](std::size_t, const CompiledNode& node, std::size_t k) {
    catalogue_row(node, k);
    return node.parameters.get(k);
  });
}

}  // namespace synth
