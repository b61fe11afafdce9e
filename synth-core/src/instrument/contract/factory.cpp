/*
 * Turns a build request into a ready instrument. The settings alternative fixes the kind;
 * build_instrument tidies the rate, visits the settings to construct the matching synth and puts a
 * hold wrapper around it. build_unlimited is the same path for callers without a resource pool.
 */
#include "synth/instrument/contract/factory.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/hold/wrapper.hpp"
#include "synth/instruments/guitar_string/synth.hpp"

namespace synth {

namespace {

constexpr std::uint64_t kMaximumVoices = 64;

}  // namespace

InstrumentKind InstrumentBuildRequest::kind() const noexcept {
  // Indexed by the variant's alternative, so the order here must match Settings; the assertion
  // compares the counts, not the order.
  static constexpr InstrumentKind kKinds[] = {InstrumentKind::GuitarString};
  static_assert(std::size(kKinds) == std::variant_size_v<Settings>);
  return kKinds[settings.index()];
}

namespace factory {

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
  // Zero asks for the default: a piano gets 32 voices for 0 and 64 for 100. Guitar string and
  // non-polyphonic modular patches have already returned 1.
  return requested == 0 ? fallback : std::min(requested, kMaximumVoices);
}

std::uint64_t voice_count(const InstrumentBuildRequest& request) noexcept {
  return voice_count(request.kind(), 0);
}

float build_rate(float rate) noexcept {
  // An infinite rate becomes 48000 here rather than 384000 by the clamp; a finite 44100.4 is
  // rounded to 44100.
  if (!std::isfinite(rate)) return 48000.0f;
  return std::round(base::fclamp(rate, 8000.0f, 384000.0f));
}

std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build_instrument(
    float rate, const InstrumentBuildRequest& request, const dsp::ResourcePool* pool, bool staged_storage) {
  (void)staged_storage;  // read only by the modular build
  if (pool != nullptr && request.kind() != InstrumentKind::Modular) {
    return std::unexpected(AdmissionError(AdmissionError::UnsupportedInstrument{}));
  }
  const float built_rate = build_rate(rate);
  const std::uint64_t voices = voice_count(request);
  (void)voices;  // the guitar string has its one voice of its own
  std::unique_ptr<InstrumentContract> inner = std::visit(
      [built_rate](const GuitarConfig& config) -> std::unique_ptr<InstrumentContract> {
        return std::make_unique<GuitarStringSynth>(GuitarStringSynth::create(built_rate, config));
      },
      request.settings);
  if (request.kind() == InstrumentKind::Piano) return inner;
  return std::make_unique<HoldWrapper>(std::move(inner));
}

std::unique_ptr<InstrumentContract> build_unlimited(float rate, const InstrumentBuildRequest& request) {
  auto built = build_instrument(rate, request, nullptr, false);
  // The pool is null here, so build_instrument's one refusal cannot be reached and an error means
  // a broken invariant.
  if (!built) base::invariant_failure("ordinary instrument construction has no resource limit");
  return std::move(*built);
}

}  // namespace factory

}  // namespace synth
