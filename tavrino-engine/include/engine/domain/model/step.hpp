#pragma once
// One progression step and how each string is played in it.
#include <array>
#include <cstdint>

#include "engine/domain/intent/voicing_intent.hpp"
#include "engine/domain/model/shape.hpp"

namespace engine::domain {

enum class StringAction : std::uint8_t {
  Repluck = 0, // strike the string afresh
  Tie = 1,     // continue the note the same string held in the previous step
  Choke = 2,   // silence the string
};

// One action per string, lowest string first.
using Performance = std::array<StringAction, fret::kStringCount>;

struct Step {
  Shape shape;
  std::uint8_t beats = 4;
  VoicingIntent intent;
  Performance performance{};

  friend bool operator==(const Step&, const Step&) = default;
};

} // namespace engine::domain
