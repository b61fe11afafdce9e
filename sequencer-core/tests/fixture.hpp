#pragma once
// Small builders for string performances in tests.
#include "seq/string_performance/input.hpp"

#include <initializer_list>
#include <vector>

namespace seq::testing {

inline PhysicalContext standard_context(std::uint8_t capo = 0) {
  PhysicalContext c;
  c.sound = {0.5f, 0.25f, 1.0f, 0.0f, 0.75f, 0.1f, 0.2f, 0.3f};
  c.open_pitches = {40, 45, 50, 55, 59, 64};
  c.capo = capo;
  return c;
}

inline PhysicalSource source(const PhysicalContext& c, std::uint8_t string, std::uint8_t fret,
                             float detune = 0.0f) {
  return PhysicalSource{c, detune, string, fret,
                        static_cast<std::uint8_t>(c.open_pitches[string] + c.capo + fret)};
}

// A step whose six strings all sound their open source with the given action.
inline PerformanceStep step(const PhysicalContext& c, std::uint64_t start, std::uint64_t end,
                            StringAction action = StringAction::Repluck) {
  PerformanceStep s;
  s.start = start;
  s.end = end;
  for (std::uint8_t i = 0; i < kStringCount; ++i) s.strings[i] = StringSlot{source(c, i, 0), action};
  return s;
}

// A stroke matching the step's source on `string`.
inline Stroke stroke(const PerformanceStep& s, std::uint8_t string, std::uint64_t start,
                     std::uint64_t end, float level = 0.5f) {
  const PhysicalSource& src = *s.strings[string].source;
  return Stroke{start, end, src.detune_cents, level, string, src.key};
}

// `steps` steps of `length` frames each, every string struck at the step start.
inline Pass plain_pass(const PhysicalContext& c, std::uint64_t first, std::size_t steps,
                       std::uint64_t length) {
  Pass pass;
  for (std::size_t k = 0; k < steps; ++k) {
    PerformanceStep s = step(c, first + k * length, first + (k + 1) * length);
    for (std::uint8_t i = 0; i < kStringCount; ++i) s.strokes.push_back(stroke(s, i, s.start, s.end));
    pass.push_back(s);
  }
  return pass;
}

} // namespace seq::testing
