/*
 * Finds a concrete fingering for one recommended chord at its place in the progression. A bounded
 * search proposes fingerings, PlacedPiece rejects those that would break the piece, and the
 * survivors form a pool between the fixed voicings of the neighbouring steps. The phrase optimizer
 * then chooses from that pool, and the choice is checked against the intent before it is returned.
 * When replacing a step, its present frets may serve as a required shape or as a fallback.
 */
#include "engine/service/recommendations/realization.hpp"

#include <algorithm>
#include <utility>

#include "engine/service/recommendations/page.hpp"
#include "engine/service/search/arrangement.hpp"
#include "engine/service/search/bounded.hpp"
#include "fret/phrase/optimizer/driver.hpp"

namespace engine::recommendations::realization {

namespace {

using domain::Document;
using domain::PlacementMode;
using domain::Shape;

// Handed to the optimizer as its limit; a phrase built here has one to three pools.
constexpr std::size_t kPhraseStepLimit = 64;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::expected<fret::Voicing, std::string> voicing_of(const Document& document, const fret::Frets& frets) {
  auto voicing = fret::pitch::sounding_pitches(document.capo_pitches(), frets);
  if (!voicing) return std::unexpected(fret::display_text(voicing.error()));
  return std::move(*voicing);
}

// The document with the target placed in it, ready to take one candidate's
// frets after another: the piece test of a harmony placement.
class PlacedPiece {
public:
  PlacedPiece(const Document& document, PlacementMode mode, std::size_t position, const Shape& working)
      : piece_(document.with_placed_shape(mode, position, working)) {
    // Placement leaves the cursor on the new step, if there is one, and this is how keeps() finds
    // the step to change.
    if (piece_) target_ = piece_->cursor;
  }

  // Changes the stored piece in place and leaves the last tested frets in it, which avoids a new
  // placement for every candidate. The draft and the step are set together so they agree. If the
  // placement itself failed, every candidate is refused.
  bool keeps(const fret::Frets& frets) {
    if (!piece_) return false;
    piece_->draft.frets = frets;
    if (target_) piece_->steps[*target_].shape.frets = frets;
    return piece_->check_piece().has_value();
  }

private:
  std::optional<Document> piece_;
  std::optional<std::size_t> target_;
};

bool same_frets(const fret::Frets& a, const fret::Frets& b) noexcept { return a == b; }

} // namespace

std::expected<void, std::string> push_neighbour(SmallPhrase& phrase, const Shape& shape, PhraseRole role,
                                                const Document& document) {
  // A neighbour without frets is left out and is not an error; the phrase simply gets shorter.
  if (!shape.frets) return {};
  auto voicing = voicing_of(document, *shape.frets);
  if (!voicing) return std::unexpected(std::move(voicing.error()));
  // A pool of one voicing gives the optimizer no choice, so the neighbour stays as written and
  // just influences the target. Pools and roles must grow together, as they are matched by index.
  phrase.pools.push_back(fret::PhraseStep{0, {std::move(*voicing)}});
  phrase.roles.push_back(role);
  return {};
}

std::expected<TargetPool, std::string> sample_target_candidates(const Document& document,
                                                                const std::optional<fret::Frets>& kept,
                                                                const std::vector<search::Candidate>& candidates) {
  // Passes the kept frets to the sampler as the reference shape; they are absent when nothing
  // could be kept.
  const Shape reference{std::nullopt, kept, std::nullopt};
  auto sampled = search::run::sample_step_candidates(document, reference, candidates);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  TargetPool pool;
  pool.voicings = std::move(sampled->voicings);
  for (const search::Candidate& candidate : candidates) {
    // Truncation is found by comparing frets: one candidate missing from the sample is enough to
    // report that the pool is incomplete.
    const bool in_pool = std::any_of(pool.voicings.begin(), pool.voicings.end(), [&](const fret::Voicing& v) {
      return same_frets(v.frets, candidate.frets);
    });
    if (!in_pool) {
      pool.pool_truncated = true;
      break;
    }
  }
  return pool;
}

std::expected<TargetRealization, std::string> realize_target(const Document& document,
                                                             const RecommendationTarget& target,
                                                             const RecommendationEntry& entry,
                                                             const SearchOptions& options,
                                                             const fret::CancelProbe& probe) {
  const PlacementMode mode = target.replace             ? PlacementMode::Replace
                             : target.empty_progression ? PlacementMode::StartProgression
                                                        : PlacementMode::Insert;
  const std::size_t position = target.position;
  const domain::VoicingIntent& intent = entry.intent;
  // Holds just the chord symbol, so the search is not tied to existing frets.
  const Shape working{entry.chord.symbol(), std::nullopt, std::nullopt};

  PlacedPiece piece(document, mode, position, working);
  // Candidates the piece test refused: when the search then finds nothing,
  // it was the ties that ruled every fingering out.
  std::size_t tie_refusals = 0;
  const search::CandidateCheck check([&](const fret::Frets& frets) {
    const bool keeps = piece.keeps(frets);
    if (!keeps) ++tie_refusals;
    return keeps;
  });
  auto cancelled = [&probe] { return probe.cancelled(); };
  auto searched = search::bounded::realize_in_window(document, working, intent, options,
                                                     fret::CancelCheck(cancelled), check);
  // Comes before the search result is read, so an interrupted search is not reported as a chord
  // without fingerings.
  if (probe.cancelled()) return fail(kCancelledText);

  std::optional<fret::Frets> kept;
  if (mode == PlacementMode::Replace && position < document.steps.size()) {
    const Shape& replaced = document.steps[position].shape;
    // The old frets qualify only if they also satisfy the new chord and the intent.
    if (replaced.frets && document.check_shape(Shape{working.chord, replaced.frets, std::nullopt}, intent)) {
      kept = replaced.frets;
    }
  }
  if (intent.keep_shape && !kept) return fail(kKeptShapeText);

  fret::PhraseStep pool;
  std::optional<std::string> bounded_error;
  bool pool_truncated = false;
  bool limit_reached = false;
  if (!searched) bounded_error = searched.error();
  // Two cases use the old frets as the sole voicing: the intent demands them, or the search failed
  // and they still fit. In the second case the search error is kept and returned with the result.
  if (intent.keep_shape || !searched) {
    if (!kept) {
      // Without kept frets this point is reached only after a failed search, so bounded_error
      // holds a value. If the piece test refused candidates, the ties are the more accurate reason
      // to give.
      if (*bounded_error == search::kNoFingeringText && tie_refusals > 0) return fail(kTiesBrokenText);
      return std::unexpected(std::move(*bounded_error));
    }
    auto voicing = voicing_of(document, *kept);
    if (!voicing) return std::unexpected(std::move(voicing.error()));
    pool.voicings.push_back(std::move(*voicing));
    // Locks the first voicing, the one just added. If the filter below removes it, the function
    // fails before the lock is used.
    if (intent.keep_shape) pool.locked = 0;
    if (searched) limit_reached = searched->limit_reached;
  } else {
    auto sampled = sample_target_candidates(document, kept, searched->candidates);
    if (!sampled) return std::unexpected(std::move(sampled.error()));
    pool.voicings = std::move(sampled->voicings);
    pool_truncated = sampled->pool_truncated;
    limit_reached = searched->limit_reached;
  }

  // The kept frets did not pass through the search's check, so the final pool is tested as a
  // whole.
  std::erase_if(pool.voicings, [&](const fret::Voicing& v) { return !piece.keeps(v.frets); });
  if (pool.voicings.empty()) return fail(kTiesBrokenText);
  const std::size_t pool_size = pool.voicings.size();

  SmallPhrase phrase;
  if (target.previous && *target.previous < document.steps.size()) {
    auto pushed = push_neighbour(phrase, document.steps[*target.previous].shape,
                                 PhraseRole{PhraseRole::Previous, *target.previous}, document);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  } else if (target.empty_progression) {
    auto pushed = push_neighbour(phrase, document.draft, PhraseRole{PhraseRole::Draft, 0}, document);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  // Recorded now because the target sits at 0 or 1, depending on whether a previous voicing was
  // added.
  const std::size_t target_index = phrase.pools.size();
  phrase.pools.push_back(std::move(pool));
  phrase.roles.push_back(PhraseRole{PhraseRole::Target, position});
  if (target.next && *target.next < document.steps.size()) {
    auto pushed = push_neighbour(phrase, document.steps[*target.next].shape,
                                 PhraseRole{PhraseRole::Next, *target.next}, document);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }

  const fret::ArrangementOptions arrangement = search::arrangement_options(false);
  auto plan = fret::driver::optimize_phrase(phrase.pools, arrangement, probe, kPhraseStepLimit);
  if (!plan) return std::unexpected(fret::display_text(plan.error()));

  // The plan selects an index per pool, so the target's own pool index leads to its chosen frets.
  const fret::Frets chosen = phrase.pools[target_index].voicings[plan->selection[target_index]].frets;
  Shape realized{working.chord, chosen, document.authored_hand_for_frets(mode, position, chosen)};
  if (auto shape_ok = document.check_shape(realized, intent); !shape_ok) return std::unexpected(shape_ok.error().text);

  std::vector<harmony::PitchClass> outside;
  const auto scale = document.key.scale_pitch_classes();
  for (const auto& pitch : document.shape_pitches(chosen)) {
    if (!pitch) continue;
    const harmony::PitchClass pc = harmony::PitchClass::from_semitones(*pitch);
    if (std::find(scale.begin(), scale.end(), pc) != scale.end()) continue;
    // Lists each sounding class outside the key once, in the order the strings give them.
    if (std::find(outside.begin(), outside.end(), pc) == outside.end()) outside.push_back(pc);
  }

  TargetRealization out;
  out.shape = std::move(realized);
  out.plan = std::move(*plan);
  out.roles = std::move(phrase.roles);
  out.bounded_error = std::move(bounded_error);
  out.sounding_outside_key = std::move(outside);
  out.pool_size = pool_size;
  out.weights = arrangement.weights;
  out.pool_truncated = pool_truncated;
  out.limit_reached = limit_reached;
  return out;
}

} // namespace engine::recommendations::realization
