#pragma once
// The instrument-level parameters a mapping install leaves the instrument
// with. The install was prepared against the parameters the instrument had
// then (`base`) and carries those it is to have (`target`); the user may
// have changed the live instrument in between. The merge keeps every such
// change that the install does not touch itself. Pure; nothing allocates.
#include <optional>

#include "synth/modular/control/instrument_parameters.hpp"

namespace synth {

// The control memories, merged three ways: a part that `target` changed
// against `base` takes `target`'s value (the monophonic configuration field
// by field, each glide pair component by component, the reference whole);
// every other part keeps the live value; a part `target` removed goes.
std::optional<ControlMemory> merge_control_memory(const std::optional<ControlMemory>& base,
                                                  const std::optional<ControlMemory>& live,
                                                  const std::optional<ControlMemory>& target) noexcept;

// `target` with the merged memory, then, parameter by parameter (6, 11 and
// 18 first, so that a mode, law or override switch decides before the
// values that depend on it), the live value wherever `target` leaves the
// parameter as `base` had it and nothing it depends on changed.
InstrumentParameters merge_parameters(const InstrumentParameters& base, const InstrumentParameters& live,
                                      const InstrumentParameters& target) noexcept;

}  // namespace synth
