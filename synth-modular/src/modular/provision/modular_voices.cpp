/*
 * Creates the voices of a planned patch together, one per planned slot: the recipe supplies the
 * program, rate and slot count, and the voices are built against one set of prepared resources.
 */
#include "synth/modular/provision/modular_voices.hpp"

#include "base/invariant.hpp"

namespace synth {

std::vector<ModularVoice> ModularVoices::build(const StorageRecipe& recipe, const PreparedResources& resources) {
  if (!recipe.program) base::invariant_failure_abort("modular voices of a compiled patch");
  const VoiceStoragePlan& plan = recipe.voices;
  std::vector<ModularVoice> voices;
  voices.reserve(plan.voice_slots);
  for (std::uint64_t v = 0; v < plan.voice_slots; ++v) {
    voices.push_back(ModularVoice::create(recipe.program, plan.sample_rate, v, plan.voice_slots, resources, plan));
  }
  return voices;
}

}  // namespace synth
