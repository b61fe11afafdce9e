#pragma once
// The resources a modular instrument prepares once for all its voices, paid
// for block by block out of the shared part of the instrument's
// reservation, which the storage recipe sized: the shared part is used up to
// the last byte and allocation, and any difference between the recipe and
// the construction is a broken invariant. A checkpoint twin shares the same
// records by reference.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "dsp/memory/resources.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/provision/recipe.hpp"
#include "synth/modular/storage/float_environment.hpp"
#include "synth/modular/storage/voice.hpp"

namespace synth {

// The lengths of an instrument's resource lists.
struct ResourceLayoutCounts {
  std::size_t grain_windows = 0;
  std::size_t combs = 0;
  std::size_t wavetables = 0;

  friend constexpr bool operator==(const ResourceLayoutCounts&, const ResourceLayoutCounts&) = default;

  static ResourceLayoutCounts of(const StorageRecipe& recipe) noexcept;
};

struct ResourcePlan {
  // Prepares every resource of the recipe. With a pool, `shared` must be
  // exactly the recipe's shared size and is consumed to nothing; the counts
  // must agree with the patch. Mismatches end the thread. A wavetable whose
  // mixture cannot be prepared gives its storage back and records its code.
  static PreparedResources prepare(const StorageRecipe& recipe, const ResourceLayoutCounts& counts,
                                   const dsp::ResourcePool* pool, std::optional<dsp::ResourceReservation> shared);
};

// True when every installed asset of the patch was installed for `source`
// (installed-source identities are nonzero; 0 is an asset never installed):
// every sample and every spectrum; every asset binding, itself and in the
// asset it refers to; every wavetable that carries a bank or an entry,
// itself, in its frames and in its mixture plan. A patch without assets
// gives true.
bool assets_owned_by(const CompiledPatch& program, std::uint64_t source) noexcept;

// Node i's comb layout at the internal rate into out[i]: a layout for a
// comb resonator, none for every other kind.
void plan_comb_layouts(const CompiledPatch& program, double internal_rate, std::span<std::optional<CombLayout>> out);

// A second set of the same shared records for a twin whose counts must equal
// the prepared ones; the owner cell gains a holder.
PreparedResources share_for_twin(const PreparedResources& resources, const ResourceLayoutCounts& counts);

}  // namespace synth
