#pragma once
// The MPE inputs an engine routes to its tracks, and the three checks of
// such a configuration, of increasing strictness. Each entry is five bytes:
// the lower and upper zones' member counts, the input (0..15) and the two
// tracks that receive the lower and the upper zone's notes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "synth/errors/texts.hpp"
#include "synth/scene_records/notes.hpp"

namespace synth {

struct EngineTelemetry;
struct TrackSettings;

// One configured MPE input, as the scene stores it.
using MpeInputConfig = MpeInputRecord;
using MpeInputRoute = MpeInputRecord;

struct MpeInputError {
  struct Admission {
    AdmissionError error;
    friend constexpr bool operator==(const Admission&, const Admission&) = default;
  };
  struct InputOutOfRange {
    std::uint8_t input = 0;
    friend constexpr bool operator==(const InputOutOfRange&, const InputOutOfRange&) = default;
  };
  struct DuplicateInput {
    std::uint8_t input = 0;
    friend constexpr bool operator==(const DuplicateInput&, const DuplicateInput&) = default;
  };
  struct SharedTrack {
    std::uint8_t track = 0;
    friend constexpr bool operator==(const SharedTrack&, const SharedTrack&) = default;
  };
  struct UnsupportedTrack {
    std::uint8_t input = 0;
    std::uint8_t track = 0;
    friend constexpr bool operator==(const UnsupportedTrack&, const UnsupportedTrack&) = default;
  };
  // A zone of more than 15 members, or two zones that would overlap. The
  // three checks below never report it; member counts are the receiver's.
  struct InvalidMemberCounts {
    std::uint8_t lower = 0;
    std::uint8_t upper = 0;
    friend constexpr bool operator==(const InvalidMemberCounts&, const InvalidMemberCounts&) = default;
  };
  using Kind = std::variant<Admission, InputOutOfRange, DuplicateInput, SharedTrack, UnsupportedTrack,
                            InvalidMemberCounts>;

  Kind kind;

  template <typename V>
    requires std::is_constructible_v<Kind, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, MpeInputError>)
  constexpr MpeInputError(V&& value) : kind(std::forward<V>(value)) {}

  friend constexpr bool operator==(const MpeInputError&, const MpeInputError&) = default;
};

// "MPE input 16 is outside 0..16", …; an admission error reads as its own.
std::string display_text(const MpeInputError& error);

namespace mpe_config {

// Inputs in range and used once, tracks distinct.
std::expected<void, MpeInputError> check_distinct(std::span<const MpeInputConfig> configs);
// As check_distinct; besides, every named track exists and is a modular
// patch, the only kind that builds under resource budgets.
std::expected<void, MpeInputError> check_against_specs(std::span<const MpeInputConfig> configs,
                                                       std::span<const TrackSettings> tracks);
// As check_distinct; besides, every named track lies within the engine's
// published capability tables and takes both identified notes and MPE.
std::expected<void, MpeInputError> check_against_engine(std::span<const MpeInputConfig> configs,
                                                        const EngineTelemetry& telemetry);

}  // namespace mpe_config

}  // namespace synth
