#pragma once
// The musical-constraint fixtures: an open tuning, an open non-chord drone
// under an exact melody note, a rootless voicing kept through the personal
// library and a re-entrant custom tuning, each realized by the real search,
// kept through a project file and (three of them) rendered.
#include <expected>
#include <filesystem>
#include <string>

#include "engine/domain/model/document.hpp"
#include "json/value.hpp"

namespace engine::audio {
struct PreparedPerformance;
}

namespace engine::acceptance::fixtures {

inline constexpr const char* kDroneReinterpreted = "Pinned nonchord B drone or exact E4 melody was reinterpreted";
inline constexpr const char* kRootlessNoFrets = "Rootless fixture has no realized frets";
inline constexpr const char* kRootlessHasC = "Rootless realization reintroduced C";
inline constexpr const char* kRecallLostIntent = "Same-tuning personal recall lost rootless harmonic intent";
inline constexpr const char* kCustomPitchesLost = "Custom reentrant/unison tuning lost its absolute string pitches";
inline constexpr const char* kCustomScheduleMoved = "Custom tuning audio schedule changed a string's register";

// The fixtures' own checks, each on what the real search, model and
// preparation left behind:
// the open B string 4 is no tone of the draft chord and the highest pitch of
// `expected` is E4 (64);
std::expected<void, std::string> check_pinned_drone(const domain::Document& document, const fret::Frets& expected);
// the draft has frets and none of them sounds a C;
std::expected<void, std::string> check_rootless(const domain::Document& document);
// the recalled draft has the saved shape and keeps its omitted intervals, top
// pitch class, top MIDI pitch and bass;
std::expected<void, std::string> check_recall(const domain::Shape& shape, const domain::VoicingIntent& intent,
                                              const domain::Document& recalled);
// six open strings sound exactly `open`;
std::expected<void, std::string> check_custom_pitches(const domain::Document& document, const fret::OpenPitches& open);
// the chord preview holds one note per string, at that string's `open` pitch.
std::expected<void, std::string> check_custom_schedule(const audio::PreparedPerformance& preview,
                                                       const fret::OpenPitches& open);

// The draft as the chord audition plays it (together, 48 kHz, default sound).
std::expected<audio::PreparedPerformance, std::string> prepare_chord_preview(const domain::Document& document);

// Writes the four project files and three renders into `output` and returns
// the `musical-constraints.json` receipt.
std::expected<json::Value, std::string> run_musical_constraints(const std::filesystem::path& output);

}  // namespace engine::acceptance::fixtures
