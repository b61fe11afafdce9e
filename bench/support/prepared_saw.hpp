#pragma once
// A saw of 64 harmonics as one 130-sample binary32 cycle, prepared as a patch
// wavetable is.
#include <cmath>
#include <memory>
#include <vector>

#include "synth/wavetable/preparation/preparation.hpp"

namespace bench_support {

inline std::shared_ptr<const synth::WavetableTemplate> prepared_saw() {
  std::vector<float> saw(130);
  for (std::size_t n = 0; n < saw.size(); ++n) {
    double v = 0.0;
    for (int h = 1; h <= 64; ++h) v += std::sin(2.0 * M_PI * h * static_cast<double>(n) / 130.0) / (M_PI * h);
    saw[n] = static_cast<float>(v);
  }
  return *synth::wavetable_preparation::prepare_template(std::vector<std::vector<float>>{saw});
}

}  // namespace bench_support
