/*
 * Turns an instrument build request into an owned instrument. The kind and voice count are read
 * from the request's settings variant, the sample rate is normalised, and the matching synth is
 * created; modular requests take their own path through a compiled patch. With a resource pool the
 * modular instrument is admitted against it, without one it is built unlimited. The prepare
 * functions run ahead of building: one stamps a private copy of the compiled patch with the pool's
 * identity, the other stores the compiled form in the request so that a later build reuses it.
 * Refusals come back as AdmissionError values.
 */
#include "synth/factory/factory.hpp"

#include "synth/modular/patch/patch.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "dsp/memory/resources.hpp"
#include "synth/instruments/hold/wrapper.hpp"
#include "synth/instruments/guitar/guitar_synth.hpp"
#include "synth/instruments/guitar_string/synth.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/pluck.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/instruments/piano/instrument.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

namespace {

// Ceiling for an explicit voice request: 100 becomes 64. A request of 0 means the kind's own
// default and does not reach this limit.
constexpr std::uint64_t kMaximumVoices = 64;

// A modular patch is compiled, then built unlimited or admitted against the
// pool. A patch that does not compile has no storage layout to admit.
// Patches that read a phase through the moment law get their staged storage
// with the instrument.
std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build_modular(float rate, std::uint64_t voices,
                                                                                 const ModularBuild& request,
                                                                                 const dsp::ResourcePool* pool,
                                                                                 bool staged_storage) {
  // Reuses the form carried by the request, or compiles the patch now. The result is moved on into
  // the instrument, so this function keeps no share of it.
  auto compiled = factory::compiled_form(request);
  if (!compiled) return std::unexpected(compiled.error());
  if (pool == nullptr) {
    // A compiled form carried in from elsewhere may not plan.
    auto built = ModularInstrument::try_build(std::move(*compiled), rate, voices);
    if (!built) return std::unexpected(built.error());
    return std::make_unique<ModularInstrument>(std::move(*built));
  }
  // The staged storage flag matters on this path alone; an unlimited build ignores it.
  auto admitted = ModularInstrument::admit(std::move(*compiled), rate, voices, *pool, staged_storage);
  if (!admitted) return std::unexpected(admitted.error());
  return std::make_unique<ModularInstrument>(std::move(*admitted));
}

// A sampler without frames to play is refused rather than built silent.
bool lacks_recording(const InstrumentBuildRequest& request) noexcept {
  // Other kinds give a null pointer here and so count as having what they need. The null test on
  // the sample must come before its frame count is read.
  const auto* sampler = std::get_if<SamplerBuild>(&request.settings);
  return sampler && (!sampler->sample || sampler->sample->frame_count() == 0);
}

}  // namespace

InstrumentKind InstrumentBuildRequest::kind() const noexcept {
  // Entries stand in the order of the alternatives of Settings, since the variant's index picks
  // the kind. The assertion compares lengths, not order, so a reordering of the variant has to be
  // repeated here by hand.
  static constexpr InstrumentKind kKinds[] = {InstrumentKind::GuitarString, InstrumentKind::Additive,
                                              InstrumentKind::Fm, InstrumentKind::Pluck, InstrumentKind::Guitar,
                                              InstrumentKind::Sampler, InstrumentKind::Subtractive,
                                              InstrumentKind::Piano, InstrumentKind::Modular};
  static_assert(std::size(kKinds) == std::variant_size_v<Settings>);
  return kKinds[settings.index()];
}

namespace factory {

std::expected<std::shared_ptr<const CompiledPatch>, AdmissionError> compiled_form(const ModularBuild& request) {
  // One error stands for both a missing patch and a patch that fails to compile; the compiler's
  // own message is dropped here.
  const AdmissionError unbuildable = AdmissionError::Layout{dsp::StorageLayoutError::InvalidShape};
  // The patch is required even when a compiled form is present, so a request carrying just the
  // compiled form is refused.
  if (!request.patch) return std::unexpected(unbuildable);
  if (request.compiled) return request.compiled;
  auto compiled = CompiledPatch::compile(*request.patch);
  if (!compiled) return std::unexpected(unbuildable);
  return std::move(*compiled);
}

std::expected<ModularBuild, AdmissionError> prepare_for_pool(ModularBuild request, const dsp::ResourcePool& pool) {
  // The identity is the stamp written into everything below. A pool with identity 0 is refused
  // before any compiling is done.
  const std::uint64_t source = pool.identity();
  if (source == 0) return std::unexpected(AdmissionError(AdmissionError::UnadmittedPreparation{}));
  auto compiled = compiled_form(request);
  if (!compiled) return std::unexpected(compiled.error());
  // The compiled form is const and may be shared with other requests, so the stamps go into a
  // copy. Banks and prepared samples are held by shared pointer, so the copy refers to the same
  // data instead of duplicating it.
  auto installed = std::make_shared<CompiledPatch>(**compiled);
  for (CompiledSample& sample : installed->samples) sample.installed_source = source;
  for (CompiledSpectrum& spectrum : installed->spectra) spectrum.installed_source = source;
  for (CompiledAssetBinding& binding : installed->asset_bindings) binding = {source, source};
  for (CompiledWavetable& table : installed->wavetables) {
    table.installed_source = source;
    table.frames_source = source;
    // The template entry exists just for tables that a moment20 node reads, hence the test.
    if (table.entry) table.entry->installed_source = source;
  }
  // The compiled form and both admission marks are set together from the same pool, so they agree
  // with the stamps inside the copy.
  request.compiled = std::move(installed);
  request.compiled_admission = source;
  request.document_admission = source;
  return request;
}

// Compiles in place so that a refusal surfaces here as an error, ahead of the build. On failure
// the request is left as it was.
std::expected<void, AdmissionError> prepare_unlimited(InstrumentBuildRequest& request) {
  if (lacks_recording(request)) return std::unexpected(AdmissionError(AdmissionError::MissingSample{}));
  auto* modular = std::get_if<ModularBuild>(&request.settings);
  // Non-modular requests need no compiling, and a form already present is kept without being
  // compiled again.
  if (modular == nullptr || modular->compiled) return {};
  auto compiled = compiled_form(*modular);
  if (!compiled) return std::unexpected(compiled.error());
  modular->compiled = std::move(*compiled);
  return {};
}

// Fixed cases return at once: a guitar string and a monophonic patch get 1 voice whatever was
// asked. Otherwise 0 picks the fallback and other requests are capped. Additive with 0 gives 8,
// piano with 0 gives 32, FM with 0 gives 16, and piano with 100 gives 64.
std::uint64_t voice_count(InstrumentKind kind, std::uint64_t requested, bool polyphonic_patch) noexcept {
  std::uint64_t fallback = 16;
  switch (kind) {
    case InstrumentKind::GuitarString:
      return 1;
    case InstrumentKind::Modular:
      if (!polyphonic_patch) return 1;
      break;
    case InstrumentKind::Additive:
      fallback = 8;
      break;
    case InstrumentKind::Piano:
      fallback = 32;
      break;
    case InstrumentKind::Subtractive:
    case InstrumentKind::Fm:
    case InstrumentKind::Pluck:
    case InstrumentKind::Guitar:
    case InstrumentKind::Sampler:
      break;
  }
  return requested == 0 ? fallback : std::min(requested, kMaximumVoices);
}

std::uint64_t voice_count(const InstrumentBuildRequest& request) noexcept {
  // Looks for a voices field on the settings themselves, then one level down for builds that wrap
  // their settings beside a sample or bank. A type with neither yields 0, which asks for the
  // default.
  const std::uint64_t requested = std::visit(
      [](const auto& settings) -> std::uint64_t {
        if constexpr (requires { settings.voices; }) {
          return settings.voices;
        } else if constexpr (requires { settings.settings.voices; }) {
          return settings.settings.voices;
        } else {
          return 0;
        }
      },
      request.settings);
  // The patch's play mode decides whether the requested count applies, so it has to be looked up
  // before the general rule is used.
  if (const auto* modular = std::get_if<ModularBuild>(&request.settings); modular && modular->patch) {
    return voice_count(InstrumentKind::Modular, requested, !modular->patch->play_mode.is_monophonic());
  }
  return voice_count(request.kind(), requested);
}

float build_rate(float rate) noexcept {
  // NaN and infinities are replaced before clamping. Finite rates are clamped and then rounded to
  // whole hertz: 4000 gives 8000 and 44100.4 gives 44100. Both limits are whole numbers, so
  // rounding cannot leave the range.
  if (!std::isfinite(rate)) return 48000.0f;
  return std::round(base::fclamp(rate, 8000.0f, 384000.0f));
}

std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build_instrument(
    float rate, const InstrumentBuildRequest& request, const dsp::ResourcePool* pool, bool staged_storage) {
  // Admission against a pool exists for modular instruments alone. This test comes first, so a
  // sampler without a recording reports the unsupported kind when a pool is given.
  if (pool != nullptr && request.kind() != InstrumentKind::Modular) {
    return std::unexpected(AdmissionError(AdmissionError::UnsupportedInstrument{}));
  }
  if (lacks_recording(request)) return std::unexpected(AdmissionError(AdmissionError::MissingSample{}));
  const float built_rate = build_rate(rate);
  const std::uint64_t voices = voice_count(request);
  if (const auto* modular = std::get_if<ModularBuild>(&request.settings)) {
    auto built = build_modular(built_rate, voices, *modular, pool, staged_storage);
    if (!built) return std::unexpected(built.error());
    return std::make_unique<HoldWrapper>(std::move(*built));
  }
  // Each branch is chosen at compile time from the type held in the variant. The last branch
  // asserts the one remaining type, so adding an alternative to Settings stops compilation until
  // it gets a branch.
  std::unique_ptr<InstrumentContract> inner = std::visit(
      [built_rate, voices](const auto& settings) -> std::unique_ptr<InstrumentContract> {
        using S = std::decay_t<decltype(settings)>;
        if constexpr (std::is_same_v<S, GuitarConfig>) {
          // The guitar string has its one voice of its own.
          return std::make_unique<GuitarStringSynth>(GuitarStringSynth::create(built_rate, settings));
        } else if constexpr (std::is_same_v<S, AdditiveSettings>) {
          return std::make_unique<AdditiveSynth>(AdditiveSynth::create(built_rate, voices, settings));
        } else if constexpr (std::is_same_v<S, FmSettings>) {
          return std::make_unique<FmSynth>(FmSynth::create(built_rate, voices, settings));
        } else if constexpr (std::is_same_v<S, PluckSettings>) {
          return std::make_unique<PluckSynth>(PluckSynth::create(built_rate, voices, settings));
        } else if constexpr (std::is_same_v<S, SamplerBuild>) {
          return std::make_unique<SamplerSynth>(SamplerSynth::create(built_rate, voices, settings.sample, settings.settings));
        } else if constexpr (std::is_same_v<S, PianoBuild>) {
          return std::make_unique<PianoSynth>(PianoSynth::create(built_rate, voices, settings.bank, settings.settings));
        } else if constexpr (std::is_same_v<S, SubtractiveSettings>) {
          return std::make_unique<SubtractiveSynth>(SubtractiveSynth::create(built_rate, voices, settings));
        } else if constexpr (std::is_same_v<S, ModularBuild>) {
          return nullptr;  // built above
        } else {
          static_assert(std::is_same_v<S, GuitarSynthSettings>);
          return std::make_unique<GuitarSynth>(GuitarSynth::create(built_rate, voices, settings));
        }
      },
      request.settings);
  // The piano is returned bare; the other kinds are handed to a HoldWrapper, which takes ownership
  // of them.
  if (request.kind() == InstrumentKind::Piano) return inner;
  return std::make_unique<HoldWrapper>(std::move(inner));
}

// Has no error path for the caller: a refusal ends in an invariant failure. A missing recording or
// an uncompilable patch is still refused without a pool, so run prepare_unlimited on the request
// first and handle its error.
std::unique_ptr<InstrumentContract> build_unlimited(float rate, const InstrumentBuildRequest& request) {
  auto built = build_instrument(rate, request, nullptr, false);
  if (!built) base::invariant_failure("ordinary instrument construction has no resource limit");
  return std::move(*built);
}

}  // namespace factory

}  // namespace synth
