/*
 * Turns a storage recipe into the shared resources the voices use, and makes further sets that
 * refer to the same data. Preparation takes an optional reservation of exactly the recipe's shared
 * size and splits one part after another from it, handing each to the object it pays for, until
 * nothing remains. Disagreement between recipe, counts and reservation is an invariant failure,
 * while a wavetable that cannot be bound only leaves an error in its own slot. A separate check
 * tells whether a patch's assets come from one given source.
 */
#include "synth/modular/provision/resource_plan.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "synth/modular/storage/grain_window.hpp"
#include "synth/modular/storage/records.hpp"

namespace synth {

namespace {

using dsp::ResourcePool;
using dsp::ResourceReservation;
using dsp::StorageSize;

using Reservation = std::optional<ResourceReservation>;

[[noreturn]] void counts_mismatch(const char* what, std::size_t left, std::size_t right) {
  base::invariant_failure(std::string("assertion failed: `(left == right)`: ") + what + ": " + std::to_string(left) +
                          " and " + std::to_string(right));
}

// The message strings are built only on a mismatch, so counts that agree cost no allocation.
void expect_equal(const char* what, std::size_t left, std::size_t right) {
  if (left != right) counts_mismatch(what, left, right);
}

// Splits the slot's storage and prepares its mixture plan; the storage goes
// back to the pool when the plan fails, and a present entry without geometry
// gives back the header it was counted.
MomentBankEntry prepare_wavetable(const WavetableSlotPlan& slot, Reservation& shared) {
  // Taken before the geometry test because the recipe counts a header for a present entry even
  // when it has no geometry. Skipping it would leave bytes in `shared` for the final check in
  // prepare to refuse.
  Reservation header = ResourcePool::split(shared, resource_records::wavetable_header());
  if (!slot.geometry) {
    // The header the recipe counted returns to the pool with `header`.
    return MomentBankEntry{nullptr, slot.entry.failure.value_or(WavetableMixtureError::InvalidRate)};
  }
  Reservation rows = ResourcePool::split(shared, slot.geometry->size);
  // Without a reservation there are no rows to lease, and the binding is made with an empty lease.
  std::optional<GeometryLease> lease;
  if (rows) lease = GeometryLease::from_reservation(std::move(rows));
  auto binding = WavetableRateBinding::bind(slot.geometry->request, std::move(lease));
  if (!binding) return MomentBankEntry{nullptr, binding.error()};
  return MomentBankEntry{shared_record::create(std::move(header), std::move(*binding)), std::nullopt};
}

// The window values in a block of their own and the owner record around
// them, both out of the slot's split.
dsp::SharedBacking<GrainWindowTable> prepare_window(const GrainWindowSlot& slot, Reservation& shared) {
  // Splits in two steps: the slot's total comes out of `shared`, then the record out of that, so
  // that `whole` is left with the values alone. If the record took 64 bytes and the values 4000, a
  // total of 4064 bytes would leave 4000.
  Reservation whole = ResourcePool::split(shared, slot.total);
  // Tested before the second split, which needs at least the record's bytes and allocations to be
  // there.
  if (whole && (whole->size().bytes < slot.record.bytes || whole->size().allocations < slot.record.allocations)) {
    base::invariant_failure_abort("checked grain-window owner split");
  }
  Reservation record = ResourcePool::split(whole, slot.record);
  const StorageSize values_size{slot.values.bytes, slot.values.bytes == 0 ? 0u : 1u};
  if (whole && whole->size() != values_size) {
    base::invariant_failure("assertion failed: `(left == right)`: grain-window values take their planned storage");
  }
  const GrainWindowRequest& request = slot.request;
  // Widened first so that the square and the exponential are computed in double. A width of 10
  // gives exp(-0.005), about 0.995.
  const double width = static_cast<double>(request.width);
  // Both the planned frames and the requested length are passed, because they differ when the
  // frame budget cut the window short. The table also takes over `whole`, which keeps the values'
  // reservation together with the values.
  GrainWindowTable table{grain_window::fill_values(slot.frames, request.length, request.width, request.peak,
                                                   request.window_shape(), std::exp(-0.5 / (width * width))),
                         std::move(whole)};
  return dsp::SharedBacking<GrainWindowTable>::create(std::move(record), std::move(table));
}

}  // namespace

// A recipe without a program counts zero nodes here instead of aborting; prepare refuses such a
// recipe itself. Grain windows and comb layouts both go by node, wavetables by recipe entry.
ResourceLayoutCounts ResourceLayoutCounts::of(const StorageRecipe& recipe) noexcept {
  const std::size_t nodes = recipe.program ? recipe.program->nodes.size() : 0;
  return {nodes, nodes, recipe.wavetables.size()};
}

// Mirrors StorageRecipe::plan_with: a part added to the shared size there is split off here under
// the same condition. Change one side without the other and a preparation with a reservation ends
// in an invariant failure. The pool is used only for the handle kept in the owner cell.
PreparedResources ResourcePlan::prepare(const StorageRecipe& recipe, const ResourceLayoutCounts& counts,
                                        const ResourcePool* pool, Reservation shared) {
  if (!recipe.program) base::invariant_failure_abort("resource plan of a compiled patch");
  const CompiledPatch& program = *recipe.program;
  // 1. With a pool the reservation is the recipe's shared part.
  if (shared && shared->size() != recipe.shared_size) {
    base::invariant_failure("assertion failed: `(left == right)`: shared reservation " +
                            dsp::debug_text(shared->size()) + ", recipe " + dsp::debug_text(recipe.shared_size));
  }
  // 2. The counts agree with the patch.
  expect_equal("grain-window slots per node", counts.grain_windows, program.nodes.size());
  expect_equal("comb layouts per grain-window slot", counts.combs, counts.grain_windows);
  expect_equal("wavetable slots per entry", counts.wavetables, recipe.wavetables.size());
  expect_equal("planned grain-window slots", recipe.grain_windows.slots.size(), counts.grain_windows);

  PreparedResources out;
  out.internal_rate = recipe.internal_rate;
  out.grain_window_bytes = recipe.grain_windows.value_bytes;

  // 3.-4. The phase-law tables, the generator return and the prefilter.
  if (!program.legacy_return) {
    out.reconstruction = ReconstructionTablesRef::from_reservation(
        ResourcePool::split(shared, resource_records::reconstruction_tables()), base::cpu_features());
    out.return_law = ReturnLaw::FilteredShared;
    // The trailing zero is the initial gain delay, which share_for_twin later carries over from
    // the set it copies.
    out.output_return = ReturnResources{
        dsp::SharedBacking<GeneratorReturnPlan>::create(
            ResourcePool::split(shared, resource_records::generator_return()), GeneratorReturnPlan::prepare()),
        0};
  } else {
    out.return_law = ReturnLaw::Legacy;
  }
  if (recipe.voices.moment20) {
    out.moment_prefilter = shared_record::create(ResourcePool::split(shared, resource_records::moment_prefilter()),
                                                 PrefilterKernel::prepare());
  }

  // 5. The wavetable slots, in order.
  if (counts.wavetables > StorageRecipe::kMaximumWavetables) {
    base::invariant_failure_abort("wavetable slot within the recipe");
  }
  out.moment_banks.resize(counts.wavetables);
  for (std::size_t j = 0; j < counts.wavetables; ++j) {
    // An absent entry leaves its bank in the default state, so the banks after it keep their
    // index.
    if (recipe.wavetables[j]) out.moment_banks[j] = prepare_wavetable(*recipe.wavetables[j], shared);
  }

  // 6. The comb layouts.
  out.comb_layouts.resize(counts.combs);
  plan_comb_layouts(program, out.internal_rate, out.comb_layouts);
  // The first layout in node order also becomes the single comb_layout. Nodes giving none, A, B
  // select A, while the list still holds all three results.
  for (const std::optional<CombLayout>& layout : out.comb_layouts) {
    if (layout && !out.comb_layout) out.comb_layout = layout;
  }

  // The patch's assets, prepared once by the compiler: each list entry is
  // another reference to the same bank, spectrum or reading levels, by the
  // index the nodes bind. An absent wavetable entry leaves its bank empty.
  out.wavetable_banks.reserve(program.wavetables.size());
  for (const CompiledWavetable& table : program.wavetables) out.wavetable_banks.push_back(table.bank);
  out.spectra.reserve(program.spectra.size());
  for (const CompiledSpectrum& spectrum : program.spectra) out.spectra.push_back(spectrum.prepared);
  out.samples.reserve(program.samples.size());
  for (const CompiledSample& sample : program.samples) {
    // A sample that was not prepared gets a default element instead of being skipped, which would
    // shift the index of those after it.
    out.samples.push_back(sample.prepared ? *sample.prepared : PreparedPatchSample{});
  }

  // 7. The grain windows: an own table, or a second reference to an
  // earlier one.
  out.grain_windows.resize(counts.grain_windows);
  // Ascending order is required: a shared slot takes its reference from an owner at a lower index,
  // which must already be built. For slots Own, None, Shared with owner 0, the third clones the
  // table made in the first round.
  for (std::size_t i = 0; i < counts.grain_windows; ++i) {
    const GrainWindowSlot& slot = recipe.grain_windows.slots[i];
    switch (slot.kind) {
      case GrainWindowSlot::Kind::None:
        break;
      case GrainWindowSlot::Kind::Shared:
        if (slot.owner >= i) base::invariant_failure_abort("shared grain window of an earlier node");
        // If the owner's place is empty, this one stays empty as well.
        if (out.grain_windows[slot.owner]) out.grain_windows[i].emplace(out.grain_windows[slot.owner]->clone_ref());
        break;
      case GrainWindowSlot::Kind::Own:
        out.grain_windows[i].emplace(prepare_window(slot, shared));
        break;
    }
  }

  // 8. The owner cell; nothing of the shared part may be left.
  Reservation cell = ResourcePool::split(shared, resource_records::owner_cell());
  // Holds a copy of the pool handle when a pool was given and an empty handle otherwise.
  out.owner.emplace(dsp::SharedBacking<PoolHandleCell>::create(
      std::move(cell), PoolHandleCell{pool ? std::optional<ResourcePool>(*pool) : std::nullopt}));
  // A reservation that still exists with zero size passes; only remaining bytes or allocations
  // count as left over.
  if (shared && !shared->size().is_zero()) {
    base::invariant_failure("assertion failed: `(left == right)`: shared reservation left over: " +
                            dsp::debug_text(shared->size()));
  }
  return out;
}

// True only if the samples, spectra, bindings and present wavetables all name this source. Empty
// lists pass, and so does an absent wavetable. A binding must match twice, by where it is
// installed and by what it refers to.
bool assets_owned_by(const CompiledPatch& program, std::uint64_t source) noexcept {
  const auto owned = [source](const auto& asset) { return asset.installed_source == source; };
  const auto binding_owned = [source](const CompiledAssetBinding& binding) {
    return binding.installed_source == source && binding.referred_source == source;
  };
  // A present wavetable carries the source itself, in its frames and in
  // its mixture plan.
  const auto table_owned = [source](const CompiledWavetable& table) {
    if (!table.present()) return true;
    // A table without a mixture entry is judged by its own source and that of its frames alone.
    return table.installed_source == source && table.frames_source == source &&
           (!table.entry || table.entry->installed_source == source);
  };
  return std::all_of(program.samples.begin(), program.samples.end(), owned) &&
         std::all_of(program.spectra.begin(), program.spectra.end(), owned) &&
         std::all_of(program.asset_bindings.begin(), program.asset_bindings.end(), binding_owned) &&
         std::all_of(program.wavetables.begin(), program.wavetables.end(), table_owned);
}

// Makes a second set over the same underlying data. No reservation is split, so the shared part is
// not charged again; only the lists themselves are new. The counts must fit the existing set,
// which must still hold its owner cell.
PreparedResources share_for_twin(const PreparedResources& resources, const ResourceLayoutCounts& counts) {
  expect_equal("twin grain-window slots", counts.grain_windows, resources.grain_windows.size());
  expect_equal("twin comb layouts", counts.combs, resources.comb_layouts.size());
  expect_equal("twin wavetable slots", counts.wavetables, resources.moment_banks.size());
  if (!resources.owner) base::invariant_failure_abort("prepared resources hold their owner cell");

  PreparedResources twin;
  twin.owner.emplace(resources.owner->clone_ref());
  twin.comb_layout = resources.comb_layout;
  twin.internal_rate = resources.internal_rate;
  twin.return_law = resources.return_law;
  if (resources.output_return) {
    const ReturnCoefficients& coefficients = resources.output_return->coefficients;
    // Starts as an empty pointer and is replaced in either branch: a pool-backed plan is shared
    // through clone_ref, a plain shared pointer by copying it.
    ReturnCoefficients copy = std::shared_ptr<const GeneratorReturnPlan>{};
    if (const auto* backing = std::get_if<dsp::SharedBacking<GeneratorReturnPlan>>(&coefficients)) {
      copy = backing->clone_ref();
    } else {
      copy = std::get<std::shared_ptr<const GeneratorReturnPlan>>(coefficients);
    }
    twin.output_return = ReturnResources{std::move(copy), resources.output_return->gain_delay};
  }
  twin.reconstruction = resources.reconstruction;
  twin.wavetable_banks = resources.wavetable_banks;
  twin.moment_banks = resources.moment_banks;
  twin.moment_prefilter = resources.moment_prefilter;
  twin.spectra = resources.spectra;
  twin.comb_layouts = resources.comb_layouts;
  twin.samples = resources.samples;
  // Window references are cloned one at a time, and empty places stay empty. Nodes that shared a
  // table in the source set share that same table here.
  twin.grain_windows.resize(resources.grain_windows.size());
  for (std::size_t i = 0; i < resources.grain_windows.size(); ++i) {
    if (resources.grain_windows[i]) twin.grain_windows[i].emplace(resources.grain_windows[i]->clone_ref());
  }
  // Copied unchanged, since the twin adds no window values of its own.
  twin.grain_window_bytes = resources.grain_window_bytes;
  return twin;
}

}  // namespace synth
