#pragma once
#include <cstdint>

namespace engine::domain {

// Where a recommended shape lands; the values are those callers pass.
enum class PlacementMode : std::uint8_t {
  Insert = 0,           // a new step before the position
  Replace = 1,          // the shape of the step at the position
  StartProgression = 2, // the sketch followed by the shape
  NewDraft = 3,         // the shape becomes the sketch
};

} // namespace engine::domain
