/*
 * Assembles a mapping install from an instrument's current state and a compiled patch: it plans
 * voice storage for the patch, fills the mapping with records, then attaches the caller's
 * controls, states and credits and any pool claims. The plan comes first because the overlays are
 * built from its modulation entries. A failed plan or reservation aborts, so a returned install
 * has all its parts.
 */
#include "synth_test/mapping_install.hpp"

#include <utility>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/storage/voice.hpp"

namespace synth_test {

std::shared_ptr<synth::MappingContinuation> prepare_mapping(const synth::ModularInstrument& instrument,
                                                            std::shared_ptr<const synth::CompiledPatch> next,
                                                            MappingInstallRequest request) {
  const synth::ModularInstrumentState& state = instrument.state();
  const auto voices = state.voices.voices();
  // With no voices there is no internal rate to read, so the sample rate is used and the record
  // list stays empty.
  const float internal_rate = voices.empty() ? state.sample_rate : voices[0].internal_rate();
  const auto plan = synth::VoiceStoragePlan::build(*next, internal_rate);
  if (!plan) base::invariant_failure_abort("test mapping patch plans");

  auto install = std::make_shared<synth::MappingContinuation>();
  install->covers_twin = state.staged != nullptr;
  synth::PreparedMapping& m = install->mapping;
  m.old_program = state.patch;
  m.new_program = next;
  m.sample_rate = state.sample_rate;
  m.internal_rate = internal_rate;
  m.voices_per_slot = voices.size();
  m.slot_programs = {next, install->covers_twin ? next : nullptr};
  // Entry i is i: nodes keep their positions, which fits two patches of one topology.
  for (std::uint32_t i = 0; i < next->node_count(); ++i) m.nodes.push_back(i);
  const std::size_t parties = install->covers_twin ? 2 : 1;
  // Two parties of 8 voices give 16 records, all holding the same patch.
  for (std::size_t r = 0; r < parties * voices.size(); ++r) {
    synth::MappingInstallRecord record{next, {}};
    for (std::uint32_t i = 0; i < next->node_count(); ++i) {
      const synth::CompiledNode& row = next->nodes[i];
      record.overlays.push_back(synth::EffectiveOverlay::create(row.modulation, plan->modulation[i],
                                                                synth::parameter_descriptors(row.kind),
                                                                internal_rate, base::cpu_features()));
    }
    m.records.push_back(std::move(record));
  }
  install->controls = std::move(request.controls);
  install->states = std::move(request.states);
  install->staged_credit = request.staged_credit;
  install->new_credit = request.new_credit;
  if (state.live_reservation && state.pool) {
    const dsp::ResourcePool& pool = *state.pool;
    // The claim pays for both parties, so a twin doubles new_credit; a scaling that yields no
    // result aborts before anything is reserved.
    const auto claimed = request.new_credit.checked_scale(parties);
    if (!claimed) base::invariant_failure_abort("test mapping claim size");
    auto claim = pool.try_reserve(*claimed);
    auto retired = pool.try_reserve({});
    auto staged = pool.try_reserve({});
    if (!claim || !retired || !staged) base::invariant_failure_abort("test mapping claims fit the pool");
    install->mapping_claim.emplace(std::move(*claim));
    install->retired_claim.emplace(std::move(*retired));
    install->staged_claim.emplace(std::move(*staged));
    install->pool = pool;
  }
  return install;
}

}  // namespace synth_test
