#pragma once
// The wavetable of the mixture integration tests: frames of 32 samples over
// two levels, bound at the tests' rate.
#include <utility>
#include <vector>

#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"

namespace synth::integration_test {

struct Table {
  synth_test::WavetableFixture fx;
  WavetableRateBinding binding;
  explicit Table(std::vector<synth_test::Harmonics> frames)
      : fx(synth_test::WavetableFixture::build({32, 2, std::move(frames)})),
        binding(fx.binding_at(synth_test::kRate)) {}
};

}  // namespace synth::integration_test
