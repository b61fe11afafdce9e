#pragma once
// The synthesizer half of a session output: the instrument set started with
// the session's fixed engine options, built at the rate the device gives
// into the prepared output, and the source-program controller through which
// the session publishes what plays.
#include <expected>
#include <memory>
#include <optional>

#include "audio/output/start.hpp"
#include "dsp/memory/resources.hpp"
#include "engine/infra/audio/publication.hpp"
#include "engine/infra/audio/session/worker.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/output/output_engine.hpp"

namespace engine::audio::session_output {

// Replacement with 8 tail slots and a 32-frame latency reservation, source
// programs with their callback limits, a direct render, nothing else.
synth::output::EngineOutputSettings engine_settings();

// How the output start is asked to build the engine. The session itself
// always asks for the default: the budgeted build of its options, with no
// resolver and not through a scene.
struct OutputBuild {
  std::optional<dsp::ResourcePool> resolver;
  bool scene = false;
};

// Starts an output for the session's plan with the fixed options; the
// running output's controller is the session's view of it.
std::expected<::audio::DesktopOutput, ::audio::AudioCoreError> start_output(std::shared_ptr<::audio::Backend> backend,
                                                                        const SessionOutputPlan& plan,
                                                                        OutputBuild build = {});

// The session's view of an output's source-program controller.
std::shared_ptr<SourceProgramController> source_controller(synth::SourceProgramController controller);

} // namespace engine::audio::session_output
