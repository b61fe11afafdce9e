#pragma once
// The synthesizer half of a session output: the instrument set staged with
// the session's fixed engine options, built at the rate the device gives
// into the prepared output, and the source-program controller through which
// the session publishes what plays.
#include <memory>

#include "audio/output/start.hpp"
#include "engine/infra/audio/publication.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/output/output_engine.hpp"

namespace engine::audio::session_output {

// Replacement with 8 tail slots and a 32-frame latency reservation, source
// programs with their callback limits, a direct render, nothing else.
synth::output::EngineOutputSettings engine_settings();

// The stage an output start calls with its command capacity: the instrument
// set with the fixed options, checked before any stream opens.
::audio::EngineStage engine_stage(synth::EngineSettings instrument);

// The session's view of an output's source-program controller.
std::shared_ptr<SourceProgramController> source_controller(synth::SourceProgramController controller);

} // namespace engine::audio::session_output
