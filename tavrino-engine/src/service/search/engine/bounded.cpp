/*
 * Searches for playable voicings of a chord or set of notes within limited stretches of the neck.
 * A shape and its intent are turned into allowed and required pitch classes, the neck is cut into
 * hand windows, and each window is searched separately. Results are merged without duplicates,
 * checked against the document and ranked together. The shape search runs this for the draft and
 * then for the steps that still lack frets. Frets are counted from the capo, whose offset is added
 * to the open pitches before searching.
 */
#include "engine/service/search/bounded.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "engine/domain/model/pitch.hpp"
#include "engine/service/search/playability.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::search {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Takes a whole pitch as well as a pitch class: 64 % 12 is 4, so it sets bit 4.
std::uint16_t bit(unsigned pitch_class) noexcept { return static_cast<std::uint16_t>(1u << (pitch_class % 12u)); }

// Distinct pitch classes in first-seen order; false for a byte above 11.
bool to_pitch_class_list(const std::vector<std::uint8_t>& bytes, fret::PitchClassList& out) {
  for (const std::uint8_t b : bytes) {
    if (b >= 12) return false;
    const auto pc = harmony::PitchClass::from_semitones(b);
    if (!out.contains(pc)) out.push_back(pc);
  }
  return true;
}

bool bounds_hold(const VoicingSearch& s) {
  if (s.window.first > s.window.last || s.window.last > fret::kMaxFret) return false;
  if (s.span > fret::kMaxVoicingSpan) return false;
  if (s.min_strings < 1 || s.min_strings > fret::kStringCount) return false;
  if (s.limit < 1 || s.limit > fret::kMaxVoicingResults) return false;
  // The highest note a string can reach must stay within 127. With a window ending at fret 24, an
  // open pitch of 103 passes and 104 does not.
  for (const std::uint8_t open : s.open_pitches) {
    if (open > 127 - s.window.last) return false;
  }
  // What the traversal's request refuses besides: bytes outside their range.
  for (const std::uint8_t byte : {s.chord_root, s.bass, s.top}) {
    // kNoPitchClass itself is let through, because it marks a root, bass or top that is not set.
    if (byte > harmony::kNoPitchClass) return false;
  }
  if (s.top_midi && *s.top_midi > 127) return false;
  return true;
}

// A lower score comes first. Equal scores are settled by the frets, so the result doesn't depend
// on the order in which the search found them.
bool before(const ScoredVoicing& a, const ScoredVoicing& b) noexcept {
  if (const auto order = total_order(a.score, b.score); order != 0) return order < 0;
  return string_key_order(a.frets, b.frets) < 0;
}

std::vector<std::uint8_t> bytes_of(const std::vector<harmony::PitchClass>& classes) {
  std::vector<std::uint8_t> out;
  out.reserve(classes.size());
  for (const harmony::PitchClass pc : classes) out.push_back(pc.value());
  return out;
}

} // namespace

// Runs one window: checks the bounds, confirms that the required notes can be reached, builds the
// library request and sorts what comes back. Problems are returned as texts before the search
// starts where possible.
std::expected<VoicingSearchResult, std::string> generate_candidates(const VoicingSearch& search,
                                                                    fret::CancelCheck cancel) {
  if (cancel()) return fail(kSearchCancelledText);

  fret::VoicingSearchRequest::Fields fields;
  if (!bounds_hold(search) || !to_pitch_class_list(search.allowed, fields.allowed) ||
      !to_pitch_class_list(search.required, fields.required)) {
    return fail(kInvalidBoundsText);
  }

  // Collects the pitch classes that could sound at all. Bass, top and pinned strings count even
  // when their notes are not in allowed: a pin at fret 3 on a string tuned to 67 gives 70 % 12 =
  // 10, so bit 10 is set.
  std::uint16_t mask = 0;
  for (const harmony::PitchClass pc : fields.allowed) mask |= bit(pc.value());
  if (search.top_midi) mask |= bit(*search.top_midi);
  if (search.bass != harmony::kNoPitchClass) mask |= bit(search.bass);
  if (search.top != harmony::kNoPitchClass) mask |= bit(search.top);
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (!search.fixed[s]) continue;
    const fret::StringFret pin = *search.fixed[s];
    if (pin.is_fret()) {
      // Fret 0 is refused because an open string has its own state. A pressed pin must also lie
      // inside this window.
      if (pin.fret() < 1 || pin.fret() < search.window.first || pin.fret() > search.window.last) {
        return fail(kPinnedOutsideText);
      }
      mask |= bit(unsigned{search.open_pitches[s]} + pin.fret());
    } else if (pin.is_open()) {
      mask |= bit(search.open_pitches[s]);
    }
  }
  // A required note that no source supplies can't be met by any voicing, so the search is not
  // started.
  for (const harmony::PitchClass pc : fields.required) {
    if ((mask & bit(pc.value())) == 0) return fail(kRequiredOutsideText);
  }

  fields.max_results = search.limit;
  fields.fixed = search.fixed;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) fields.open_bonus[s] = search.open_in_key[s] ? 1 : 0;
  fields.top_midi = search.top_midi;
  fields.open_pitches = search.open_pitches;
  fields.allow_barre = search.barre;
  fields.allow_inner_mutes = search.allow_inner_mutes;
  // The chord root is passed as a preference for the bass, separate from the bass field below it,
  // which carries the requested bass.
  fields.preferred_bass = search.chord_root;
  fields.bass = search.bass;
  fields.top = search.top;
  fields.first_fret = search.window.first;
  fields.last_fret = search.window.last;
  fields.max_span = search.span;
  fields.min_strings = search.min_strings;
  auto request = fret::VoicingSearchRequest::make(fields);
  if (!request) {
    // Errors from the request get the same texts as the checks above, so callers see one wording
    // whichever side noticed the problem.
    switch (request.error()) {
    case fret::VoicingRequestError::PinnedOutsideWindow: return fail(kPinnedOutsideText);
    case fret::VoicingRequestError::RequiredUnreachable: return fail(kRequiredOutsideText);
    default: return fail(kInvalidBoundsText);
    }
  }

  fret::VoicingSearchResult found = fret::entry::search_voicings(*request, cancel);
  // A cancelled search drops whatever it had found, so callers don't receive a partial list as if
  // it were complete.
  if (found.cancelled) return fail(kSearchCancelledText);
  std::stable_sort(found.candidates.begin(), found.candidates.end(), before);
  VoicingSearchResult result;
  result.voicings = std::move(found.candidates);
  result.examined = found.leaves;
  result.nodes = found.nodes;
  result.limit_reached = found.exhausted;
  return result;
}

namespace bounded {

// Splits the requested fret range into windows, or fails if nothing of it is left on the neck. The
// split happens only for a range that starts at 0 and reaches at least fret 12; other ranges stay
// one window.
std::expected<std::vector<HandWindow>, std::string> hand_windows(const SearchOptions& options, std::uint8_t capo) {
  // The capo uses up frets, so the usable range shrinks by its position. The subtraction is
  // unsigned, and the guard gives 0 where a larger capo would wrap to a huge limit.
  const unsigned limit = capo >= fret::kMaxFret ? 0u : unsigned{fret::kMaxFret} - capo;
  const unsigned end = std::min<unsigned>(options.last, limit);
  // The last test also catches a capo that leaves the range empty: first 9 with an end of 7 fails.
  if (options.span > kMaxOptionSpan || options.last > fret::kMaxFret || end < options.first) {
    return fail(kWindowBeyondNeckText);
  }
  std::vector<HandWindow> windows;
  if (options.first == 0 && end >= 12) {
    // Windows are twelve frets wide and start every four frets, so neighbours overlap. An end of
    // 24 gives 0-11, 4-15, 8-19, 12-23, 16-24, 20-24 and 24-24. A shape on frets 10 to 13 doesn't
    // fit the first but fits the second.
    for (unsigned lo = 0; lo <= end; lo += 4) {
      windows.push_back({static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(std::min(lo + 11, end))});
    }
  } else {
    windows.push_back({options.first, static_cast<std::uint8_t>(end)});
  }
  return windows;
}

// Keeps the windows that contain every pressed pin at once. Pins at 3 and 10 keep 0-11 but drop
// 4-15. Open and muted pins fit any window. Dropping windows here matters because
// generate_candidates treats a pin outside its window as an error, which would end the whole
// search.
std::vector<HandWindow> windows_holding(std::vector<HandWindow> windows,
                                        const std::array<std::optional<fret::StringFret>, fret::kStringCount>& fixed) {
  std::erase_if(windows, [&](const HandWindow& w) {
    for (const auto& pin : fixed) {
      if (pin && pin->is_fret() && (pin->fret() < w.first || pin->fret() > w.last)) return true;
    }
    return false;
  });
  return windows;
}

// Tells whether an open string, at its pitch with the capo on, belongs to the key's scale. With
// open_first off the answer is false for each string, so none gets the open-string bonus.
bool open_string_in_key(bool open_first, const domain::Document& document, std::size_t string) {
  if (string >= fret::kStringCount) base::invariant_failure("open-string index within the six strings");
  if (!open_first) return false;
  const auto scale = document.key.scale_pitch_classes();
  const auto pc = harmony::PitchClass::from_semitones(document.capo_pitches()[string]);
  return std::find(scale.begin(), scale.end(), pc) != scale.end();
}

namespace {

constexpr fret::Frets kSixMutes{};

bool same_frets(const fret::Frets& a, const fret::Frets& b) noexcept { return a == b; }

// Answers with a single all-muted candidate, without a search. It still has to pass the document's
// shape check and the caller's check. No chord supplies a root, so the key's tonic is used.
std::expected<BoundedRealization, std::string> realize_rest(const domain::Document& document,
                                                            const domain::Shape& shape,
                                                            const domain::VoicingIntent& intent,
                                                            const CandidateCheck& check) {
  const domain::Shape rest{shape.chord, kSixMutes, std::nullopt};
  if (auto ok = document.check_shape(rest, intent); !ok) return std::unexpected(ok.error().text);
  if (!check(kSixMutes)) return fail(kNoFingeringText);
  Candidate candidate;
  candidate.label = "Rest";
  candidate.frets = kSixMutes;
  candidate.score = 0.0f;
  candidate.tier = 0;
  candidate.root = document.key.tonic.value();
  BoundedRealization result;
  result.candidates.push_back(std::move(candidate));
  return result;
}

} // namespace

// Validates the tuning, window, intent and chord first, then searches the windows and ranks the
// merged result. On success the candidate list is not empty, which search_shapes relies on when it
// takes the front one. The check lets the caller add its own condition, such as keeping ties.
std::expected<BoundedRealization, std::string> realize_in_window(const domain::Document& document,
                                                                 const domain::Shape& shape,
                                                                 const domain::VoicingIntent& intent,
                                                                 const SearchOptions& options,
                                                                 fret::CancelCheck cancel,
                                                                 const CandidateCheck& check) {
  if (document.capo > 12) return fail(kCapoText);
  // The named tuning has to resolve even when a custom tuning replaces its pitches on the next
  // lines.
  const auto named = domain::tuning::named_tuning_pitches(document.tuning);
  if (!named) return std::unexpected(named.error().text);
  const fret::OpenPitches open = document.custom_tuning.value_or(*named);
  if (auto ok = domain::tuning::check_open_pitches(open); !ok) return std::unexpected(ok.error().text);
  auto windows = hand_windows(options, document.capo);
  if (!windows) return std::unexpected(std::move(windows.error()));
  const std::uint8_t fret_limit = static_cast<std::uint8_t>(fret::kMaxFret - document.capo);
  if (auto ok = intent.validate(fret_limit); !ok) return std::unexpected(ok.error().text);
  if (cancel()) return fail(kSearchCancelledText);

  // Added only after the open pitches have been checked. From here on fret 0 means the capo
  // position: an open 64 with capo 2 sounds as 66.
  fret::OpenPitches capo_pitches = open;
  for (std::uint8_t& p : capo_pitches) p = static_cast<std::uint8_t>(p + document.capo);

  std::optional<harmony::Chord> chord;
  std::vector<std::uint8_t> allowed;
  std::vector<std::uint8_t> required;
  // A chord can allow more notes than it requires. Without a chord the notes come from the
  // intent's material or, failing that, from the current frets, and then each of them is required.
  if (shape.chord) {
    auto parsed = harmony::Chord::parse(*shape.chord);
    if (!parsed) return std::unexpected(harmony::display_text(parsed.error()));
    chord = std::move(*parsed);
    const auto target = domain::pitch::required_pitch_classes(intent, *chord);
    allowed = bytes_of(target.allowed);
    required = bytes_of(target.required);
  } else {
    if (!intent.material.empty()) {
      allowed = bytes_of(intent.material);
    } else if (shape.frets) {
      allowed = bytes_of(domain::pitch::sounding_set(capo_pitches, *shape.frets).classes);
    }
    required = allowed;
  }

  // No notes to search for is a rest only if the shape has frets, all muted, and no pin sounds. A
  // shape without frets, or a mute with a sounding pin, is an error instead.
  if (allowed.empty()) {
    const bool all_muted = shape.frets && std::all_of(shape.frets->begin(), shape.frets->end(),
                                                      [](fret::StringFret f) { return f.is_mute(); });
    const bool pins_sound = std::any_of(intent.fixed.begin(), intent.fixed.end(),
                                        [](const auto& pin) { return pin && pin->sounds(); });
    if (all_muted && !pins_sound) return realize_rest(document, shape, intent, check);
    return fail(kNoMaterialText);
  }

  std::uint8_t bass = harmony::kNoPitchClass;
  // A bass set in the intent overrides the chord's own. With neither, the byte stays kNoPitchClass
  // and the bass is free.
  if (intent.bass) {
    bass = intent.bass->value();
  } else if (chord) {
    bass = chord->bass_byte();
  }

  *windows = windows_holding(std::move(*windows), intent.fixed);
  // Pins that don't fit together in one window leave nothing to search.
  if (windows->empty()) return fail(kHeldFretsOutsideText);

  VoicingSearch search;
  search.allowed = allowed;
  search.required = required;
  // The limit applies to each window, so the merged list can be longer than this.
  search.limit = kWindowVoicingLimit;
  search.fixed = intent.fixed;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    search.open_in_key[s] = open_string_in_key(options.open_first, document, s);
  }
  search.top_midi = intent.top_midi;
  search.open_pitches = capo_pitches;
  search.barre = options.barre;
  search.allow_inner_mutes = intent.allow_inner_mutes;
  search.chord_root = chord ? chord->root().value() : harmony::kNoPitchClass;
  search.bass = bass;
  search.top = intent.top ? intent.top->value() : harmony::kNoPitchClass;
  search.span = options.span;
  search.min_strings = intent.min_strings;

  const std::uint8_t root = chord ? chord->root().value() : document.key.tonic.value();
  BoundedRealization result;
  // Reused for each voicing with only its frets replaced, so the document judges the new frets
  // together with the shape's chord symbol.
  domain::Shape test{shape.chord, std::nullopt, std::nullopt};
  for (const HandWindow& window : *windows) {
    if (cancel()) return fail(kSearchCancelledText);
    search.window = window;
    auto found = generate_candidates(search, cancel);
    if (!found) return std::unexpected(std::move(found.error()));
    result.examined += found->examined;
    result.nodes += found->nodes;
    // One window that hit its limit marks the whole result as limited, even if the others ran to
    // the end.
    result.limit_reached = result.limit_reached || found->limit_reached;
    for (const ScoredVoicing& voicing : found->voicings) {
      // Overlapping windows find the same voicing again: frets 8 to 10 fit 0-11, 4-15 and 8-19.
      // The first find is kept.
      const bool seen = std::any_of(result.candidates.begin(), result.candidates.end(),
                                    [&](const Candidate& c) { return same_frets(c.frets, voicing.frets); });
      if (seen) continue;
      test.frets = voicing.frets;
      if (!document.check_shape(test, intent)) continue;
      Candidate candidate;
      // The label of the shape as it will sound: its symbol, or "Notes".
      candidate.label = std::string(test.label());
      candidate.pitch_classes = voicing.pitch_classes;
      candidate.fingers = voicing.assignments;
      candidate.frets = voicing.frets;
      candidate.score = voicing.score;
      candidate.barre = voicing.barre;
      candidate.tier = voicing.tier;
      candidate.root = root;
      result.candidates.push_back(std::move(candidate));
    }
  }

  // Ranking waits until all windows are merged, because each window's list is sorted only within
  // itself.
  auto ranked = playability::rank_for_target(document, shape, intent, chord, bass, check,
                                             std::move(result.candidates));
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  result.candidates = std::move(*ranked);
  if (cancel()) return fail(kSearchCancelledText);
  if (result.candidates.empty()) return fail(kNoFingeringText);
  return result;
}

} // namespace bounded

namespace run {

// Searches the draft first, then fills in steps without frets. A failed draft is kept as an error
// in the result, while a step that can't be realized is left out, so one bad step doesn't hide the
// others.
ShapeSearchResult search_shapes(const domain::Document& document, const SearchOptions& options,
                                fret::CancelCheck cancel) {
  ShapeSearchResult result;
  CandidateCheck draft_check;
  // The draft stands for the step under the cursor, so its ties are checked at that position.
  // Without a cursor it belongs to no step and the default check is passed.
  if (document.cursor) {
    draft_check = CandidateCheck([&document, step = *document.cursor](const fret::Frets& frets) {
      return document.candidate_keeps_ties(step, frets);
    });
  }
  result.draft = bounded::realize_in_window(document, document.draft, document.draft_intent, options, cancel,
                                            draft_check);
  for (std::size_t i = 0; i < document.steps.size(); ++i) {
    // Stopping here keeps the realizations gathered so far and returns them with the draft.
    if (cancel()) break;
    const domain::Step& step = document.steps[i];
    // The cursor's step is skipped because the draft search has already covered it. An empty
    // cursor equals no index, so then only fretted steps are skipped.
    if (step.shape.frets || document.cursor == i) continue;
    const CandidateCheck keeps_ties(
        [&document, i](const fret::Frets& frets) { return document.candidate_keeps_ties(i, frets); });
    auto realized = bounded::realize_in_window(document, step.shape, step.intent, options, cancel, keeps_ties);
    if (!realized) continue;
    result.step_realizations.push_back(StepRealization{i, step.intent, step.shape, realized->candidates.front().frets});
  }
  return result;
}

} // namespace run
} // namespace engine::search
