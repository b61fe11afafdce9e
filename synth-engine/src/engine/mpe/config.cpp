/*
 * Validates which MIDI inputs and tracks are given to MPE, and turns MPE input errors into text.
 * The three public checks share one pass over the list and differ only in the question they ask
 * about a track: none, its settings, or the flags of a built engine. The first problem in list
 * order is the one returned.
 */
#include "synth/engine/mpe/config.hpp"

#include <array>

#include "base/overloaded.hpp"
#include "synth/engine/engine.hpp"

namespace synth {

namespace {

std::string number(std::uint8_t value) { return std::to_string(unsigned{value}); }

// One pass in list order; `supported` is asked about each named track in the
// two stricter checks before the track is marked as seen. Member counts are
// not looked at: the receiver takes any pair, the lower zone keeping the
// channels where the two zones would overlap.
template <class Supported>
std::expected<void, MpeInputError> check(std::span<const MpeInputConfig> configs, Supported&& supported) {
  std::array<bool, 16> seen_inputs{};
  // One entry for each possible 8-bit track number, so indexing needs no range check. The input
  // table has only 16 entries, so the range test must come before its lookup.
  std::array<bool, 256> seen_tracks{};
  for (const MpeInputConfig& config : configs) {
    if (config.input > 15) return std::unexpected(MpeInputError::InputOutOfRange{config.input});
    if (seen_inputs[config.input]) return std::unexpected(MpeInputError::DuplicateInput{config.input});
    seen_inputs[config.input] = true;
    // Both tracks are checked even if a zone has no members. One configuration that names track 3
    // twice is therefore refused as shared.
    for (const std::uint8_t track : {config.lower_track, config.upper_track}) {
      if (!supported(track)) return std::unexpected(MpeInputError::UnsupportedTrack{config.input, track});
      if (seen_tracks[track]) return std::unexpected(MpeInputError::SharedTrack{track});
      seen_tracks[track] = true;
    }
  }
  return {};
}

}  // namespace

// The visitor has one overload for each error alternative, so adding an alternative without a text
// fails to compile.
std::string display_text(const MpeInputError& error) {
  return std::visit(
      base::Overloaded{
          [](const MpeInputError::Admission& admission) { return std::string(display_text(admission.error)); },
          [](const MpeInputError::InputOutOfRange& e) { return "MPE input " + number(e.input) + " is outside 0..16"; },
          [](const MpeInputError::DuplicateInput& e) {
            return "MPE input " + number(e.input) + " is configured more than once";
          },
          [](const MpeInputError::SharedTrack& e) {
            return "MPE track " + number(e.track) + " is shared by multiple zones or inputs";
          },
          [](const MpeInputError::UnsupportedTrack& e) {
            return "MPE input " + number(e.input) + " track " + number(e.track) +
                   " does not support independent notes and global expression";
          },
          [](const MpeInputError::InvalidMemberCounts& e) {
            return "invalid MPE member counts: lower " + number(e.lower) + ", upper " + number(e.upper);
          },
      },
      error.kind);
}

namespace mpe_config {

// Accepts every track number, so only input range, repeated inputs and shared tracks can fail.
std::expected<void, MpeInputError> check_distinct(std::span<const MpeInputConfig> configs) {
  return check(configs, [](std::uint8_t) { return true; });
}

// Works from settings alone, before an engine exists. A track must be in the list and have a
// Modular instrument.
std::expected<void, MpeInputError> check_against_specs(std::span<const MpeInputConfig> configs,
                                                       std::span<const TrackSettings> tracks) {
  return check(configs, [tracks](std::uint8_t track) {
    return track < tracks.size() && tracks[track].instrument.kind() == InstrumentKind::Modular;
  });
}

// Reads the support flags that engine construction stored for each track. The size tests come
// first, so a track number beyond the engine is reported as unsupported.
std::expected<void, MpeInputError> check_against_engine(std::span<const MpeInputConfig> configs,
                                                        const EngineTelemetry& telemetry) {
  return check(configs, [&telemetry](std::uint8_t track) {
    return track < telemetry.identified_note_support.size() && track < telemetry.mpe_support.size() &&
           telemetry.identified_note_support[track].load(std::memory_order_relaxed) &&
           telemetry.mpe_support[track].load(std::memory_order_relaxed);
  });
}

}  // namespace mpe_config

}  // namespace synth
