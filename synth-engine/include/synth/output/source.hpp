#pragma once
// The staged source of an output start: the instrument set, the engine
// options, the command capacity, the optional resolver and the scene flag,
// checked together before the output worker builds anything from them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dsp/memory/resources.hpp"
#include "synth/engine/engine.hpp"
#include "synth/output/output_engine.hpp"

namespace synth::output {

struct EngineSetup {
  EngineSettings config;
  EngineOutputSettings settings;
  std::uint64_t command_capacity = 0;
  std::optional<dsp::ResourcePool> resolver;
  bool scene = false;
};

namespace source {

// Runs the preflight (with the admission check when a resolver is given)
// and returns everything moved into the set-up; on a refusal everything is
// dropped, the resolver handle included, and the check's text is returned.
std::expected<EngineSetup, std::string> stage_output(EngineSettings config, EngineOutputSettings settings,
                                                     std::uint64_t command_capacity,
                                                     std::optional<dsp::ResourcePool> resolver, bool scene);

}  // namespace source
}  // namespace synth::output
