#pragma once
// The voices of a modular instrument, one per planned voice slot.
#include <vector>

#include "synth/modular/provision/recipe.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {

struct ModularVoices {
  // Voice i of the recipe's slots at its sanitised sample rate, each with
  // its own reference to the compiled patch; the array is one block of
  // exactly that many voices.
  static std::vector<ModularVoice> build(const StorageRecipe& recipe, const PreparedResources& resources);
};

}  // namespace synth
