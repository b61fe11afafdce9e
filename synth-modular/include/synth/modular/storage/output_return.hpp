#pragma once
// The law and the prepared resources of a voice's output return (the return
// itself: runtime/graph_return.hpp).
#include <cstdint>
#include <memory>
#include <variant>

#include "dsp/memory/shared.hpp"
#include "synth/generator_return/plan.hpp"

namespace synth {

// How an output layout returns its sub-samples: 0 and 1 the filtered
// return (its coefficients in a counted block or a shared backing), 2 the
// legacy return.
enum class ReturnLaw : std::uint8_t { FilteredCounted = 0, FilteredShared = 1, Legacy = 2 };

// The return filter's coefficients, prepared once per patch.
using ReturnCoefficients =
    std::variant<std::shared_ptr<const GeneratorReturnPlan>, dsp::SharedBacking<GeneratorReturnPlan>>;

// The output resources of a filtered return: its coefficients and the
// gain delay in sub-samples.
struct ReturnResources {
  ReturnCoefficients coefficients;
  std::uint64_t gain_delay = 0;
};

}  // namespace synth
