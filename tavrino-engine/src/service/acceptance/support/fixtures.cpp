/*
 * Drives chord searches for acceptance runs and records what they found as JSON.
 * candidate_pipeline puts one chord at a time into the draft, hands the model to
 * expect_physical_realization, then adds a chord step. That middle stage searches, validates the
 * candidates, picks one, records it and applies the choice to the model, which is shared and
 * changed from chord to chord. expect_roundtrip stands apart: it saves a model's document and
 * requires the loaded copy to compare equal. Errors travel back as text, and the first one ends
 * the run.
 */
#include "engine/service/acceptance/fixtures.hpp"

#include "engine/project_file/format.hpp"
#include "engine/project_file/project_file.hpp"
#include "engine/project_file/values.hpp"
#include "engine/service/search/bounded.hpp"
#include "service/acceptance/support/error_text.hpp"

namespace engine::acceptance::fixtures {

namespace {

// The presets below differ just in their fret window; barre, open_first and a span of 4 are common
// to them. For example, options_in(2, 4) sets first to 2 and last to 4.
SearchOptions options_in(std::uint8_t first, std::uint8_t last) {
  SearchOptions options;
  options.barre = true;
  options.open_first = true;
  options.first = first;
  options.last = last;
  options.span = 4;
  return options;
}

// Stored with the result so that a record shows which window produced it. Brace initialisation
// widens the small integers and would not compile if one of them became signed.
json::Value options_json(const SearchOptions& options) {
  json::Value out = json::Value::object();
  out["barre"] = json::Value(options.barre);
  out["first"] = json::Value(std::uint64_t{options.first});
  out["last"] = json::Value(std::uint64_t{options.last});
  out["openFirst"] = json::Value(options.open_first);
  out["span"] = json::Value(std::uint64_t{options.span});
  return out;
}

} // namespace

SearchOptions default_search_options() { return options_in(0, 24); }
SearchOptions open_position_options() { return options_in(0, 0); }
SearchOptions f_sharp7_window_options() { return options_in(2, 4); }

json::Value frets_json(const fret::Frets& frets) {
  json::Value out = json::Value::array();
  for (const fret::StringFret& string : frets) out.push_back(project_file::serialize_value(string));
  return out;
}

// A missing pitch becomes an empty JSON value instead of being skipped, so the other entries keep
// their positions.
json::Value pitches_json(const fret::Pitches& pitches) {
  json::Value out = json::Value::array();
  for (const auto& pitch : pitches) out.push_back(pitch ? json::Value(std::uint64_t{*pitch}) : json::Value());
  return out;
}

// Tests each candidate as a shape with the draft's chord and intent, not just the one chosen
// later, so a single misfit fails the run. An empty list passes here and is left to
// choose_realization.
std::expected<void, std::string> check_candidates(const domain::Document& document,
                                                  std::span<const search::Candidate> candidates) {
  for (const search::Candidate& candidate : candidates) {
    const domain::Shape shape{document.draft.chord, candidate.frets, std::nullopt};
    if (auto fits = document.check_shape(shape, document.draft_intent); !fits) {
      return std::unexpected(error_text(std::move(fits.error())));
    }
  }
  return {};
}

// The result is an index into candidates. Without an expected shape it is 0, and an empty list is
// an error. With one, the frets must be equal and the first match wins: a match in third place
// gives 2. An empty list then falls through to the last error.
std::expected<std::size_t, std::string> choose_realization(const domain::Document& document,
                                                           std::span<const search::Candidate> candidates,
                                                           const std::optional<fret::Frets>& expected) {
  if (!expected) {
    if (candidates.empty()) return std::unexpected("No candidates for " + std::string(document.draft.label()));
    return 0;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].frets == *expected) return i;
  }
  return std::unexpected("Expected physical realization disappeared for " + std::string(document.draft.label()));
}

std::expected<json::Value, std::string> expect_physical_realization(domain::Model& model, const SearchOptions& options,
                                                                    const std::optional<fret::Frets>& expected) {
  const domain::Document& document = model.document();
  auto found = search::bounded::realize_in_window(document, document.draft, document.draft_intent, options,
                                                  fret::CancelCheck(), search::CandidateCheck());
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto checked = check_candidates(document, found->candidates); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto choice = choose_realization(document, found->candidates, expected);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const search::Candidate* chosen = &found->candidates[*choice];
  json::Value record = json::Value::object();
  // A constant is enough here, because check_candidates has already returned an error if a
  // candidate did not fit.
  record["allReturnedCandidatesValidated"] = json::Value(true);
  record["budgetExhausted"] = json::Value(found->limit_reached);
  record["candidateCount"] = json::Value(std::uint64_t{found->candidates.size()});
  record["chord"] = document.draft.chord ? json::Value(*document.draft.chord) : json::Value();
  record["chosenFrets"] = frets_json(chosen->frets);
  record["chosenMidi"] = pitches_json(document.shape_pitches(chosen->frets));
  json::Value notes = json::Value::array();
  for (harmony::PitchClass pc : chosen->pitch_classes) notes.push_back(project_file::serialize_value(pc));
  record["chosenNotes"] = std::move(notes);
  record["examined"] = json::Value(found->examined);
  record["intent"] = project_file::serialize_value(document.draft_intent);
  record["options"] = options_json(options);
  record["visitedNodes"] = json::Value(found->nodes);

  // The record is finished before the model is edited, so its chord, intent and pitches describe
  // the draft that was searched and not the state after the choice.
  const fret::Frets frets = chosen->frets;
  if (auto chose = model.choose_candidate(frets); !chose) return std::unexpected(error_text(std::move(chose.error())));
  if (auto valid = model.document().validate(); !valid) return std::unexpected(error_text(std::move(valid.error())));
  return record;
}

// One model serves the whole list, so a later chord is searched in a document that already went
// through the earlier ones. Records follow input order, one per chord. An empty list gives no
// records, but the document is still validated.
std::expected<Pipeline, std::string> candidate_pipeline(std::span<const std::string_view> chords) {
  Pipeline pipeline;
  for (std::string_view chord : chords) {
    pipeline.model.select_draft_fixture();
    if (auto set = pipeline.model.set_step_chord(chord); !set) return std::unexpected(error_text(std::move(set.error())));
    auto record = expect_physical_realization(pipeline.model, default_search_options(), std::nullopt);
    if (!record) return std::unexpected(std::move(record.error()));
    pipeline.records.push_back(std::move(*record));
    if (auto added = pipeline.model.add_chord_step_fixture(); !added) {
      return std::unexpected(error_text(std::move(added.error())));
    }
  }
  if (auto valid = pipeline.model.document().validate(); !valid) {
    return std::unexpected(error_text(std::move(valid.error())));
  }
  return pipeline;
}

std::expected<void, std::string> expect_roundtrip(const std::filesystem::path& output, std::string_view name,
                                                  const domain::Model& model) {
  const std::filesystem::path path = output / (std::string(name) + ".tavrino");
  if (auto saved = project_file::save(path, model.document()); !saved) return saved;
  auto loaded = project_file::load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded != model.document()) return std::unexpected(std::string(name) + " project lost authored intent during roundtrip");
  return {};
}

} // namespace engine::acceptance::fixtures
