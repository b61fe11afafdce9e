/*
 * Chooses one voicing for each step of a document so that the phrase works as a whole. A locked
 * step offers just its own shape; another step offers its current shape, if it has one, plus a
 * sample of search results spread along the neck. The pools go to the phrase optimizer, and its
 * picks are written into a copy of the document. Pools stay in step order, and a fretted step
 * keeps its current voicing at index 0, which the scoring of the unchanged phrase relies on.
 * Cancellation is polled between the stages.
 */
#include <algorithm>
#include <array>

#include "base/invariant.hpp"

#include "engine/service/search/arrangement.hpp"
#include "engine/service/search/bounded.hpp"
#include "engine/service/search/playability.hpp"
#include "fret/phrase/optimizer/driver.hpp"

namespace engine::search {

fret::ArrangementOptions arrangement_options(bool wrap) {
  fret::ArrangementOptions options;
  options.candidate_edge_budget = fret::kDefaultCandidateEdgeBudget;
  options.path_search_budget = fret::kDefaultPathSearchBudget;
  options.weights = fret::Weights::defaults();
  options.looping = wrap;
  return options;
}

namespace run {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::expected<StepVoicing, std::string> voicing_of(const fret::OpenPitches& capo_pitches, const fret::Frets& frets) {
  auto voicing = fret::pitch::sounding_pitches(capo_pitches, frets);
  if (!voicing) return std::unexpected(fret::display_text(voicing.error()));
  return *voicing;
}

bool in_pool(const std::vector<StepVoicing>& pool, const fret::Frets& frets) {
  return std::any_of(pool.begin(), pool.end(), [&](const StepVoicing& v) { return v.frets == frets; });
}

} // namespace

std::expected<SampledPool, std::string> sample_step_candidates(const domain::Document& document,
                                                               const domain::Shape& shape,
                                                               const std::vector<Candidate>& extras) {
  // Sorts candidates by neck region, four frets to a bucket: a lowest pressed fret of 9 gives 9 /
  // 4 = 2, and high positions are clamped into the last bucket. Shapes with nothing pressed count
  // as fret 0. The order within a bucket is the caller's ranking. The pointers refer into extras,
  // which must outlive this call.
  std::array<std::vector<const Candidate*>, kNeckBuckets> buckets;
  for (const Candidate& c : extras) {
    const std::size_t bucket = std::min<std::size_t>(playability::lowest_pressed_fret(c.frets) / 4, kNeckBuckets - 1);
    buckets[bucket].push_back(&c);
  }

  const fret::OpenPitches capo_pitches = document.capo_pitches();
  SampledPool pool;
  // The current shape goes in before any candidate, so it is at index 0 and the pool limit can't
  // push it out.
  if (shape.frets) {
    auto current = voicing_of(capo_pitches, *shape.frets);
    if (!current) return std::unexpected(std::move(current.error()));
    pool.voicings.push_back(*current);
    pool.has_current = true;
  }
  // Takes the best of each bucket, then the second best of each, and so on, so one crowded region
  // can't fill the pool. The loop ends when the pool is full or no bucket reaches this rank.
  for (std::size_t rank = 0; pool.voicings.size() < kStepPoolLimit; ++rank) {
    bool any = false;
    for (const auto& bucket : buckets) {
      if (rank >= bucket.size()) continue;
      any = true;
      const Candidate& c = *bucket[rank];
      // A duplicate is skipped after any was set, so a round made up of duplicates doesn't end the
      // sampling early.
      if (in_pool(pool.voicings, c.frets)) continue;
      auto voicing = voicing_of(capo_pitches, c.frets);
      if (!voicing) return std::unexpected(std::move(voicing.error()));
      pool.voicings.push_back(*voicing);
      if (pool.voicings.size() == kStepPoolLimit) break;
    }
    if (!any) break;
  }
  return pool;
}

std::expected<PhraseArrangement, std::string> arrange_phrase(const domain::Document& document,
                                                             const SearchOptions& options, bool wrap,
                                                             fret::CancelCheck cancel) {
  bool stopped = false;
  // Latches the answer: once cancel() has returned true it is not called again, and later checks
  // in this call agree.
  auto cancelled = [&] {
    stopped = stopped || cancel();
    return stopped;
  };

  if (auto valid = document.validate(); !valid) return std::unexpected(valid.error().text);
  if (document.steps.empty()) return fail(kNoStepsText);

  PhraseArrangement result;
  std::vector<StepPool> pools;
  pools.reserve(document.steps.size());
  bool every_step_fretted = true;
  const fret::OpenPitches capo_pitches = document.capo_pitches();

  for (std::size_t i = 0; i < document.steps.size(); ++i) {
    if (cancelled()) return fail(kArrangementCancelledText);
    const domain::Step& step = document.steps[i];
    const std::string number = std::to_string(i + 1);

    // A pool of one leaves the optimizer no other voicing to pick for a locked step. Without frets
    // there is nothing to lock, so that is an error.
    if (step.intent.keep_shape) {
      if (!step.shape.frets) return fail("Locked step " + number + " still needs a realization");
      auto voicing = voicing_of(capo_pitches, *step.shape.frets);
      if (!voicing) return std::unexpected(std::move(voicing.error()));
      pools.push_back(StepPool{0, {*voicing}});
      continue;
    }

    // Built before the search so that a current shape that can't be voiced fails at once. It is
    // also the fallback pool if the search finds nothing.
    auto first = sample_step_candidates(document, step.shape, {});
    if (!first) return std::unexpected(std::move(first.error()));
    const CandidateCheck keeps_ties(
        [&document, i](const fret::Frets& frets) { return document.candidate_keeps_ties(i, frets); });
    auto cancel_probe = [&] { return cancelled(); };
    auto realized = bounded::realize_in_window(document, step.shape, step.intent, options,
                                               fret::CancelCheck(cancel_probe), keeps_ties);
    // Must come before realized is examined: a cancelled search also returns an error, which would
    // otherwise be taken for a step with no fingering.
    if (cancelled()) return fail(kArrangementCancelledText);

    SampledPool pool;
    if (!realized) {
      // A failed search ends the arrangement only when the step has no frets to fall back on.
      if (!step.shape.frets) return fail("Step " + number + ": " + realized.error());
      pool = std::move(*first);
    } else {
      result.limit_reached = result.limit_reached || realized->limit_reached;
      std::vector<Candidate> kept;
      kept.reserve(realized->candidates.size());
      for (Candidate& c : realized->candidates) {
        if (document.candidate_keeps_ties(i, c.frets)) kept.push_back(std::move(c));
      }
      auto sampled = sample_step_candidates(document, step.shape, kept);
      if (!sampled) return std::unexpected(std::move(sampled.error()));
      pool = std::move(*sampled);
    }
    if (step.shape.frets) {
      // One voicing here is the current one: the search failed or added nothing new. The stored
      // index counts from 0, while the error texts count from 1.
      if (pool.voicings.size() == 1) result.retained_only_steps.push_back(i);
    } else {
      every_step_fretted = false;
    }
    pools.push_back(StepPool{std::nullopt, std::move(pool.voicings)});
  }

  const fret::ArrangementOptions settings = arrangement_options(wrap);
  const fret::CancelProbe probe([&] { return cancelled(); });
  auto plan = fret::driver::optimize_phrase(pools, settings, probe, domain::kMaxSteps);
  if (!plan) return std::unexpected(fret::display_text(plan.error()));

  // Scoring the phrase as it stands needs a current voicing in every pool. Three steps give the
  // selection {0, 0, 0}, scored with the same settings as the plan so the two can be compared.
  if (every_step_fretted) {
    const fret::Selection unchanged(pools.size(), 0);
    auto current = fret::scoring::score_plan(pools, unchanged, settings);
    if (!current) return std::unexpected(fret::display_text(current.error()));
    result.current = std::move(*current);
  }
  if (cancelled()) return fail(kArrangementCancelledText);

  // Both invariant checks guard the indexing below, which trusts the optimizer's selection to
  // match the pools.
  if (plan->selection.size() != pools.size()) base::invariant_failure("one chosen voicing per step");
  domain::Document after = document;
  for (std::size_t k = 0; k < after.steps.size(); ++k) {
    if (plan->selection[k] >= pools[k].voicings.size()) base::invariant_failure("chosen voicing inside its pool");
    after.steps[k].shape.set_frets(pools[k].voicings[plan->selection[k]].frets);
  }
  // The draft mirrors the step under the cursor, so it has to take over that step's new frets.
  if (after.cursor) {
    const domain::Step& selected = after.steps[*after.cursor];
    after.draft = selected.shape;
    after.draft_intent = selected.intent;
  }
  if (auto valid = after.validate(); !valid) return std::unexpected(valid.error().text);

  for (const StepPool& pool : pools) result.candidate_counts.push_back(pool.voicings.size());
  result.before = document;
  result.after = std::move(after);
  result.proposed = std::move(*plan);
  return result;
}

} // namespace run
} // namespace engine::search
