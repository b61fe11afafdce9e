/*
 * Runs the output preflight on a configuration, with the given resource pool when there is one,
 * and on success packs the inputs into an EngineSetup; a refusal returns the preflight's error
 * text and builds no setup.
 */
#include "synth/output/source.hpp"

#include <utility>

namespace synth::output::source {

std::expected<EngineSetup, std::string> stage_output(EngineSettings config, EngineOutputSettings settings,
                                                     std::uint64_t command_capacity,
                                                     std::optional<dsp::ResourcePool> resolver, bool scene) {
  const auto checked = resolver ? output_engine::preflight_resolved(settings, config, *resolver)
                                : output_engine::preflight(settings, config);
  // Preflight has to come before the moves below, which hand config, settings and resolver over to
  // the setup.
  if (!checked) return std::unexpected(checked.error());
  return EngineSetup{std::move(config), std::move(settings), command_capacity, std::move(resolver), scene};
}

}  // namespace synth::output::source
