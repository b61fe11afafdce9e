#pragma once
// Fixtures that drive the real fingering search and editing model the way the
// window does (search, choose, validate) and fail when either bends what was
// authored; each gives a JSON record or one error text.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/model/history.hpp"
#include "engine/service/search/candidate.hpp"
#include "engine/settings/settings.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "json/value.hpp"

namespace engine::acceptance::fixtures {

// The three hand windows the fixtures search in (barre and open strings
// allowed, span 4): the whole neck, open position, and frets 2 to 4.
SearchOptions default_search_options();
SearchOptions open_position_options();
SearchOptions f_sharp7_window_options();

struct Pipeline {
  domain::Model model;
  std::vector<json::Value> records; // one realization record per chord, in order
};

// Builds a progression from chord symbols: for each, the sketch is selected,
// the symbol entered, realized with the default options and appended.
std::expected<Pipeline, std::string> candidate_pipeline(std::span<const std::string_view> chords);

// Realizes the draft chord in `options`; every returned candidate must pass
// the shape check. Takes the best candidate, or the one equal to `expected`,
// commits its frets on the draft and gives the realization record.
std::expected<json::Value, std::string> expect_physical_realization(domain::Model& model, const SearchOptions& options,
                                                                    const std::optional<fret::Frets>& expected);

// The candidate taken: the first, or the first whose six string states equal
// `expected`; "No candidates for <label>" or "Expected physical realization
// disappeared for <label>" (the draft's label) when there is none.
std::expected<std::size_t, std::string> choose_realization(const domain::Document& document,
                                                           std::span<const search::Candidate> candidates,
                                                           const std::optional<fret::Frets>& expected);

// Checks every candidate, built as a shape of the draft's chord symbol
// without an authored hand, against the draft intent; the first failure's
// text, never a skipped candidate.
std::expected<void, std::string> check_candidates(const domain::Document& document,
                                                  std::span<const search::Candidate> candidates);

// Saves the model's document as `<name>.tavrino` in `output`, reads it back
// and requires it unchanged.
std::expected<void, std::string> expect_roundtrip(const std::filesystem::path& output, std::string_view name,
                                                  const domain::Model& model);

// JSON forms shared by the records: six string states, and six optional
// sounding pitches (null for a muted string).
json::Value frets_json(const fret::Frets& frets);
json::Value pitches_json(const fret::Pitches& pitches);

} // namespace engine::acceptance::fixtures
