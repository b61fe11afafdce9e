#pragma once
// One track a source program takes over, as its publication names it.
#include <cstdint>

namespace synth {

struct InstrumentBuildRequest;

struct SourceProgramTrack {
  // The output's engine has this track, at `generation`.
  bool bound = false;
  std::uint64_t generation = 0;
  // The instrument the track plays under the program.
  const InstrumentBuildRequest* configuration = nullptr;
  std::uint64_t index = 0;
};

}  // namespace synth
