#pragma once
// The engine half of an audio output's plan and the operations that turn it,
// with an engine configuration, into a running engine: the preflight that
// checks every option before anything is built, the resolver admission check
// and the budgeted build. All of them run cold, on the thread that starts the
// output; every refusal is returned as its display text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/buses.hpp"
#include "pcm/frame_clock.hpp"
#include "pcm/render_ahead.hpp"
#include "synth/engine/budget.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/contract/graph_work.hpp"
#include "synth/engine/replacement/group.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/errors/texts.hpp"
#include "synth/engine/mpe/config.hpp"

namespace synth::output {

struct CommandRecordingSettings {
  std::uint64_t capacity = 0;  // commands, at most 16384; 0 gives the default ring
  friend constexpr bool operator==(const CommandRecordingSettings&, const CommandRecordingSettings&) = default;
};

struct StructuralRecordingSettings {
  std::uint64_t snapshot_capacity = 0;  // 1..=1000000
  std::uint64_t byte_budget = 0;        // 1..=268435456
  std::uint64_t command_capacity = 0;   // at most 16384
  friend constexpr bool operator==(const StructuralRecordingSettings&, const StructuralRecordingSettings&) = default;
};

struct ObservationSettings {
  std::uint64_t packets = 0;         // 1..=64
  std::uint32_t interval_us = 0;     // 1..=1000000
  friend constexpr bool operator==(const ObservationSettings&, const ObservationSettings&) = default;
};

struct EngineOutputSettings {
  std::optional<ReplacementSettings> replacement;
  std::optional<SourceCallbackLimits> source_programs;
  std::optional<CommandRecordingSettings> command_recording;
  std::optional<StructuralRecordingSettings> structural_recording;
  std::optional<ObservationSettings> observation;
  pcm::RenderAheadMode render_ahead;
  std::optional<GraphWorkBudget> budget;
  std::vector<fx::EffectBusGraph> effect_buses;
  std::vector<MpeInputRoute> mpe_routes;
  std::optional<pcm::FrameClockBounds> frame_clock;
  // The prepared output prepares the engine for live replacement itself.
  bool prepare_replacement = false;
  // The prepared output creates a waveform capture writer.
  bool waveform = false;

  // The budget subset; the two arrays are copied.
  EngineBudgetSettings to_budget_settings() const;
};

namespace output_engine {

// Seven checks in order (source programs, observation, render-ahead,
// structural recording, command recording, frame clock, the engine set-up);
// the first failure's text. No side effects.
std::expected<void, std::string> preflight(const EngineOutputSettings& settings, const EngineSettings& config);

// Direct passes; render-ahead needs 1..=4096 block frames and 2..=16 ahead
// blocks, and no voice-worker request.
std::expected<void, std::string> check_render_ahead(const pcm::RenderAheadMode& mode);

// Track by track: a modular track's compiled patch must have been admitted
// to the resolver's pool (its assets, then its preparation and its
// document); a sampler's recording and every zone recording of a piano bank
// must carry a non-zero admission identity equal to the resolver's. Other
// kinds are not checked.
std::expected<void, AdmissionError> check_admission(const EngineSettings& config, const dsp::ResourcePool& resolver);

// The preflight, then the admission check, whose refusal gives its text.
std::expected<void, std::string> preflight_resolved(const EngineOutputSettings& settings, const EngineSettings& config,
                                                    const dsp::ResourcePool& resolver);

// The budgeted construction at `sample_rate`; the configuration is taken over.
std::expected<SynthEngine, std::string> build(const EngineOutputSettings& settings, float sample_rate,
                                              EngineSettings config);
// The resolved preflight first, then the construction against the resolver.
std::expected<SynthEngine, std::string> build_resolved(const EngineOutputSettings& settings, float sample_rate,
                                                       EngineSettings config, const dsp::ResourcePool& resolver);

}  // namespace output_engine
}  // namespace synth::output
