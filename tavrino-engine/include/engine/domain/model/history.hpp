#pragma once
// The editing model: the current document, the baseline of the
// unsaved-changes test, and undo and redo stacks of whole documents.
#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "engine/domain/model/document.hpp"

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

  void undo();
  void redo();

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

private:
  std::expected<void, DocumentError> commit_validated(Document changed);

  Document document_;
  Document baseline_;
  std::vector<Document> undo_;
  std::vector<Document> redo_;
  bool forced_dirty_ = false;
};

} // namespace engine::domain
