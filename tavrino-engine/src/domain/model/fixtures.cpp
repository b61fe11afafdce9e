/*
 * Builds a small validated document whose steps differ only in what the first string does, and
 * counts the steps whose frets differ between two step lists.
 */
#include "engine/domain/model/fixtures.hpp"

#include <algorithm>

namespace engine::acceptance {

std::expected<domain::Document, domain::DocumentError> build_fixture_document(
    std::span<const domain::StringAction> actions, bool wrap) {
  domain::Document document;
  document.bpm = 240;
  fret::Frets frets{};
  frets[0] = fret::StringFret::open();
  document.draft = domain::Shape{std::nullopt, frets, std::nullopt};
  for (domain::StringAction action : actions) {
    domain::Step step;
    step.shape = document.draft;
    step.beats = 1;
    // Each string gets the same action first, then index 0 is overwritten, so the given action is
    // the one thing that varies from step to step.
    step.performance.fill(domain::StringAction::Repluck);
    step.performance[0] = action;
    document.steps.push_back(std::move(step));
  }
  document.wrap_ties = {};
  document.wrap_ties[0] = wrap;
  document.cursor.reset();
  if (auto valid = document.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return document;
}

// Compares position by position up to the shorter list and looks at frets alone. With 3 steps
// before and 5 after, only the first 3 pairs count, so added or removed steps do not show up.
std::size_t count_changed_steps(std::span<const domain::Step> before, std::span<const domain::Step> after) {
  const std::size_t pairs = std::min(before.size(), after.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    if (before[i].shape.frets != after[i].shape.frets) ++changed;
  }
  return changed;
}

} // namespace engine::acceptance
