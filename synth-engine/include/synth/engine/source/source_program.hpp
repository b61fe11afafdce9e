#pragma once
// The status of a source-program publication, and the check that a source
// program delivers only note commands for its own tracks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "synth/engine/replacement/error.hpp"
#include "synth/instruments/contract/engine_command.hpp"

namespace synth {

// Codes 0..19 carry a track replacement's refusal; 20..35 are the source
// program's own. The code is also the publication's acknowledgement status,
// which continues with the three statuses below.
struct SourceProgramError {
  enum class Kind : std::uint8_t {
    Replacement = 0,  // codes 0..19: the refusal in `replacement`
    InvalidCallbackLimits = 20,
    RateMismatch = 21,
    UnboundTracks = 22,
    ForeignCommand = 23,
    LegacyNotes = 24,
    InvalidTimeline = 25,
    RecordingRefused = 26,
    ForeignEngine = 27,
    GenerationDiffers = 28,  // expected and actual
    GenerationExhausted = 29,
    EventCapacity = 30,
    ExternalCommand = 31,
    CursorCommit = 32,
    NotEnabled = 33,
    OutputStopped = 34,
    Superseded = 35,
    // The runtime's names for the same codes.
    TracksNotBound = UnboundTracks,
    CommandOutsideTracks = ForeignCommand,
    LegacySequencesPresent = LegacyNotes,
    GenerationMismatch = GenerationDiffers,
    EventBudgetExceeded = EventCapacity,
    LegacyInputRefused = ExternalCommand,
    CursorRejected = CursorCommit,
    PublicationSuperseded = Superseded,
  };

  Kind kind = Kind::NotEnabled;
  std::optional<TrackReplacementError> replacement{};
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;

  static SourceProgramError of(Kind kind) noexcept;
  static SourceProgramError from_replacement(const TrackReplacementError& error) noexcept;
  static SourceProgramError generation_differs(std::uint64_t expected, std::uint64_t actual) noexcept;

  // 0..35.
  std::uint32_t code() const noexcept;

  // The variants without fields, by their names.
  static const SourceProgramError InvalidCallbackLimits;
  static const SourceProgramError RateMismatch;
  static const SourceProgramError UnboundTracks;
  static const SourceProgramError ForeignCommand;
  static const SourceProgramError LegacyNotes;
  static const SourceProgramError InvalidTimeline;
  static const SourceProgramError RecordingRefused;
  static const SourceProgramError ForeignEngine;
  static const SourceProgramError GenerationExhausted;
  static const SourceProgramError EventCapacity;
  static const SourceProgramError ExternalCommand;
  static const SourceProgramError CursorCommit;
  static const SourceProgramError NotEnabled;
  static const SourceProgramError OutputStopped;
  static const SourceProgramError Superseded;
  // The same, by the runtime's names.
  static const SourceProgramError TracksNotBound;
  static const SourceProgramError CommandOutsideTracks;
  static const SourceProgramError LegacySequencesPresent;
  static const SourceProgramError EventBudgetExceeded;
  static const SourceProgramError LegacyInputRefused;
  static const SourceProgramError CursorRejected;
  static const SourceProgramError PublicationSuperseded;

  friend bool operator==(const SourceProgramError&, const SourceProgramError&) = default;
};

inline const SourceProgramError SourceProgramError::InvalidCallbackLimits{.kind = Kind::InvalidCallbackLimits};
inline const SourceProgramError SourceProgramError::RateMismatch{.kind = Kind::RateMismatch};
inline const SourceProgramError SourceProgramError::UnboundTracks{.kind = Kind::UnboundTracks};
inline const SourceProgramError SourceProgramError::ForeignCommand{.kind = Kind::ForeignCommand};
inline const SourceProgramError SourceProgramError::LegacyNotes{.kind = Kind::LegacyNotes};
inline const SourceProgramError SourceProgramError::InvalidTimeline{.kind = Kind::InvalidTimeline};
inline const SourceProgramError SourceProgramError::RecordingRefused{.kind = Kind::RecordingRefused};
inline const SourceProgramError SourceProgramError::ForeignEngine{.kind = Kind::ForeignEngine};
inline const SourceProgramError SourceProgramError::GenerationExhausted{.kind = Kind::GenerationExhausted};
inline const SourceProgramError SourceProgramError::EventCapacity{.kind = Kind::EventCapacity};
inline const SourceProgramError SourceProgramError::ExternalCommand{.kind = Kind::ExternalCommand};
inline const SourceProgramError SourceProgramError::CursorCommit{.kind = Kind::CursorCommit};
inline const SourceProgramError SourceProgramError::NotEnabled{.kind = Kind::NotEnabled};
inline const SourceProgramError SourceProgramError::OutputStopped{.kind = Kind::OutputStopped};
inline const SourceProgramError SourceProgramError::Superseded{.kind = Kind::Superseded};
inline const SourceProgramError SourceProgramError::TracksNotBound{.kind = Kind::TracksNotBound};
inline const SourceProgramError SourceProgramError::CommandOutsideTracks{.kind = Kind::CommandOutsideTracks};
inline const SourceProgramError SourceProgramError::LegacySequencesPresent{.kind = Kind::LegacySequencesPresent};
inline const SourceProgramError SourceProgramError::EventBudgetExceeded{.kind = Kind::EventBudgetExceeded};
inline const SourceProgramError SourceProgramError::LegacyInputRefused{.kind = Kind::LegacyInputRefused};
inline const SourceProgramError SourceProgramError::CursorRejected{.kind = Kind::CursorRejected};
inline const SourceProgramError SourceProgramError::PublicationSuperseded{.kind = Kind::PublicationSuperseded};

// Acknowledgement statuses of a publication that are not errors.
inline constexpr std::uint32_t kSourcePublicationAccepted = 36;
inline constexpr std::uint32_t kSourcePublicationUnapplied = 37;
inline constexpr std::uint32_t kSourcePublicationNoAcknowledgement = 38;

std::string display_text(const SourceProgramError& error);
// The variant name with its fields or nested error.
std::string debug_text(const SourceProgramError& error);

namespace source_program {
// True as soon as one command of the lists, in order, is neither a no-op nor
// a well-formed note command for an owned track.
bool has_foreign_command(std::span<const std::span<const EngineCommand>> command_lists,
                         std::span<const std::uint8_t> owned_tracks) noexcept;
}  // namespace source_program

}  // namespace synth
