#pragma once
// The windowed-sinc reader the sample tests play through: making one fills
// its tables, so the whole test program shares one.
#include "dsp/sample_sinc/reader.hpp"

namespace synth_test {

inline const dsp::sample_sinc::SincReader& sinc_reader() {
  static const dsp::sample_sinc::SincReader r = dsp::sample_sinc::make_sinc_reader();
  return r;
}

}  // namespace synth_test
