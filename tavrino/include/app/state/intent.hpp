/*
 * Declares plain value structs, one per kind of request, and gathers them in the variant Intent,
 * so that one queue can hold them all and the receiver picks its action by the alternative held.
 * Requests without data come from a local macro; the others are aggregates whose defaults allow
 * partial initialization. Those that edit something seen earlier carry an AuthoringTarget, which
 * the receiver can test with `matches` before it changes the document. Every struct defaults
 * operator==, and comparing two Intents compiles only while all alternatives have it. A new
 * request needs both its struct and an entry in the variant.
 */
#pragma once
// One request of a view to the controller. Views push intents while they
// draw; the frame loop applies them afterwards, in push order. An intent owns
// copies of everything it carries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/state/authoring.hpp"
#include "app/state/export.hpp"
#include "engine/domain/model/transform.hpp"
#include "fret/authored/fingering.hpp"
#include "harmony/tonal/key.hpp"

namespace app {

// The values are written out, so inserting a scope in the middle does not renumber the others.
enum class PlaybackScope : std::uint64_t {
  WholeProgression = 0,
  CurrentChord = 1,
  SingleStep = 2,
  SelectedHarmony = 3,
  CurrentArrangement = 4,
  ProposedArrangement = 5,
};

// A string position as intents carry it: kind 0 Mute, 1 Open, 2 Fret (3
// releases a pinned string); the fret byte counts for Fret only.
struct StringFretValue {
  std::uint8_t kind = 0;
  std::uint8_t fret = 0;
  // Compares the fret byte even where the kind makes it irrelevant: {1, 0} and {1, 5} are both
  // Open yet unequal. Leave fret at 0 for other kinds if equal positions are to compare equal.
  friend bool operator==(const StringFretValue&, const StringFretValue&) = default;
};

namespace intent {

// Leaves out the final semicolon, which each use supplies. Two values of such a struct are equal
// by definition, so for these requests an Intent comparison comes down to whether both hold the
// same alternative.
#define APP_EMPTY_INTENT(Name)                                                                                         \
  struct Name {                                                                                                        \
    friend bool operator==(const Name&, const Name&) = default;                                                        \
  }

APP_EMPTY_INTENT(NewProject);
APP_EMPTY_INTENT(OpenProject);
// Path equality is lexical and does not look at the disk: "a/./b" and "a/b" differ though they
// name the same file.
struct OpenProjectPath {
  std::filesystem::path path;
  friend bool operator==(const OpenProjectPath&, const OpenProjectPath&) = default;
};
APP_EMPTY_INTENT(SaveProject);
APP_EMPTY_INTENT(SaveProjectAs);
APP_EMPTY_INTENT(RequestClose);
APP_EMPTY_INTENT(CancelPendingDecision);
APP_EMPTY_INTENT(DiscardChanges);

APP_EMPTY_INTENT(ReviewRecovery);
struct RestoreRecoverySession {
  std::string session;
  friend bool operator==(const RestoreRecoverySession&, const RestoreRecoverySession&) = default;
};
struct DismissRecoverySession {
  std::string session;
  friend bool operator==(const DismissRecoverySession&, const DismissRecoverySession&) = default;
};
APP_EMPTY_INTENT(KeepOpenAfterRecoveryError);
APP_EMPTY_INTENT(CloseDespiteRecoveryError);

APP_EMPTY_INTENT(OpenVoicingIntentEditor);
APP_EMPTY_INTENT(OpenHandEditor);
APP_EMPTY_INTENT(OpenContextualHarmony);
APP_EMPTY_INTENT(OpenShapeTransformation);
APP_EMPTY_INTENT(OpenExportDialog);

// The symbol is carried as unparsed text, so a chord that cannot be read has to be dealt with when
// the intent is applied.
struct EnterChord {
  std::string symbol;
  friend bool operator==(const EnterChord&, const EnterChord&) = default;
};
// The target compares by snapshot pointer, token and kind. Two requests with the same symbol are
// therefore unequal if their targets were captured separately, even from identical documents.
struct SetStepChord {
  std::string symbol;
  AuthoringTarget target;
  friend bool operator==(const SetStepChord&, const SetStepChord&) = default;
};
struct ChooseBass {
  AuthoringTarget target;
  std::uint8_t bass = 12;
  // A flag, not a step index as in Play.
  bool step = false;
  friend bool operator==(const ChooseBass&, const ChooseBass&) = default;
};
APP_EMPTY_INTENT(SelectDraft);
// Index 0 is a real step, so this struct has no value for "no step"; going back to the draft takes
// SelectDraft.
struct SelectStep {
  std::size_t index = 0;
  friend bool operator==(const SelectStep&, const SelectStep&) = default;
};
struct SetShapeFrets {
  fret::Frets frets{};
  friend bool operator==(const SetShapeFrets&, const SetShapeFrets&) = default;
};
// Uses the kind codes of StringFretValue: {2, 2, 5} asks for fret 5 on string index 2, while {2,
// 1, 5} asks for it open and the 5 does not count.
struct SetStringState {
  std::size_t string = 0;
  std::uint8_t kind = 1;
  std::uint8_t fret = 0;
  friend bool operator==(const SetStringState&, const SetStringState&) = default;
};
struct PinString {
  std::size_t string = 0;
  // The default is the release code, so a request that sets just the string unpins it, whereas a
  // default SetStringState asks for an open string.
  std::uint8_t kind = 3;
  std::uint8_t fret = 0;
  friend bool operator==(const PinString&, const PinString&) = default;
};
struct SetStringAction {
  std::size_t string = 0;
  AuthoringTarget target;
  engine::domain::StringAction action = engine::domain::StringAction::Repluck;
  friend bool operator==(const SetStringAction&, const SetStringAction&) = default;
};
// Tie ties the string across the loop's return; Repluck releases the tie.
struct SetReturnAction {
  std::size_t string = 0;
  AuthoringTarget target;
  engine::domain::StringAction action = engine::domain::StringAction::Repluck;
  friend bool operator==(const SetReturnAction&, const SetReturnAction&) = default;
};
struct SetDraftIntent {
  engine::domain::VoicingIntent intent;
  friend bool operator==(const SetDraftIntent&, const SetDraftIntent&) = default;
};
// Carries a target, unlike SetDraftIntent, because an editor stays open across frames and the
// document may have changed since it was loaded.
struct ApplyVoicingIntentEditor {
  engine::domain::VoicingIntent intent;
  AuthoringTarget target;
  friend bool operator==(const ApplyVoicingIntentEditor&, const ApplyVoicingIntentEditor&) = default;
};
struct ApplyHandEditor {
  // None is a value in its own right, as in HandEditor, and differs from a fingering that is
  // present.
  std::optional<fret::AuthoredFingering> hand;
  AuthoringTarget target;
  friend bool operator==(const ApplyHandEditor&, const ApplyHandEditor&) = default;
};
struct SetKey {
  harmony::TonalKey key{};
  friend bool operator==(const SetKey&, const SetKey&) = default;
};
struct SetTuning {
  std::string name;
  std::uint8_t capo = 0;
  friend bool operator==(const SetTuning&, const SetTuning&) = default;
};
struct SetCustomTuning {
  // Defaults to six zeros, not to the 40, 45, 50, 55, 59, 64 that TuningEditor starts from, so
  // fill in all six before pushing.
  std::array<std::uint8_t, 6> pitches{};
  std::uint8_t capo = 0;
  friend bool operator==(const SetCustomTuning&, const SetCustomTuning&) = default;
};
// Has no capo field, unlike the two requests above; the capo is among the things the target's
// `matches` compares.
struct ApplyTuningEditor {
  AuthoringTarget target;
  std::array<std::uint8_t, 6> pitches{};
  friend bool operator==(const ApplyTuningEditor&, const ApplyTuningEditor&) = default;
};
struct SetTempo {
  std::uint16_t bpm = 0;
  friend bool operator==(const SetTempo&, const SetTempo&) = default;
};
struct SetStepBeats {
  // Nothing here checks the range, and narrowing wraps: 300 converted to this type arrives as 44.
  // Clamp the wider number before storing it.
  std::uint8_t beats = 0;
  friend bool operator==(const SetStepBeats&, const SetStepBeats&) = default;
};
APP_EMPTY_INTENT(AddStep);
APP_EMPTY_INTENT(DeleteSelectedStep);
APP_EMPTY_INTENT(DuplicateSelectedStep);
// The offset is signed to allow both directions. No step is named, so the move concerns whatever
// is selected when its turn comes, after the intents pushed before it.
struct MoveSelectedStep {
  std::ptrdiff_t offset = 0;
  friend bool operator==(const MoveSelectedStep&, const MoveSelectedStep&) = default;
};
struct SavePersonalShape {
  std::string name;
  friend bool operator==(const SavePersonalShape&, const SavePersonalShape&) = default;
};
struct RecallPersonalShape {
  // An identifier rather than a list position, so a deletion queued earlier does not shift it onto
  // a neighbouring shape.
  std::uint64_t id = 0;
  std::uint8_t mode = 0;
  friend bool operator==(const RecallPersonalShape&, const RecallPersonalShape&) = default;
};
struct DeletePersonalShape {
  std::uint64_t id = 0;
  friend bool operator==(const DeletePersonalShape&, const DeletePersonalShape&) = default;
};
// Holds a whole Document by value where the editors' requests hold a target, so equality goes
// through Document's own operator== instead of pointer identity.
struct ApplyHarmonyRecommendation {
  engine::domain::Document document;
  std::uint64_t mode = 0;
  std::uint64_t position = 0;
  engine::domain::VoicingIntent intent;
  engine::domain::Shape shape;
  friend bool operator==(const ApplyHarmonyRecommendation&, const ApplyHarmonyRecommendation&) = default;
};
// Carries the preview itself, so applying it needs no second computation that might differ from
// what was shown.
struct ApplyTransformPreview {
  engine::domain::TransformPreview preview;
  friend bool operator==(const ApplyTransformPreview&, const ApplyTransformPreview&) = default;
};
APP_EMPTY_INTENT(ApplyArrangement);
APP_EMPTY_INTENT(Undo);
APP_EMPTY_INTENT(Redo);

APP_EMPTY_INTENT(SearchShapes);
APP_EMPTY_INTENT(ArrangePhrase);
APP_EMPTY_INTENT(CancelSearch);

struct Play {
  PlaybackScope scope = PlaybackScope::WholeProgression;
  // Has no value for "none", and 0 is also the first index, so the scope has to tell whether this
  // field counts.
  std::uint64_t step = 0;
  PlayStyle style = PlayStyle::Strum;
  friend bool operator==(const Play&, const Play&) = default;
};
struct PlayHarmonyCandidate {
  engine::domain::Document candidate;
  friend bool operator==(const PlayHarmonyCandidate&, const PlayHarmonyCandidate&) = default;
};
struct PlayArrangementComparison {
  // Not a PlaybackScope value, where the two arrangements are 4 and 5.
  std::uint8_t side = 0; // 0 the current progression, 1 the proposal
  friend bool operator==(const PlayArrangementComparison&, const PlayArrangementComparison&) = default;
};
APP_EMPTY_INTENT(StopPlayback);
APP_EMPTY_INTENT(RefreshAudioDevices);

// The document travels with the request, so edits made after the push do not reach the export.
struct StartExport {
  engine::domain::Document document;
  ExportOptions options;
  std::optional<std::filesystem::path> destination;
  friend bool operator==(const StartExport&, const StartExport&) = default;
};
// Carries the same pair that AudioSession::preview takes; a destination has no use there.
struct PreviewExport {
  engine::domain::Document document;
  ExportOptions options;
  friend bool operator==(const PreviewExport&, const PreviewExport&) = default;
};
APP_EMPTY_INTENT(CancelFileOperation);

APP_EMPTY_INTENT(ResetPreferences);

#undef APP_EMPTY_INTENT

} // namespace intent

using Intent = std::variant<
    intent::NewProject, intent::OpenProject, intent::OpenProjectPath, intent::SaveProject, intent::SaveProjectAs,
    intent::RequestClose, intent::CancelPendingDecision, intent::DiscardChanges, intent::ReviewRecovery,
    intent::RestoreRecoverySession, intent::DismissRecoverySession, intent::KeepOpenAfterRecoveryError,
    intent::CloseDespiteRecoveryError, intent::OpenVoicingIntentEditor, intent::OpenHandEditor,
    intent::OpenContextualHarmony, intent::OpenShapeTransformation, intent::OpenExportDialog, intent::EnterChord,
    intent::SetStepChord, intent::ChooseBass, intent::SelectDraft, intent::SelectStep, intent::SetShapeFrets,
    intent::SetStringState, intent::PinString, intent::SetStringAction, intent::SetReturnAction,
    intent::SetDraftIntent, intent::ApplyVoicingIntentEditor, intent::ApplyHandEditor, intent::SetKey,
    intent::SetTuning, intent::SetCustomTuning, intent::ApplyTuningEditor, intent::SetTempo, intent::SetStepBeats,
    intent::AddStep, intent::DeleteSelectedStep, intent::DuplicateSelectedStep, intent::MoveSelectedStep,
    intent::SavePersonalShape, intent::RecallPersonalShape, intent::DeletePersonalShape,
    intent::ApplyHarmonyRecommendation, intent::ApplyTransformPreview, intent::ApplyArrangement, intent::Undo,
    intent::Redo, intent::SearchShapes, intent::ArrangePhrase, intent::CancelSearch, intent::Play,
    intent::PlayHarmonyCandidate, intent::PlayArrangementComparison, intent::StopPlayback,
    intent::RefreshAudioDevices, intent::StartExport, intent::PreviewExport, intent::CancelFileOperation,
    intent::ResetPreferences>;

} // namespace app
