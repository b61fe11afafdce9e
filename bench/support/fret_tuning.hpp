#pragma once
// Standard guitar tuning, low E to high E.
#include "fret/pitch/class/voicing.hpp"

namespace bench_support {

inline constexpr fret::OpenPitches kStandardTuning{40, 45, 50, 55, 59, 64};

}  // namespace bench_support
