// The cold twin and the staged storage of a modular instrument.
#include "synth/modular/host/staging/twin.hpp"

#include <utility>

#include "base/invariant.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/provision/modular_voices.hpp"
#include "synth/modular/provision/resource_plan.hpp"

namespace synth {

namespace {

constexpr const char* kExactResources = "cold twin uses its owner's exact resources";

// Compares shape alone: the column count, then each column's precision and length. Values may
// differ, which lets the check run before they are copied.
bool same_columns(const ParameterMatrix& a, const ParameterMatrix& b) noexcept {
  if (a.columns.size() != b.columns.size()) return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (a.columns[i].precision() != b.columns[i].precision() || a.columns[i].size() != b.columns[i].size()) {
      return false;
    }
  }
  return true;
}

// The twin's records are the owner's shared ones, list for list, under the
// same owner cell.
bool same_resources(const PreparedResources& a, const PreparedResources& b) noexcept {
  // Both sides need an owner cell and it must be the same one, so equal resources prepared
  // separately are refused.
  if (!a.owner || !b.owner || !a.owner->same_block(*b.owner)) return false;
  if (a.internal_rate != b.internal_rate || a.return_law != b.return_law) return false;
  if (a.moment_prefilter != b.moment_prefilter || a.wavetable_banks != b.wavetable_banks || a.spectra != b.spectra) {
    return false;
  }
  // Reconstruction and the output return are compared by presence, comb layouts and samples by
  // count; their contents are not looked at here.
  if (a.reconstruction.has_value() != b.reconstruction.has_value()) return false;
  if (a.moment_banks.size() != b.moment_banks.size() || a.comb_layouts.size() != b.comb_layouts.size() ||
      a.grain_windows.size() != b.grain_windows.size() || a.samples.size() != b.samples.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.moment_banks.size(); ++i) {
    if (a.moment_banks[i].binding != b.moment_banks[i].binding) return false;
  }
  for (std::size_t i = 0; i < a.grain_windows.size(); ++i) {
    // Presence has to agree first, because the next line dereferences both windows once the first
    // is known to exist.
    if (a.grain_windows[i].has_value() != b.grain_windows[i].has_value()) return false;
    if (a.grain_windows[i] && !a.grain_windows[i]->same_block(*b.grain_windows[i])) return false;
  }
  return a.output_return.has_value() == b.output_return.has_value();
}

// Indexes `from` by the column count of `to`, so the two must already agree in shape; create
// settles this through uses_owner_resources.
void copy_columns(ParameterMatrix& to, const ParameterMatrix& from) {
  for (std::size_t i = 0; i < to.columns.size(); ++i) to.columns[i].copy_from(from.columns[i]);
}

}  // namespace

// Builds voices against the resources handed in, which for a twin are the shared ones. A
// monophonic plan gives a single voice on the heap, any other plan a pool laid out for its voice
// slots.
VoiceBank build_voice_bank(const StorageRecipe& recipe, const PreparedResources& resources) {
  const VoiceStoragePlan& plan = recipe.voices;
  const CompiledPatch& program = *recipe.program;
  if (plan.monophonic) {
    // The one voice is built in place: the plan counts one block for it.
    MonoConfig config;
    // The play mode's configuration is taken whole when present. The program's own monophonic
    // record supplies just the glide and its application, and with neither the MonoConfig defaults
    // stand.
    if (program.play_mode.monophonic) {
      config = *program.play_mode.monophonic;
    } else if (program.monophonic) {
      config.glide = program.monophonic->glide;
      config.glide_application = program.monophonic->glide_application;
    }
    ModularVoice voice = ModularVoice::create(recipe.program, plan.sample_rate, 0, 1, resources, plan);
    return VoiceBank::mono(std::make_unique<MonoModularVoice>(MonoModularVoice::create(std::move(voice), config)));
  }
  return VoiceBank::poly(VoicePoolLayout::of(plan.voice_slots), ModularVoices::build(recipe, resources));
}

namespace cold_twin {

// Adds one render history record to the plan's single-instrument size. A failed addition is
// returned as the error, so the caller must test it before reserving.
std::expected<dsp::StorageSize, StorageLayoutError> storage_size(const VoiceStoragePlan& plan) noexcept {
  return plan.single.checked_add(dsp::StorageSize{sizeof(RenderHistoryRecord), 1});
}

// Tests that a twin can exchange state with its owner: the same non-null patch, shared resources,
// equal rate, matrices of equal shape and voices whose checkpoints match. Current parameter values
// are not compared.
bool uses_owner_resources(const ModularInstrumentState& owner, const ModularInstrumentState& twin) noexcept {
  return owner.patch == twin.patch && owner.patch != nullptr && same_resources(owner.resources, twin.resources) &&
         owner.sample_rate == twin.sample_rate && same_columns(owner.authored, twin.authored) &&
         same_columns(owner.effective, twin.effective) && owner.voices.checkpoint_matches(twin.voices);
}

// Assembles the whole twin in locals and attaches it to the owner as the last step. If staged
// storage exists already, the call changes nothing and the reservation passed in ends with its
// parameter.
void create(ModularInstrumentState& owner, const StorageRecipe& recipe,
            std::optional<dsp::ResourceReservation> reservation) {
  if (owner.staged) return;
  const VoiceStoragePlan& plan = recipe.voices;
  const CompiledPatch& program = *owner.patch;
  // The twin's matrices in the owner's layouts, the owner's prepared
  // resources shared, and voices of its own built the owner's way.
  PreparedResources resources = share_for_twin(owner.resources, ResourceLayoutCounts::of(recipe));
  // The voices are built while `resources` is still a local, since the initializer below moves it
  // into the twin.
  VoiceBank voices = build_voice_bank(recipe, resources);
  ModularInstrumentState twin{
      .expression = owner.expression,
      .clock = owner.clock,
      .voice = owner.voice,
      .staged = nullptr,
      .live_reservation = std::nullopt,
      .staged_reservation = std::nullopt,
      .pool = std::nullopt,
      .patch = owner.patch,
      .macros = owner.macros,
      .voices = std::move(voices),
      .authored = ParameterMatrix::build_clamped(plan.matrix_rows, program, plan.sample_rate),
      .effective = ParameterMatrix::build_effective(plan.matrix_rows, program, plan.sample_rate, owner.macros),
      .resources = std::move(resources),
      .memory = owner.memory,
      .tuning = owner.tuning,
      .sample_rate = plan.sample_rate,
      .has_musical_clock = owner.has_musical_clock,
      .staged_render = owner.staged_render,
      .report = RenderReport{},
  };
  // The check must precede the copies: copy_columns does no shape test of its own, and a mismatch
  // here stops the program.
  if (!uses_owner_resources(owner, twin)) base::invariant_failure_abort(kExactResources);
  // Then the twin takes the owner's voices and values as they stand.
  twin.voices.checkpoint_copy(owner.voices);
  copy_columns(twin.authored, owner.authored);
  copy_columns(twin.effective, owner.effective);

  // The reservation is stored on the owner beside the storage it accounts for, not inside the
  // twin, whose own reservation fields stay empty.
  owner.staged.reset(new StagedStorage{StagedBlockState{}, RenderReport{}, std::move(twin)});
  owner.staged_reservation = std::move(reservation);
}

ModularInstrumentState* of(ModularInstrumentState& owner) noexcept {
  return owner.staged ? &owner.staged->twin : nullptr;
}
const ModularInstrumentState* of(const ModularInstrumentState& owner) noexcept {
  return owner.staged ? &owner.staged->twin : nullptr;
}

}  // namespace cold_twin

// Null has two causes: no staged storage yet, or storage created without a pool reservation.
const dsp::ResourceReservation* staged_reservation(const ModularInstrumentState& owner) noexcept {
  return owner.staged && owner.staged_reservation ? &*owner.staged_reservation : nullptr;
}

// Creates the twin on first need and succeeds at once when it exists. Memory is reserved before
// anything is built, so a refusal by the pool returns an error with the owner unchanged.
std::expected<void, AdmissionError> ensure_staged_storage(ModularInstrumentState& owner) {
  if (owner.staged) return {};
  // The recipe is planned again from the live voice count, so the twin's layout follows the voices
  // the owner has now.
  const std::uint64_t voices = owner.voices.voices().size();
  const auto recipe = StorageRecipe::plan(owner.patch, owner.sample_rate, voices, true);
  if (!recipe) base::invariant_failure_abort("an existing instrument retains its validated layout");
  std::optional<dsp::ResourceReservation> reservation;
  // An owner without both a live reservation and a pool gets its twin unreserved, and create then
  // receives an empty optional.
  if (owner.live_reservation && owner.pool) {
    const auto size = cold_twin::storage_size(recipe->voices);
    if (!size) base::invariant_failure_abort("an existing instrument retains its validated layout");
    auto reserved = owner.pool->try_reserve(*size);
    if (!reserved) return std::unexpected(admission_from_pool(reserved.error()));
    reservation = std::move(*reserved);
  }
  cold_twin::create(owner, *recipe, std::move(reservation));
  return {};
}

}  // namespace synth
