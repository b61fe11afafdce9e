#pragma once
// What an editor, menu or dialog was opened for: a shared copy of the
// document at that moment and the identity of the document then current.
// Edits made against it are applied only while it still matches.
#include <cstdint>
#include <memory>

#include "engine/domain/model/document.hpp"

namespace app {

// Replaced whenever another document is adopted, so that a view can tell
// that the document it edits is gone. Compared by identity only.
struct DocumentToken {};
using TokenRef = std::shared_ptr<const DocumentToken>;

enum class TargetKind : std::uint8_t { Shape = 0, Progression = 1 };

struct AuthoringTarget {
  std::shared_ptr<const engine::domain::Document> snapshot;
  TokenRef token;
  TargetKind kind = TargetKind::Shape;

  static AuthoringTarget for_shape(const engine::domain::Document& document, const TokenRef& token);
  static AuthoringTarget for_progression(const engine::domain::Document& document, const TokenRef& token);

  // The same shared snapshot and the same token.
  bool same_target(const AuthoringTarget& other) const noexcept {
    return snapshot == other.snapshot && token == other.token;
  }
  // The edit may still be applied: same document identity, cursor, key,
  // sounding tuning and capo, and the current shape (and, for a progression
  // target, every step) still what the target saw; a fretless target shape
  // still matches once the search has filled in valid frets.
  bool matches(const engine::domain::Document& document, const TokenRef& token) const;
  // `matches`, and every string state and string action exactly as seen.
  bool matches_cells(const engine::domain::Document& document, const TokenRef& token) const;

  // Value equality of intents that carry a target: the same target.
  friend bool operator==(const AuthoringTarget& a, const AuthoringTarget& b) noexcept {
    return a.same_target(b) && a.kind == b.kind;
  }
};

} // namespace app
