// The synthesizer's engine set-up of an output start: staged on the
// starter's thread, built on the output worker thread once the stream's rate
// is known, by one of the four constructions the set-up chooses.
#include <memory>
#include <utility>

#include "audio/engine_output/engine_output.hpp"
#include "synth/engine/budget.hpp"
#include "synth/output/output_engine.hpp"
#include "synth/output/prepare_scene.hpp"
#include "synth/output/prepared_output.hpp"

namespace audio {
namespace {

// The device layer's own view of a controller: its state byte.
class ControllerStateView final : public SourceProgramControl {
public:
  explicit ControllerStateView(synth::SourceProgramController controller) : controller_(std::move(controller)) {}
  std::uint8_t state() const noexcept override { return controller_.status()->state.load(std::memory_order_acquire); }

private:
  synth::SourceProgramController controller_;
};

// An engine and, when it was built through one, its prepared scene.
struct EngineBuilt {
  synth::SynthEngine engine;
  std::shared_ptr<const synth::scene::PreparedScene> scene;
};

class SynthEngineSetup final : public EngineSetup {
public:
  SynthEngineSetup(synth::output::EngineSetup setup, ControllerView view)
      : setup_(std::move(setup)), view_(std::move(view)) {}

  std::expected<BuiltEngineOutput, EngineBuildError> build(std::uint32_t sample_rate, const OutputStreamInfo& info,
                                                           bool waveform) override {
    auto built = build_engine(sample_rate);
    // The pool reference goes once the engine is built; what the engine
    // admitted keeps its own reservations.
    setup_.resolver.reset();
    if (!built) return std::unexpected(AudioCoreError::invalid_input(std::move(built.error())));
    auto prepared = synth::output::prepared_output::prepare(std::move(built->engine), std::move(setup_), sample_rate,
                                                            info.sample_rate, waveform, std::move(built->scene));
    if (!prepared) return std::unexpected(AudioCoreError::invalid_input(std::move(prepared.error())));

    BuiltEngineOutput out{EngineOutputState{std::move(prepared->state.source), std::move(prepared->state.capture),
                                            prepared->state.sample_rate},
                          EngineTelemetry{}};
    synth::output::EngineTelemetry& handles = prepared->telemetry;
    if (handles.source_programs) {
      synth::SourceProgramController controller = std::move(*handles.source_programs);
      out.telemetry.source_controller =
          view_ ? view_(std::move(controller)) : std::make_shared<ControllerStateView>(std::move(controller));
    }
    handles.source_programs.reset();
    out.telemetry.render_status = handles.renderer;
    out.telemetry.frame_clock = std::move(handles.frame_clock);
    out.telemetry.handles = std::make_shared<synth::output::EngineTelemetry>(std::move(handles));
    return out;
  }

private:
  // Every refusal comes back as its display text. Without a resolver every
  // construction first compiles the modular patches and refuses what it
  // could not build, so that the worker reports the admission refusal
  // instead of ending; with one, staging has checked every track's admission.
  std::expected<EngineBuilt, std::string> build_engine(std::uint32_t sample_rate) {
    const float rate = static_cast<float>(sample_rate);
    const synth::output::EngineOutputSettings& settings = setup_.settings;
    if (!setup_.resolver) {
      if (auto ready = synth::engine_setup::compile_tracks(setup_.config); !ready) {
        return std::unexpected(std::string(synth::display_text(ready.error())));
      }
    }
    switch (output::engine_build(setup_)) {
    case EngineBuild::Unlimited: {
      auto engine = synth::SynthEngine::construct(rate, std::move(setup_.config), std::nullopt);
      if (!engine) return std::unexpected(std::string(synth::display_text(engine.error())));
      return EngineBuilt{std::move(*engine), nullptr};
    }
    case EngineBuild::Budgeted: {
      auto engine = synth::output::output_engine::build(settings, rate, std::move(setup_.config));
      if (!engine) return std::unexpected(std::move(engine.error()));
      return EngineBuilt{std::move(*engine), nullptr};
    }
    case EngineBuild::Resolved: {
      auto engine =
          synth::output::output_engine::build_resolved(settings, rate, std::move(setup_.config), *setup_.resolver);
      if (!engine) return std::unexpected(std::move(engine.error()));
      return EngineBuilt{std::move(*engine), nullptr};
    }
    case EngineBuild::Scene: {
      auto scene = synth::scene::prepare_scene(sample_rate, std::move(setup_.config), settings.to_budget_settings());
      if (!scene) return std::unexpected(synth::display_text(scene.error()));
      auto prepared = std::make_shared<const synth::scene::PreparedScene>(std::move(*scene));
      auto engine = setup_.resolver ? synth::scene::build_engine_from_scene_resolved(*prepared, *setup_.resolver)
                                    : synth::scene::build_engine_from_scene(*prepared);
      if (!engine) return std::unexpected(synth::display_text(engine.error()));
      return EngineBuilt{std::move(*engine), std::move(prepared)};
    }
    }
    return std::unexpected(std::string("unknown engine construction"));
  }

  synth::output::EngineSetup setup_;
  ControllerView view_;
};

} // namespace

namespace output {

EngineBuild engine_build(const synth::output::EngineSetup& setup) noexcept {
  if (setup.scene) return EngineBuild::Scene;
  if (setup.resolver) return EngineBuild::Resolved;
  const synth::output::EngineOutputSettings& s = setup.settings;
  const bool budgets = s.replacement || s.budget || !s.effect_buses.empty() || !s.mpe_routes.empty();
  return budgets ? EngineBuild::Budgeted : EngineBuild::Unlimited;
}

std::expected<std::unique_ptr<EngineSetup>, AudioCoreError> stage_engine(
    synth::EngineSettings config, synth::output::EngineOutputSettings settings, std::uint64_t command_capacity,
    std::optional<dsp::ResourcePool> resolver, bool scene, ControllerView view) {
  auto staged = synth::output::source::stage_output(std::move(config), std::move(settings), command_capacity,
                                                    std::move(resolver), scene);
  if (!staged) return std::unexpected(AudioCoreError::invalid_input(std::move(staged.error())));
  return std::make_unique<SynthEngineSetup>(std::move(*staged), std::move(view));
}

} // namespace output
} // namespace audio
