/*
 * Holds the current document together with a saved baseline and two stacks of whole documents for
 * undo and redo. Edits end in commit, which stacks the old document and discards the redo stack.
 * Opening a document empties both stacks and sets a new baseline, while restoring one is an
 * undoable edit that counts as unsaved until the next save or open. Whether there is unsaved work
 * is worked out on demand by comparing the document with the baseline.
 */
#include "engine/domain/model/history.hpp"

namespace engine::domain {

// The baseline copies document_, so document_ has to be declared before it in the class.
Model::Model() : baseline_(document_) {}

void Model::commit(Document next) {
  if (next == document_) return;
  // At the limit the oldest entry makes room, so the stack never grows past kUndoLimit.
  if (undo_.size() >= kUndoLimit) undo_.erase(undo_.begin());
  undo_.push_back(std::move(document_));
  document_ = std::move(next);
  redo_.clear();
}

std::expected<void, DocumentError> Model::commit_validated(Document changed) {
  if (changed == document_) return {};
  if (auto valid = changed.validate(); !valid) return valid;
  commit(std::move(changed));
  return {};
}

void Model::commit_keeping_selection(Document next) {
  if (next.cursor.has_value() || !document_.cursor.has_value()) {
    commit(std::move(next));
    return;
  }
  // Borrows the old cursor for a moment to see whether anything else differs. If not, the document
  // is replaced without an undo entry and the redo stack survives.
  next.cursor = document_.cursor;
  const bool only_cursor_moved = next == document_;
  next.cursor.reset();
  if (only_cursor_moved) {
    document_ = std::move(next);
    return;
  }
  commit(std::move(next));
}

bool Model::undo() {
  if (undo_.empty()) return false;
  redo_.push_back(std::move(document_));
  document_ = std::move(undo_.back());
  undo_.pop_back();
  return true;
}

bool Model::redo() {
  if (redo_.empty()) return false;
  undo_.push_back(std::move(document_));
  document_ = std::move(redo_.back());
  redo_.pop_back();
  return true;
}

std::expected<void, DocumentError> Model::open_document(Document document) {
  if (auto valid = document.validate(); !valid) return valid;
  document_ = std::move(document);
  baseline_ = document_;
  undo_.clear();
  redo_.clear();
  forced_dirty_ = false;
  return {};
}

std::expected<void, DocumentError> Model::restore_document(Document document) {
  if (auto valid = document.validate(); !valid) return valid;
  commit(std::move(document));
  forced_dirty_ = true;
  return {};
}

void Model::mark_saved(Document saved) {
  baseline_ = std::move(saved);
  forced_dirty_ = false;
}

bool Model::is_dirty() const {
  if (forced_dirty_) return true;
  const Document& d = document_;
  const Document& b = baseline_;
  if (d.schema != b.schema || d.key != b.key || d.tuning != b.tuning || d.custom_tuning != b.custom_tuning ||
      d.library != b.library || d.capo != b.capo || d.bpm != b.bpm || d.steps != b.steps ||
      d.wrap_ties != b.wrap_ties) {
    return true;
  }
  // Past this point only the draft, its intent or its performance can differ. With no cursor that
  // is unsaved work. With a step selected in both documents it is not, so moving the selection
  // from one step to another does not make the project dirty.
  if (d.draft == b.draft && d.draft_intent == b.draft_intent && d.draft_performance == b.draft_performance) {
    return false;
  }
  if (!d.cursor) return true;
  return !b.cursor.has_value();
}

void Model::update_silently(Document next) {
  // Must be read before the document is replaced. A clean project takes the new document as its
  // baseline and stays clean; a dirty one keeps the old baseline and so its unsaved changes.
  const bool was_dirty = is_dirty();
  document_ = std::move(next);
  if (!was_dirty) baseline_ = document_;
}

} // namespace engine::domain
