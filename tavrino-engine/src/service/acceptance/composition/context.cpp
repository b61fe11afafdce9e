/*
 * Checks that a recommended chord can be placed next to, or in place of, the selected step without
 * loosening the constraints set on it. For each case it builds a recommendation page from the
 * basis, finds the wanted target, and tests its degree, intent, registers and missing root before
 * a model is touched. It then applies the target to a fresh model, checks the neighbouring steps,
 * and runs one undo and one redo. The redone document goes through a project round trip, and the
 * measured facts become one comparison in the returned record.
 */
#include <algorithm>

#include "engine/domain/model/history.hpp"
#include "engine/project_file/format.hpp"
#include "engine/project_file/values.hpp"
#include "engine/service/acceptance/composition.hpp"
#include "engine/service/acceptance/string_context.hpp"
#include "engine/service/recommendations/page.hpp"
#include "harmony/catalog/palette.hpp"

namespace engine::acceptance::composition {

namespace {

using string_context::ensure;

constexpr const char* kOrdering =
    "Theory order: diatonic, secondary dominant, modal borrowing, other colors. Within each role, roots alternate "
    "by rounds. Each root's colors and the first-round root order use more shared pitch classes with following then "
    "previous context; ties follow selected-key root and catalog formula order. Physical movement is compared "
    "separately within each displayed target's bounded candidate pool.";
constexpr const char* kScope =
    "A single filtered six-target page and each target's bounded physical pool; movement cost is not a "
    "musical-quality grade.";

// One placement to try. The grade is the Roman numeral expected word for word, and file is the
// stem of the project written for the case.
struct Case {
  const char* target;
  bool replace;
  const char* grade;
  const char* file;
};

// The two cases cover both placement modes. C7/E is inserted and brings in a note outside the key,
// while Cmaj7/E replaces the step that already has that chord, so its shape must not move.
constexpr Case kCases[] = {{"C7/E", false, "I7", "context-insert"}, {"Cmaj7/E", true, "Imaj7", "context-replace"}};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

json::Value pitch_classes_json(const std::vector<harmony::PitchClass>& pcs) {
  json::Value out = json::Value::array();
  for (harmony::PitchClass pc : pcs) out.push_back(project_file::serialize_value(pc));
  return out;
}

// An absent neighbour becomes a default JSON value, because 0 is a real step index and cannot
// stand for "none".
json::Value optional_index(const std::optional<std::size_t>& index) {
  return index ? json::Value(std::uint64_t{*index}) : json::Value();
}

// Writes the roles in plan order, so Previous of step 0, Target and Next of step 1 give
// "[Previous(0), Target, Next(1)]". The step number is printed only for the two neighbour kinds.
std::string plan_steps_text(const std::vector<PhraseRole>& roles) {
  std::string out = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i) out += ", ";
    switch (roles[i].kind) {
    case PhraseRole::Previous: out += "Previous(" + std::to_string(roles[i].step) + ")"; break;
    case PhraseRole::Draft: out += "DraftAnchor"; break;
    case PhraseRole::Target: out += "Target"; break;
    case PhraseRole::Next: out += "Next(" + std::to_string(roles[i].step) + ")"; break;
    }
  }
  return out + "]";
}

// The first field is preceded by a space and later ones by a comma, which gives text of the form
// "Weights { voice_semitone: 1, voice_entry_exit: 2, ... }".
std::string weights_text(const fret::Weights& w) {
  const std::pair<const char*, unsigned> fields[] = {
      {"voice_semitone", w.voice_semitone}, {"voice_entry_exit", w.voice_entry_exit},
      {"bass_semitone", w.bass_semitone},   {"top_semitone", w.top_semitone},
      {"hand_fret", w.hand_fret},           {"pressed_fret", w.pressed_fret},
      {"press_coordinate", w.press_coordinate}, {"changed_string", w.changed_string},
      {"static_span", w.static_span},       {"static_fingers", w.static_fingers},
      {"static_barre", w.static_barre}};
  std::string out = "Weights {";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    out += (i ? ", " : " ") + std::string(fields[i].first) + ": " + std::to_string(fields[i].second);
  }
  return out + " }";
}

// Two unresolved shapes also compare equal here, since both optionals are empty.
bool same_frets(const std::optional<fret::Frets>& a, const std::optional<fret::Frets>& b) { return a == b; }

} // namespace

// Expects a model whose only history entry is the placement. One undo must bring back the whole
// document and also leave the undo stack empty, so a placement recorded as two entries fails even
// if the document looks right. The redo entry is left for the caller to use.
std::expected<void, std::string> undo_placement_once(domain::Model& model, const domain::Document& original) {
  model.undo();
  return ensure(model.document() == original && model.undo_stack().empty(),
                "One context-placement undo did not restore the whole original");
}

std::expected<json::Value, std::string> check_context_placement(const std::filesystem::path& folder,
                                                                 const domain::Document& basis) {
  // Works on its own copy, which serves as the fixed reference for both cases and for the undo
  // comparison.
  const domain::Document original = basis;
  json::Value comparisons = json::Value::array();
  for (const Case& c : kCases) {
    RecommendationQuery query;
    query.page = 0;
    query.root = 0;
    query.category = 1;
    query.scope = 2;
    query.replace = c.replace;
    SearchOptions options;
    options.barre = true;
    options.open_first = true;
    // The values 7 and 9 match the lowest and highest frets of the basis shape, 7 9 9 8.
    options.first = 7;
    options.last = 9;
    options.span = 4;
    auto page = recommendations::build_page_now(original, query, options);
    if (!page) return fail(std::move(page.error()));

    // Matches on the full symbol including the bass, so a plain C7 does not count as C7/E.
    const auto found = std::find_if(page->entries.begin(), page->entries.end(),
                                    [&](const RecommendationEntry& e) { return e.chord.symbol() == c.target; });
    if (found == page->entries.end()) return fail(std::string("Context page omitted ") + c.target);
    const RecommendationEntry& entry = *found;
    if (!entry.realization) {
      const std::string note =
          entry.realization_error ? "Some(\"" + *entry.realization_error + "\")" : std::string("None");
      return fail(std::string("Context target ") + c.target + " has no realization: " + note);
    }
    // This reference and entry both point into page, so page has to stay alive until the
    // comparison at the end of the loop body is filled.
    const TargetRealization& realization = *entry.realization;

    // The degree is tested twice. Here it must agree with the label computed from the key and
    // chord; the next test compares it with a literal, which still catches an error that both
    // computed values share.
    if (auto r = ensure(harmony::palette::roman_numeral_label(original.key, entry.chord) == entry.degree,
                        "Recommendation degree disagrees with selected-key theory");
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = ensure(entry.degree == c.grade, "The C-major context lost the expected literal Roman-numeral grade");
        !r) {
      return std::unexpected(r.error());
    }
    // States exactly which fields a recommendation may change: the material is cleared and the
    // authored fingering flag dropped. The comparison covers the whole intent, so a lost pin, bass
    // or top note fails it.
    domain::VoicingIntent expected_intent = original.draft_intent;
    expected_intent.material.clear();
    expected_intent.author_fingering = false;
    // Keeping the shape makes sense only when the selected step is replaced; an inserted chord
    // needs a shape of its own.
    if (!c.replace) expected_intent.keep_shape = false;
    if (auto r = ensure(entry.intent == expected_intent, "Context recommendation relaxed an authored constraint"); !r) {
      return std::unexpected(r.error());
    }
    if (auto fits = original.check_shape(realization.shape, entry.intent); !fits) {
      return fail(std::move(fits.error().text));
    }
    if (!realization.shape.frets) return fail("Context row lost its chosen physical realization");
    const fret::Pitches pitches = original.shape_pitches(*realization.shape.frets);
    // Bass and top are found by pitch, not by string number, because the printed tuning E4 A2 D3
    // G3 B3 E4 starts with a high string. Muted strings are skipped, and if none sounds both stay
    // empty and the test below fails.
    std::optional<std::uint8_t> lowest;
    std::optional<std::uint8_t> highest;
    for (const auto& pitch : pitches) {
      if (!pitch) continue;
      if (!lowest || *pitch < *lowest) lowest = pitch;
      if (!highest || *pitch > *highest) highest = pitch;
    }
    // 52 is the bass E and 67 the top G of the basis shape, so a chord with the right note names
    // an octave away is rejected.
    if (auto r = ensure(lowest == std::optional<std::uint8_t>(52) && highest == std::optional<std::uint8_t>(67),
                        "Context recommendation changed exact bass/top registers");
        !r) {
      return std::unexpected(r.error());
    }
    const bool rootless = std::none_of(pitches.begin(), pitches.end(), [](const auto& p) { return p && *p % 12 == 0; });
    if (auto r = ensure(rootless, "Context recommendation reintroduced its omitted root"); !r) {
      return std::unexpected(r.error());
    }

    // A fresh model for each case starts with the untouched basis, and the single undo below can
    // then expect an empty stack.
    domain::Model model;
    if (auto opened = model.open_document(original); !opened) return fail(std::move(opened.error().text));
    const domain::PlacementMode mode = c.replace ? domain::PlacementMode::Replace : domain::PlacementMode::Insert;
    if (auto placed = model.apply_harmony_recommendation(original, mode, page->target.position, realization.shape,
                                                         entry.intent);
        !placed) {
      return fail(std::move(placed.error().text));
    }
    if (auto valid = model.document().validate(); !valid) return fail(std::move(valid.error().text));
    // A copy, not a reference: it has to stay unchanged through the undo and redo, and steps below
    // points into it.
    const domain::Document reviewed = model.document();
    if (auto r = ensure(reviewed.library == original.library, "Context placement modified the personal library"); !r) {
      return std::unexpected(r.error());
    }

    const auto& steps = reviewed.steps;
    const auto& before_steps = original.steps;
    if (!c.replace) {
      // String 2 is D3, MIDI 50, so fret 8 gives 58, the B-flat of C7. Its pitch class is spelled
      // As here and must also be listed among the notes outside the key, so the sound and its
      // description are both tested.
      const bool b_flat = pitches[2] == std::optional<std::uint8_t>(58) &&
                          std::find(realization.sounding_outside_key.begin(), realization.sounding_outside_key.end(),
                                    harmony::PitchClass(harmony::PitchClass::As)) !=
                              realization.sounding_outside_key.end();
      if (auto r = ensure(b_flat, "The inserted dominant color did not expose its actual B-flat"); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = ensure(steps.size() == 5 && page->target.position == 1, "Context insertion used the wrong position");
          !r) {
        return std::unexpected(r.error());
      }
      // The old step 0 stays in front, and the old steps from 1 on must reappear from index 2, one
      // place later. The size test comes first so that std::equal compares ranges of the same
      // length.
      const bool neighbours_kept = steps.size() == before_steps.size() + 1 && steps[0] == before_steps[0] &&
                                   std::equal(before_steps.begin() + 1, before_steps.end(), steps.begin() + 2);
      if (auto r = ensure(neighbours_kept, "Context insertion replaced an existing neighbor"); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = ensure(steps[1].beats == 4, "Context insertion lost its explicit default beat count"); !r) {
        return std::unexpected(r.error());
      }
    } else {
      if (auto r = ensure(steps.size() == 4 && steps[0].beats == before_steps[0].beats,
                          "Context replacement changed progression length or duration");
          !r) {
        return std::unexpected(r.error());
      }
      // Step 0 is compared only by frets, since its intent legitimately changes; the steps after
      // it must be equal in full.
      const bool kept = steps.size() == before_steps.size() &&
                        std::equal(before_steps.begin() + 1, before_steps.end(), steps.begin() + 1) &&
                        same_frets(steps[0].shape.frets, before_steps[0].shape.frets);
      if (auto r = ensure(kept, "Kept replacement moved its shape or neighbors"); !r) return std::unexpected(r.error());
    }

    if (auto r = undo_placement_once(model, original); !r) return std::unexpected(r.error());
    // Redo follows the successful undo, so the file written below holds the redone document, which
    // was just shown to equal the reviewed one.
    model.redo();
    if (auto r = ensure(model.document() == reviewed, "Context-placement redo differs from the reviewed result"); !r) {
      return std::unexpected(r.error());
    }
    auto file = basis::write_project_roundtrip(folder, c.file, model.document());
    if (!file) return std::unexpected(std::move(file.error()));

    json::Value comparison = json::Value::object();
    comparison["actualAfter"] = basis::physical_state(reviewed);
    comparison["actualBefore"] = basis::physical_state(original);
    comparison["candidateCount"] = json::Value(std::uint64_t{realization.pool_size});
    comparison["degree"] = json::Value(entry.degree);
    comparison["file"] = std::move(*file);
    comparison["index"] = json::Value(std::uint64_t{page->target.position});
    comparison["movementCost"] = json::Value(realization.plan.total);
    comparison["nextStep"] = optional_index(page->target.next);
    comparison["placement"] = json::Value(c.replace ? "Replace" : "Continue");
    comparison["planSteps"] = json::Value(plan_steps_text(realization.roles));
    comparison["poolTruncated"] = json::Value(realization.pool_truncated);
    // This literal and the one for undo and redo are reached only after the corresponding tests
    // above have returned no error.
    comparison["preservedConstraints"] = json::Value(true);
    comparison["previousStep"] = optional_index(page->target.previous);
    comparison["role"] = json::Value(entry.relation.debug_text());
    comparison["searchBudgetExhausted"] = json::Value(realization.limit_reached);
    comparison["searchNote"] = realization.bounded_error ? json::Value(*realization.bounded_error) : json::Value();
    comparison["singleUndoRedo"] = json::Value(true);
    comparison["soundingOutsideKey"] = pitch_classes_json(realization.sounding_outside_key);
    comparison["target"] = json::Value(c.target);
    comparison["targetOutsideKey"] = pitch_classes_json(entry.target_outside_key);
    comparison["weights"] = json::Value(weights_text(realization.weights));
    comparisons.push_back(std::move(comparison));
  }
  json::Value record = json::Value::object();
  record["comparisons"] = std::move(comparisons);
  record["ordering"] = json::Value(kOrdering);
  record["scope"] = json::Value(kScope);
  return record;
}

} // namespace engine::acceptance::composition
