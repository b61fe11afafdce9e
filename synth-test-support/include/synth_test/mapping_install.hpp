#pragma once
// Mapping installs for the tests and benchmarks, prepared as the engine's
// replacement prepares them: a second compiled patch of the same topology,
// one record per voice of the instrument (and of its cold twin), each with
// an overlay of the new patch for every node, and, for an instrument
// admitted to a pool, the claims reserved from that pool.
#include <memory>
#include <optional>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping.hpp"

namespace synth_test {

struct MappingInstallRequest {
  std::vector<synth::ModularControl> controls{};
  std::optional<synth::MappingStates> states{};
  dsp::StorageSize staged_credit{};
  dsp::StorageSize new_credit{};
};

// An install of `next` for `instrument` as it is now. With a live
// reservation the mapping claim holds `new_credit` once per party (the
// instrument and its twin) and the retired and staged claims are empty
// reservations of the same pool; without one the install has no claims.
std::shared_ptr<synth::MappingContinuation> prepare_mapping(const synth::ModularInstrument& instrument,
                                                            std::shared_ptr<const synth::CompiledPatch> next,
                                                            MappingInstallRequest request = {});

}  // namespace synth_test
