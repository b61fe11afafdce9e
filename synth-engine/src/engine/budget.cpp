#include "synth/engine/budget.hpp"

#include "synth/engine/effects/handoff.hpp"

#include <cmath>
#include <limits>

#include "base/float_text.hpp"
#include "base/overloaded.hpp"
#include "fx/graph/setup.hpp"
#include "synth/engine/effects/handoff.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/engine/mpe/host.hpp"

namespace synth {

namespace {

constexpr float kMaximumLatencyReservation = kMaxLatencyReservation;
constexpr std::uint64_t kMaximumTailCapacity = kMaxTailCapacity;

std::uint32_t track_count(const EngineSettings& settings) noexcept {
  return settings.tracks.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(settings.tracks.size());
}

bool is_modular(const TrackSettings& track) noexcept { return track.instrument.kind() == InstrumentKind::Modular; }

// The latency a track's instrument will have, in frames. Only a modular
// patch has a latency of its own: the base latency of its render quality,
// as its compiled form states it. Every other kind counts as 0, and so does
// a patch with a quality no compiled patch has (construction refuses it).
float declared_latency(const TrackSettings& track) noexcept {
  const auto* modular = std::get_if<ModularBuild>(&track.instrument.settings);
  if (modular == nullptr || !modular->patch) return 0.0f;
  const auto quality = static_cast<std::size_t>(modular->patch->quality);
  if (quality >= kBaseLatencyFrames.size()) return 0.0f;
  return static_cast<float>(kBaseLatencyFrames[quality]);
}

}  // namespace

std::string display_text(const EngineSetupError& error) {
  return std::visit(
      base::Overloaded{
          [](const EngineSetupError::Message& m) {
            return "invalid musical time: " + std::string(display_text(m.error));
          },
          [](const EngineSetupError::EffectGraph& e) { return fx::display_text(e.error); },
          [](const EngineSetupError::MpeRouting& e) { return display_text(e.error); },
          [](const EngineSetupError::WorkBudget& e) { return display_text(e.error); },
          [](const EngineSetupError::TrackReplacement& e) { return display_text(e.error); },
          [](const EngineSetupError::Admission& e) { return std::string(display_text(e.error)); },
      },
      error.kind);
}

namespace engine_setup {

std::expected<void, EngineSetupError> validate(const EngineBudgetSettings& budget, const EngineSettings& settings) {
  if (settings.transport) {
    if (auto checked = transport::validate_tempo(VoiceTransport{}, *settings.transport); !checked) {
      return std::unexpected(EngineSetupError::Message{checked.error()});
    }
  }
  if (auto checked = fx::fx_graph::validate_track_graphs(budget.effect_buses, track_count(settings)); !checked) {
    return std::unexpected(EngineSetupError::EffectGraph{std::move(checked.error())});
  }
  if (auto checked = mpe_config::check_against_specs(budget.mpe_routes, settings.tracks); !checked) {
    return std::unexpected(EngineSetupError::MpeRouting{checked.error()});
  }
  if (budget.budget) {
    for (std::size_t i = 0; i < settings.tracks.size(); ++i) {
      if (!is_modular(settings.tracks[i])) {
        return std::unexpected(EngineSetupError::WorkBudget{GraphWorkBudgetError{GraphWorkBudgetError::UnmodelledTrack{i}}});
      }
    }
  }
  if (const auto& replacement = budget.replacement) {
    const float reservation = replacement->latency_reservation;
    if (!std::isfinite(reservation) || !(reservation >= 0.0f && reservation <= kMaximumLatencyReservation) ||
        replacement->tail_capacity < 1 || replacement->tail_capacity > kMaximumTailCapacity) {
      return std::unexpected(
          EngineSetupError::TrackReplacement{TrackReplacementError::of(TrackReplacementError::Kind::InvalidReservation)});
    }
    for (const TrackSettings& track : settings.tracks) {
      const float latency = declared_latency(track);
      if (latency > reservation) {
        return std::unexpected(EngineSetupError::TrackReplacement{
            TrackReplacementError::latency_above_ceiling(latency, reservation)});
      }
    }
  }
  return {};
}

std::expected<void, AdmissionError> compile_tracks(EngineSettings& settings) {
  for (TrackSettings& track : settings.tracks) {
    if (auto ready = factory::prepare_unlimited(track.instrument); !ready) return ready;
  }
  return {};
}

EngineSetupError replacement_refusal(const TrackReplacementError& error) {
  if (error.kind == TrackReplacementError::Kind::Admission) {
    if (const auto* admission = std::get_if<AdmissionError>(&error.nested)) return EngineSetupError::Admission{*admission};
  }
  return EngineSetupError::TrackReplacement{error};
}

EngineSetupError insert_chain_refusal(const fx::EffectGraphError& error) {
  if (const auto* layout = std::get_if<dsp::StorageLayoutError>(&error.detail)) {
    return EngineSetupError::Admission{AdmissionError::Layout{*layout}};
  }
  if (const auto* admission = std::get_if<dsp::AdmissionError>(&error.detail)) {
    return EngineSetupError::Admission{admission_from_pool(*admission)};
  }
  return EngineSetupError::EffectGraph{error};
}

}  // namespace engine_setup

std::expected<SynthEngine, EngineSetupError> SynthEngine::construct_with_budget(
    const EngineBudgetSettings& budget, float sample_rate, EngineSettings settings,
    std::optional<dsp::ResourcePool> resolver) {
  if (auto checked = engine_setup::validate(budget, settings); !checked) return std::unexpected(checked.error());
  const float rate = factory::build_rate(sample_rate);
  auto effect_storage = fx::fx_graph::storage_for_scene(budget.effect_buses, track_count(settings), rate);
  if (!effect_storage) return std::unexpected(EngineSetupError::EffectGraph{std::move(effect_storage.error())});

  // With a resolver every instrument and delay is admitted against its pool.
  // Without one nothing is admitted, and what the ordinary construction
  // could not build (a patch that does not compile, a sampler without a
  // recording) is refused before it starts. Either way a refusal is a value,
  // never an ended thread.
  if (!resolver) {
    if (auto ready = engine_setup::compile_tracks(settings); !ready) {
      return std::unexpected(EngineSetupError::Admission{ready.error()});
    }
  }
  auto built = construct(rate, std::move(settings), std::move(resolver));
  if (!built) return std::unexpected(EngineSetupError::Admission{built.error().error});

  auto routed = MidiInputHost::install(std::move(*built), budget.mpe_routes);
  if (!routed) {
    if (const auto* admission = std::get_if<MpeInputError::Admission>(&routed.error().kind)) {
      return std::unexpected(EngineSetupError::Admission{admission->error});
    }
    return std::unexpected(EngineSetupError::MpeRouting{routed.error()});
  }
  SynthEngine engine = std::move(*routed);

  if (auto installed = engine.apply_graph_work_budget(budget.budget); !installed) {
    return std::unexpected(EngineSetupError::WorkBudget{installed.error()});
  }

  if (budget.replacement) {
    auto enabled = SynthEngine::enable_track_replacement(std::move(engine), budget.replacement->tail_capacity,
                                                         budget.replacement->latency_reservation);
    if (!enabled) return std::unexpected(engine_setup::replacement_refusal(enabled.error()));
    engine = std::move(*enabled);
  }

  // Insert chains: the effect buses, sized above as `effect_storage`, are
  // admitted against the engine's pool in one reservation and installed as
  // the tracks' and master's chains.
  if (!budget.effect_buses.empty()) {
    auto installed = install_insert_effects(std::move(engine), budget.effect_buses);
    if (!installed) return std::unexpected(engine_setup::insert_chain_refusal(installed.error()));
    return std::move(*installed);
  }
  return engine;
}

}  // namespace synth
