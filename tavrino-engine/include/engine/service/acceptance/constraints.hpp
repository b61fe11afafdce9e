#pragma once
// The musical-constraint fixtures: an open tuning, an open non-chord drone
// under an exact melody note, a rootless voicing kept through the personal
// library and a re-entrant custom tuning, each realized by the real search,
// kept through a project file and (three of them) rendered.
#include <expected>
#include <filesystem>
#include <string>

#include "json/value.hpp"

namespace engine::acceptance::fixtures {

inline constexpr const char* kDroneReinterpreted = "Pinned nonchord B drone or exact E4 melody was reinterpreted";
inline constexpr const char* kRootlessNoFrets = "Rootless fixture has no realized frets";
inline constexpr const char* kRootlessHasC = "Rootless realization reintroduced C";
inline constexpr const char* kRecallLostIntent = "Same-tuning personal recall lost rootless harmonic intent";
inline constexpr const char* kCustomPitchesLost = "Custom reentrant/unison tuning lost its absolute string pitches";
inline constexpr const char* kCustomScheduleMoved = "Custom tuning audio schedule changed a string's register";

// Writes the four project files and three renders into `output` and returns
// the `musical-constraints.json` receipt.
std::expected<json::Value, std::string> run_musical_constraints(const std::filesystem::path& output);

}  // namespace engine::acceptance::fixtures
