#pragma once
// Builds the engine's instruments: a build request at one sample rate gives a
// ready instrument, wrapped for hold (every kind but the piano), or an
// admission error. Runs on the thread that prepares engine changes.
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "synth/errors/texts.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/contract/records.hpp"
#include "synth/instruments/guitar_string/config.hpp"
#include "synth/instruments/models/settings.hpp"
#include "synth/sample/asset.hpp"

namespace dsp {
class ResourcePool;
}

namespace synth {

// The sampler's settings and the recording it plays.
struct SamplerBuild {
  SamplerSettings settings;
  sample::SharedSampleAsset sample;
};

class PianoBank;
struct ModularPatch;
struct CompiledPatch;

// The piano's settings and its sample bank; without a bank it plays its
// modal strings.
struct PianoBuild {
  PianoSettings settings;
  std::shared_ptr<const PianoBank> bank;
};

// A modular instrument's patch, shared read-only; the factory compiles it
// and builds the instrument from the compiled form. A patch prepared against
// a resource pool carries its compiled form, which the factory builds from
// instead, and the identities of the pools that form and the document were
// admitted to (0 where none).
struct ModularBuild {
  std::shared_ptr<const ModularPatch> patch;
  std::shared_ptr<const CompiledPatch> compiled{};
  std::uint64_t compiled_admission = 0;
  std::uint64_t document_admission = 0;
};

// The settings record of the kind to build; the kind follows from it. Each
// model adds its record here.
struct InstrumentBuildRequest {
  using Settings = std::variant<GuitarConfig, AdditiveSettings, FmSettings, PluckSettings, GuitarSynthSettings,
                                SamplerBuild, SubtractiveSettings, PianoBuild, ModularBuild>;

  Settings settings;
  // The program's identity as a scene records it (the guitar string's is
  // always 1 there).
  std::uint64_t identity = 0;

  InstrumentKind kind() const noexcept;
};

namespace factory {

// The polyphony a kind is built with: the requested count, 0 meaning the
// kind's default (8 additive, 32 piano, 16 the others), at most 64. The
// guitar string always has 1 voice, and so does a modular patch that does not
// play polyphonically.
std::uint64_t voice_count(InstrumentKind kind, std::uint64_t requested, bool polyphonic_patch = true) noexcept;
std::uint64_t voice_count(const InstrumentBuildRequest& request) noexcept;

// The rate instruments are built at: 48000 when not finite, else clamped to
// 8000..384000 and rounded half away from zero to whole hertz.
float build_rate(float rate) noexcept;

// The compiled form a modular request is built from: the form it carries,
// or its patch compiled now. A request without a patch, or whose patch does
// not compile, has no storage layout to build (`Layout` `InvalidShape`).
std::expected<std::shared_ptr<const CompiledPatch>, AdmissionError> compiled_form(const ModularBuild& request);

// A modular request prepared for building against `pool`: its compiled form
// (the one it carries, or its patch compiled now) copied with every asset
// recorded as installed for the pool, and the pool's identity recorded as
// the admission of the compiled patch and of the document, which is what a
// build through that pool checks. A pool without an account (identity 0)
// admits nothing: `UnadmittedPreparation`; a patch that does not compile is
// `Layout` `InvalidShape`.
std::expected<ModularBuild, AdmissionError> prepare_for_pool(ModularBuild request, const dsp::ResourcePool& pool);

// What a build without a pool would refuse, refused ahead of it: a modular
// request's patch is compiled now and its form kept in the request for the
// build (a patch that does not compile is `Layout` `InvalidShape`), and a
// sampler without a recording to play is `MissingSample`.
std::expected<void, AdmissionError> prepare_unlimited(InstrumentBuildRequest& request);

// Only modular instruments are admitted against a resource pool; a pool given
// for any other kind is refused and nothing is built. A sampler whose
// recording is missing or has no frames is refused with MissingSample.
// `staged_storage` is passed to the modular build.
std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build_instrument(
    float rate, const InstrumentBuildRequest& request, const dsp::ResourcePool* pool, bool staged_storage);

// build_instrument without a pool, which cannot fail on a request that names
// everything its kind plays.
std::unique_ptr<InstrumentContract> build_unlimited(float rate, const InstrumentBuildRequest& request);

}  // namespace factory

}  // namespace synth
