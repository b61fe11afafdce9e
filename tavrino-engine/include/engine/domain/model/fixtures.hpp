#pragma once
// Documents and comparisons that the self-test builds beside the editing
// model: a one-string progression with chosen string actions, and the count
// of steps whose string states differ.
#include <cstddef>
#include <expected>
#include <span>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/error.hpp"

namespace engine::acceptance {

// A new document at 240 BPM whose draft sounds only the open lowest string
// (no chord symbol, no authored hand), with one 1-beat step per action: each
// a copy of the draft with the action on string 0 and repluck on the others.
// The lowest string's wrap tie is `wrap`; the cursor stays on the draft.
// Refused with the validation text when the result is invalid.
std::expected<domain::Document, domain::DocumentError> build_fixture_document(
    std::span<const domain::StringAction> actions, bool wrap);

// The number of step pairs, over the shorter list, whose six string states
// differ; a shape without frets equals only another shape without frets.
std::size_t count_changed_steps(std::span<const domain::Step> before, std::span<const domain::Step> after);

} // namespace engine::acceptance
