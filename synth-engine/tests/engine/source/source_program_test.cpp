/*
 * Checks which commands a source program may contain, and fixes the numeric codes and texts of its
 * errors. Small builders make one command each; foreign passes such a command to
 * has_foreign_command together with the owned tracks, while later tests pass several lists or a
 * long owned list. The error tests walk a table whose row order is itself the expectation.
 */
#include "synth/engine/source/source_program.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using synth::EngineCommand;
namespace source_program = synth::source_program;

EngineCommand source_program_note_on(std::uint8_t track, std::uint8_t key, float detune, float velocity) {
  EngineCommand c;
  c.kind = EngineCommand::kTrack;
  c.track = track;
  c.track_command = EngineCommand::kNoteOn;
  c.key = key;
  c.detune_cents = detune;
  c.velocity = velocity;
  return c;
}

EngineCommand track_command(std::uint8_t track, std::uint8_t kind, std::uint8_t key = 0) {
  EngineCommand c;
  c.kind = EngineCommand::kTrack;
  c.track = track;
  c.track_command = kind;
  c.key = key;
  return c;
}

EngineCommand engine_command(std::uint32_t kind) {
  EngineCommand c;
  c.kind = kind;
  return c;
}

// has_foreign_command takes a list of lists, so the single command is wrapped twice. Both arrays
// are locals that outlive the call, as they must, because spans don't own what they view.
bool foreign(const EngineCommand& command, std::span<const std::uint8_t> owned) {
  const EngineCommand list[] = {command};
  const std::span<const EngineCommand> lists[] = {list};
  return source_program::has_foreign_command(lists, owned);
}

TEST(SourceProgramCheck, EachCommandAgainstTheOwnedTracks) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Note-on rows mostly use 7 and the other track commands 2, so the search must get past the
  // first entry. Track 3 lies between them and is foreign, so the list can't be read as a range.
  const std::uint8_t owned[] = {2, 7};
  struct Case {
    const char* what;
    EngineCommand command;
    bool allowed;
  };
  // The limits are inclusive: velocity 0 to 1, detune -1200 to 1200, keys up to 127. 1.0000001f
  // rounds to the next float above 1, so there is no tolerance, and -0.0f passes because it
  // compares equal to 0. NaN fails each ordered comparison, so a check that only refused values
  // below 0 or above 1 would let it through.
  const Case cases[] = {
      {"note on", source_program_note_on(7, 60, 0.0f, 0.5f), true},
      {"velocity 0", source_program_note_on(7, 60, 0.0f, 0.0f), true},
      {"velocity -0", source_program_note_on(7, 60, 0.0f, -0.0f), true},
      {"velocity 1", source_program_note_on(7, 60, 0.0f, 1.0f), true},
      {"velocity -0.5", source_program_note_on(7, 60, 0.0f, -0.5f), false},
      {"velocity 1.0000001", source_program_note_on(7, 60, 0.0f, 1.0000001f), false},
      {"velocity NaN", source_program_note_on(7, 60, 0.0f, kNaN), false},
      {"detune 1200", source_program_note_on(7, 60, 1200.0f, 0.5f), true},
      {"detune -1200", source_program_note_on(7, 60, -1200.0f, 0.5f), true},
      {"detune 1200.5", source_program_note_on(7, 60, 1200.5f, 0.5f), false},
      {"detune infinite", source_program_note_on(7, 60, kInf, 0.5f), false},
      {"detune NaN", source_program_note_on(7, 60, kNaN, 0.5f), false},
      {"note on key 128", source_program_note_on(7, 128, 0.0f, 0.5f), false},
      {"note off", track_command(2, EngineCommand::kNoteOff, 127), true},
      {"note off key 128", track_command(2, EngineCommand::kNoteOff, 128), false},
      {"all notes off", track_command(2, EngineCommand::kAllNotesOff), true},
      {"all sound off", track_command(2, EngineCommand::kAllSoundOff), true},
      {"hold", track_command(2, EngineCommand::kHold), false},
      {"identified note command", track_command(2, 0), false},
      {"foreign track", source_program_note_on(3, 60, 0.0f, 0.5f), false},
      {"foreign track all notes off", track_command(3, EngineCommand::kAllNotesOff), false},
      {"no-op engine command", engine_command(EngineCommand::kNoOp), true},
      {"other engine command", engine_command(3), false},
  };
  // The helper answers true for a refusal, the opposite sense of allowed.
  for (const Case& c : cases) EXPECT_EQ(foreign(c.command, owned), !c.allowed) << c.what;
}

TEST(SourceProgramCheck, LongOwnedListsAreSearchedToo) {
  std::vector<std::uint8_t> owned;
  // Fills the list with 200 down to 137, 64 tracks in falling order, so a search that relied on
  // rising order could miss entries.
  for (int t = 0; t < 64; ++t) owned.push_back(static_cast<std::uint8_t>(200 - t));
  // 137 is the last entry (200 - 63) and 136 is one past it; 200 checks the first entry.
  EXPECT_FALSE(foreign(source_program_note_on(137, 1, 0.0f, 1.0f), owned));
  EXPECT_TRUE(foreign(source_program_note_on(136, 1, 0.0f, 1.0f), owned));
  EXPECT_FALSE(foreign(source_program_note_on(200, 1, 0.0f, 1.0f), owned));
}

TEST(SourceProgramCheck, VisitsEveryListInOrder) {
  const std::uint8_t owned[] = {1};
  const EngineCommand good[] = {source_program_note_on(1, 60, 0.0f, 1.0f), engine_command(EngineCommand::kNoOp)};
  const EngineCommand bad[] = {track_command(1, EngineCommand::kNoteOff), track_command(1, EngineCommand::kHold)};
  const std::span<const EngineCommand> clean[] = {good, {}, good};
  // The hold is the second command of the third list, after five acceptable ones, so a scan that
  // stopped at the first list, or looked only at the head of each, would miss it.
  const std::span<const EngineCommand> last_bad[] = {good, good, bad};
  EXPECT_FALSE(source_program::has_foreign_command(clean, owned));
  EXPECT_TRUE(source_program::has_foreign_command(last_bad, owned));
  EXPECT_EQ(synth::display_text(synth::SourceProgramError::ForeignCommand),
            "source program contains a command outside its owned note tracks");
}


TEST(SourceProgramErrors, CodesAndTexts) {
  using synth::SourceProgramError;
  using Kind = SourceProgramError::Kind;
  // Row order carries the codes: the first row is 20 and the sixteenth is 35. A row moved or
  // inserted shifts the expected code of the rows below it.
  const std::pair<SourceProgramError, const char*> cases[] = {
      {SourceProgramError::InvalidCallbackLimits, "invalid source-program callback limits"},
      {SourceProgramError::RateMismatch, "source program does not match the supplying engine rate"},
      {SourceProgramError::UnboundTracks, "source program needs distinct, generation-bound physical tracks"},
      {SourceProgramError::ForeignCommand, "source program contains a command outside its owned note tracks"},
      {SourceProgramError::LegacyNotes, "source-program tracks must have empty legacy note sequences"},
      {SourceProgramError::InvalidTimeline, "source program timeline or cursor preparation is invalid"},
      {SourceProgramError::RecordingRefused, "source program structural recording preparation was refused"},
      {SourceProgramError::ForeignEngine, "source program belongs to another engine"},
      {SourceProgramError::generation_differs(3, 4), "source program generation differs: expected 3, actual 4"},
      {SourceProgramError::GenerationExhausted, "source program generation is exhausted"},
      {SourceProgramError::EventCapacity, "source program event block exceeds the shared callback budget"},
      {SourceProgramError::ExternalCommand, "legacy input attempted to mutate a track reserved by source programs"},
      {SourceProgramError::CursorCommit, "source program cursor rejected its applied prefix"},
      {SourceProgramError::NotEnabled, "source programs were not enabled for this supplying output"},
      {SourceProgramError::OutputStopped, "the source program output has stopped"},
      {SourceProgramError::Superseded, "a later source publication superseded this request"},
  };
  std::uint32_t code = 20;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.code(), code++);
    EXPECT_EQ(synth::display_text(error), text);
  }
  // These are second names for existing errors, without codes of their own: CursorRejected gives
  // 32, the place of CursorCommit in the table (20 + 12).
  EXPECT_EQ(SourceProgramError::TracksNotBound, SourceProgramError::UnboundTracks);
  EXPECT_EQ(SourceProgramError::CursorRejected.code(), 32u);
  EXPECT_EQ(synth::debug_text(SourceProgramError::generation_differs(3, 4)),
            "GenerationDiffers { expected: 3, actual: 4 }");

  // Codes 0..19 are the replacement's own, with its texts.
  const auto missing = SourceProgramError::from_replacement(synth::TrackReplacementError::track_missing(9));
  // A wrapped replacement error keeps the inner code and display text; only the debug text shows
  // the wrapping.
  EXPECT_EQ(missing.kind, Kind::Replacement);
  EXPECT_EQ(missing.code(), 8u);
  EXPECT_EQ(synth::display_text(missing), "track 9 does not exist");
  EXPECT_EQ(synth::debug_text(missing), "Replacement(TrackMissing { track: 9 })");
  // The publication results continue where the error table ends at 35, so the two sets of numbers
  // don't overlap.
  EXPECT_EQ(synth::kSourcePublicationAccepted, 36u);
  EXPECT_EQ(synth::kSourcePublicationUnapplied, 37u);
  EXPECT_EQ(synth::kSourcePublicationNoAcknowledgement, 38u);
}

// Compared as plain integers, so reordering the enumerators fails here although code that uses
// their names would still compile.
TEST(SourceProgramErrors, RefusalCodesAreFixed) {
  using synth::SourceRefusal;
  EXPECT_EQ(static_cast<int>(SourceRefusal::EventCapacity), 0);
  EXPECT_EQ(static_cast<int>(SourceRefusal::ExternalCommand), 1);
  EXPECT_EQ(static_cast<int>(SourceRefusal::CursorCommit), 2);
}

}  // namespace
