/*
 * Checks output and engine settings and constructs the engine from them. preflight judges the
 * settings alone, check_admission compares the tracks' assets with a resource pool, and
 * preflight_resolved runs the two in that order. build_resolved goes through preflight_resolved
 * before constructing, while build constructs directly without a pool. Failures come back as
 * display text, except from check_admission, which returns a typed error.
 */
#include "synth/output/output_engine.hpp"

#include <utility>
#include <variant>

#include "dsp/recording/errors.hpp"
#include "pcm/recording/writer.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/observation/source.hpp"
#include "synth/scene/asset_status.hpp"

namespace synth::output {

// Only these four settings reach budget validation and engine construction. The others, such as
// recording and observation, are judged in preflight alone here.
EngineBudgetSettings EngineOutputSettings::to_budget_settings() const {
  return EngineBudgetSettings{replacement, budget, effect_buses, mpe_routes};
}

namespace output_engine {
namespace {

constexpr std::uint64_t kMaxSnapshots = pcm::ReplacementRecording::kMaxSnapshots;
constexpr std::uint64_t kMaxSnapshotBytes = pcm::ReplacementRecording::kMaxByteBudget;
// These two limits repeat the ones in ObservationSource::create, so a change to either place needs
// the other, or preflight will pass a policy that create refuses.
constexpr std::uint64_t kMaxObservationPackets = 64;
constexpr std::uint32_t kMaxObservationIntervalUs = 1'000'000;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// A null sample fails before it is dereferenced. An admission identity of 0 means not admitted,
// even if it equals the pool's identity.
bool admitted(const sample::SharedSampleAsset& asset, std::uint64_t identity) noexcept {
  return asset && asset->admission_identity != 0 && asset->admission_identity == identity;
}

}  // namespace

// Direct mode passes without a look at its sizes. In the other modes the sizes are judged before
// voice workers, so a mode with both faults reports the sizes.
std::expected<void, std::string> check_render_ahead(const pcm::RenderAheadMode& mode) {
  if (mode.kind == pcm::RenderAheadMode::Kind::Direct) return {};
  if (!pcm::render_ahead_sizes_valid(mode.block_frames, mode.ahead_blocks)) {
    return refuse(pcm::display_text(pcm::RenderAheadError(pcm::RenderAheadError::Kind::InvalidConfiguration)));
  }
  if (mode.voice_workers) {
    return refuse(
        pcm::display_text(pcm::RenderAheadError(pcm::RenderAheadError::Kind::VoiceWorkersRequireOfflineParallel)));
  }
  return {};
}

// Runs its checks in a fixed order and returns the first failure, so the order decides which
// message a caller sees. Optional settings that are absent are skipped, and nothing is built or
// changed.
std::expected<void, std::string> preflight(const EngineOutputSettings& settings, const EngineSettings& config) {
  if (settings.source_programs) {
    if (!source_program::limits_valid(*settings.source_programs)) {
      return refuse(display_text(SourceProgramError::InvalidCallbackLimits));
    }
    // The callback limits were judged first, so this message means the limits themselves were
    // valid.
    if (!settings.replacement) return refuse("source programs require track replacements");
  }
  if (const auto& observation = settings.observation) {
    if (observation->packets < 1 || observation->packets > kMaxObservationPackets || observation->interval_us < 1 ||
        observation->interval_us > kMaxObservationIntervalUs) {
      return refuse(display_text(ObservationError::InvalidPolicy));
    }
  }
  if (auto ok = check_render_ahead(settings.render_ahead); !ok) return ok;
  // Both budgets must be at least 1 and within the ReplacementRecording maximum. The command
  // capacity is checked next, and the dependency on command recording and track replacements last.
  if (const auto& structural = settings.structural_recording) {
    if (structural->snapshot_capacity < 1 || structural->snapshot_capacity > kMaxSnapshots ||
        structural->byte_budget < 1 || structural->byte_budget > kMaxSnapshotBytes) {
      return refuse(dsp::display_text(dsp::RecordingError::SnapshotBudgetExhausted));
    }
    if (auto ok = dsp::check_recording_capacity(structural->command_capacity); !ok) {
      return refuse(dsp::display_text(ok.error()));
    }
    if (!settings.command_recording || !settings.replacement) {
      return refuse("structural recording requires command recording and track replacements");
    }
  }
  if (settings.command_recording) {
    if (auto ok = dsp::check_recording_capacity(settings.command_recording->capacity); !ok) {
      return refuse(dsp::display_text(ok.error()));
    }
  }
  if (settings.frame_clock) {
    if (auto ok = settings.frame_clock->check(); !ok) return refuse(pcm::display_text(ok.error()));
  }
  // Comes last and sees only the reduced budget settings together with the engine config.
  if (auto ok = engine_setup::validate(settings.to_budget_settings(), config); !ok) {
    return std::unexpected(display_text(ok.error()));
  }
  return {};
}

// Walks the tracks and stops at the first one whose assets do not belong to this pool. Instruments
// other than modular, sampler and piano have nothing checked and pass.
std::expected<void, AdmissionError> check_admission(const EngineSettings& config, const dsp::ResourcePool& resolver) {
  const std::uint64_t identity = resolver.identity();
  for (const TrackSettings& track : config.tracks) {
    const auto& request = track.instrument.settings;
    if (const auto* modular = std::get_if<ModularBuild>(&request)) {
      // A patch never prepared against a pool carries no compiled form:
      // neither it nor its document was admitted to this one.
      if (!modular->compiled) return std::unexpected(AdmissionError::UnadmittedPreparation{});
      // The compiled patch and its document carry separate admission identities, so both are
      // handed over with the pool's.
      const scene::ModularAdmission admission{modular->compiled_admission, modular->document_admission};
      if (auto status = scene::asset_status(*modular->compiled, admission, identity); !status) return status;
    } else if (const auto* sampler = std::get_if<SamplerBuild>(&request)) {
      if (!admitted(sampler->sample, identity)) return std::unexpected(AdmissionError::UnadmittedAssets{});
    } else if (const auto* piano = std::get_if<PianoBuild>(&request)) {
      // A piano without a bank has no samples to compare, so the walk moves on to the next track.
      if (!piano->bank) continue;
      // The zones are checked one by one: a single zone admitted to another pool refuses the whole
      // config.
      for (const PianoZone& zone : piano->bank->zones()) {
        if (!admitted(zone.sample, identity)) return std::unexpected(AdmissionError::UnadmittedAssets{});
      }
    }
  }
  return {};
}

std::expected<void, std::string> preflight_resolved(const EngineOutputSettings& settings, const EngineSettings& config,
                                                    const dsp::ResourcePool& resolver) {
  if (auto ok = preflight(settings, config); !ok) return ok;
  if (auto ok = check_admission(config, resolver); !ok) return refuse(display_text(ok.error()));
  return {};
}

// Does not call preflight, so a caller who wants the recording, observation and render-ahead
// checks must run it first. The config is taken by value and moved into the engine.
std::expected<SynthEngine, std::string> build(const EngineOutputSettings& settings, float sample_rate,
                                              EngineSettings config) {
  auto engine =
      SynthEngine::construct_with_budget(settings.to_budget_settings(), sample_rate, std::move(config), std::nullopt);
  if (!engine) return std::unexpected(display_text(engine.error()));
  return std::move(*engine);
}

std::expected<SynthEngine, std::string> build_resolved(const EngineOutputSettings& settings, float sample_rate,
                                                       EngineSettings config, const dsp::ResourcePool& resolver) {
  // Has to run before the constructor call, because it reads the config that the call moves away.
  if (auto ok = preflight_resolved(settings, config, resolver); !ok) return std::unexpected(std::move(ok.error()));
  auto engine = SynthEngine::construct_with_budget(settings.to_budget_settings(), sample_rate, std::move(config),
                                                   resolver);
  if (!engine) return std::unexpected(display_text(engine.error()));
  return std::move(*engine);
}

}  // namespace output_engine
}  // namespace synth::output
