#pragma once
// The editing model: the current document, the baseline of the
// unsaved-changes test, and undo and redo stacks of whole documents.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/shape_edit.hpp"

namespace engine::domain {

inline constexpr std::size_t kUndoLimit = 128;

class Model {
public:
  Model();

  const Document& document() const noexcept { return document_; }
  const Document& baseline() const noexcept { return baseline_; }
  // Oldest first; each entry is the document before one edit.
  const std::vector<Document>& undo_stack() const noexcept { return undo_; }
  // The most recently undone edit last.
  const std::vector<Document>& redo_stack() const noexcept { return redo_; }
  bool forced_dirty() const noexcept { return forced_dirty_; }

  // Makes an already validated document current as one undoable edit; a
  // document equal to the current one leaves no entry and keeps redo.
  void commit(Document next);

  // Applies `change` to a copy of the current document and commits it as
  // `commit` does. The changed document is validated first: a change that
  // would leave an invalid document is refused and nothing changes.
  template <typename Change>
  std::expected<void, DocumentError> commit_app_edit(Change&& change) {
    Document changed = document_;
    std::forward<Change>(change)(changed);
    return commit_validated(std::move(changed));
  }

  // As `commit`, except that a document equal to the current one with only
  // the cursor released replaces it without an entry.
  void commit_keeping_selection(Document next);

  // Each gives false and changes nothing when its stack is empty.
  bool undo();
  bool redo();

  // Validates; on success the document becomes current and baseline and the
  // history is forgotten.
  std::expected<void, DocumentError> open_document(Document document);
  // Validates; on success commits the document as one undoable edit and
  // counts the work as unsaved until it is saved.
  std::expected<void, DocumentError> restore_document(Document document);
  // The written document becomes the baseline; the history stays.
  void mark_saved(Document saved);

  bool is_dirty() const;

  // Changes the current document without an undo entry and without changing
  // the answer of `is_dirty` (background results).
  void update_silently(Document next);
  // Selects a step of the current document directly, without an entry.
  void select_step(std::size_t index) { document_.select_step(index); }

  // Workflow edits (entries, steps, shape and string edits, tuning).
  // Each validates a changed copy and commits it as one undo step, or returns
  // the refusal and changes nothing.
  using EditResult = std::expected<void, DocumentError>;
  EditResult delete_selected_step();
  EditResult move_selected_step(std::ptrdiff_t offset);
  EditResult duplicate_selected_step();
  EditResult add_chord_step();
  EditResult set_selected_step_beats(std::uint8_t beats);
  EditResult select_current();
  // Fixture variants of the step edits used by the self-test: leave a
  // selected step for the sketch (an entry only when the sketch's performance
  // or intent changes), and append the draft as the last step without
  // selecting the sketch or validating.
  void select_draft_fixture();
  EditResult add_chord_step_fixture();
  // One entry each: the tempo one beat per minute faster; the tempo at 180
  // and every step one beat long (no entry when nothing changes).
  void bump_tempo_fixture();
  void set_tempo_fixture();
  EditResult fill_step_realization(std::size_t index, const Shape& expected_shape,
                                   const VoicingIntent& expected_intent, const fret::Frets& frets);
  EditResult apply_arrangement(const Document& base, const Document& proposed);
  std::expected<void, PieceError> set_string_action(std::size_t string, StringAction action);
  std::expected<void, PieceError> set_return_action(std::size_t string, bool tied);
  std::expected<StringStateEdit, DocumentError> set_string_state(std::size_t string, fret::StringState state,
                                                                 std::uint8_t fret);
  EditResult choose_candidate(const fret::Frets& frets);
  EditResult apply_hand_editor(const Document& opened, const std::optional<fret::AuthoredFingering>& hand);
  EditResult fill_draft_realization(const fret::Frets& frets);
  EditResult set_step_chord(std::string_view text);
  EditResult enter_chord(std::string_view text);
  EditResult set_tuning(std::string_view tuning_name, const std::optional<fret::OpenPitches>& custom,
                        std::uint8_t capo);
  EditResult set_custom_tuning(const fret::OpenPitches& pitches, std::uint8_t capo);
  EditResult set_draft_intent(const VoicingIntent& intent);
  EditResult pin_string(std::size_t string, std::optional<fret::StringFret> position);
  EditResult set_bass_target(std::optional<harmony::PitchClass> bass);

  // Library, transforms, placement and descriptions.
  // Saves the draft under a trimmed name of 1 to 80 characters; returns its id.
  std::expected<std::uint64_t, DocumentError> save_personal_shape(std::string_view name);
  void delete_personal_shape(std::uint64_t id);
  // Into the draft as a kept sketch: the same frets in the current tuning, or
  // (with `restore_tuning`) with the entry's tuning and capo for the project.
  std::expected<void, DocumentError> recall_personal_shape(std::uint64_t id, bool restore_tuning);
  // The whole document becomes the preview's `after`, as one undoable edit.
  std::expected<void, DocumentError> apply_transform(const TransformPreview& preview);
  // Applies a reviewed preview after proving that a fresh one is identical.
  std::expected<void, DocumentError> apply_transform_preview(const TransformPreview& preview);
  // Places a recommendation computed on `base`; `position` is ignored by
  // StartProgression and NewDraft.
  std::expected<void, DocumentError> apply_harmony_recommendation(const Document& base, PlacementMode mode,
                                                                  std::size_t position, const Shape& shape,
                                                                  const VoicingIntent& intent);

private:
  std::expected<void, DocumentError> commit_validated(Document changed);

  Document document_;
  Document baseline_;
  std::vector<Document> undo_;
  std::vector<Document> redo_;
  bool forced_dirty_ = false;
};

} // namespace engine::domain
