#pragma once
// The shared resources of source patches at one internal rate: a point bank,
// a moment bank bound at 32 x the rate, the tables, the prefilter and one
// two-frame spectrum.
#include <map>
#include <memory>
#include <vector>

#include "synth/modular/storage/voice.hpp"
#include "synth_test/wavetable_fixture.hpp"

namespace synth::voice_test {

// Prepared once per rate (the tables and the moment binding are costly);
// every call answers a fresh record sharing them.
inline PreparedResources source_resources(float internal_rate) {
  static const synth_test::WavetableFixture fx = synth_test::WavetableFixture::build({32, 1, {synth_test::kSine}});
  static std::map<float, PreparedResources> prepared;
  auto it = prepared.find(internal_rate);
  if (it == prepared.end()) {
    PreparedResources r;
    r.internal_rate = internal_rate;
    r.reconstruction = *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{});
    r.moment_prefilter = std::make_shared<const PrefilterKernel>(PrefilterKernel::prepare());
    r.moment_banks.push_back(
        {std::make_shared<const WavetableRateBinding>(fx.binding_at(32.0 * internal_rate)), std::nullopt});
    std::vector<float> saw(64);
    for (std::size_t i = 0; i < saw.size(); ++i) saw[i] = static_cast<float>(i) / 32.0f - 1.0f;
    r.wavetable_banks.push_back(std::make_shared<const WavetableBank>(*WavetableBank::create({{16.0f, {saw}}})));
    auto spectrum = std::make_shared<PreparedSpectrum>();
    spectrum->frames = {{{0.2, 0.1, 0.1, 0.0, 1.0f, 0.3f, 0.1f}, {0.05, 0.0, 0.0, 0.0, 2.0f, 0.1f, 0.0f}}};
    r.spectra.push_back(spectrum);
    it = prepared.emplace(internal_rate, std::move(r)).first;
  }
  const PreparedResources& shared = it->second;
  PreparedResources r;
  r.internal_rate = internal_rate;
  r.reconstruction = shared.reconstruction;
  r.moment_prefilter = shared.moment_prefilter;
  r.moment_banks = shared.moment_banks;
  r.wavetable_banks = shared.wavetable_banks;
  r.spectra = shared.spectra;
  return r;
}

}  // namespace synth::voice_test
