#pragma once
// A compiled patch with the storage plan and the prepared resources its
// voices are created from.
#include <memory>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/storage/voice.hpp"

namespace bench_support {

struct VoiceRig {
  std::shared_ptr<const synth::CompiledPatch> program;
  synth::VoiceStoragePlan plan;
  synth::PreparedResources resources;
};

}  // namespace bench_support
