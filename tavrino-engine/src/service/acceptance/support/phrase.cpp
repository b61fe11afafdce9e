/*
 * Runs one phrase arrangement from search to saved result and returns the evidence as JSON.
 * run_phrase_evidence locks step 1, snapshots the document, submits that snapshot to the search
 * service and waits in await_proposal. The proposal then passes through the check functions, which
 * cover its cost, the locked step, the apply, undo and redo, and applies against documents edited
 * in the meantime. These last checks open models of their own, so the main model stays at the
 * applied state. The first failure ends the run, which is why the closing record can state its
 * results as plain constants.
 */
#include "engine/service/acceptance/phrase.hpp"

#include <thread>

#include "engine/domain/model/fixtures.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/project_file/project_file.hpp"
#include "engine/service/acceptance/trace_fixture.hpp"
#include "engine/service/search/service.hpp"

namespace engine::acceptance::phrase {

namespace {

std::string error_text(domain::DocumentError error) { return std::move(error.text); }

SearchOptions phrase_options() {
  SearchOptions options;
  options.barre = true;
  options.open_first = true;
  options.first = 0;
  options.last = 5;
  options.span = 4;
  return options;
}

// Keeps a missing motion apart from a motion of 0, which is a real value. The number is signed
// because the source type is.
json::Value optional_json(const std::optional<std::int16_t>& v) {
  return v ? json::Value(std::int64_t{*v}) : json::Value();
}

// Works for element types that widen to 64 bits without loss. The braces reject a signed element
// at compile time, so a negative number cannot turn into a huge one.
json::Value numbers_json(const auto& values) {
  json::Value::Array out;
  for (const auto v : values) out.push_back(std::uint64_t{v});
  return json::Value(std::move(out));
}

json::Value connection_json(const fret::PlanTransition& plan) {
  const fret::Transition& t = plan.transition;
  json::Value out = json::Value::object();
  out["bassMotionSemitones"] = optional_json(t.features.bass);
  out["changedStrings"] = std::uint64_t{t.features.changed_strings};
  out["cost"] = t.terms.sum();
  out["departedVoices"] = std::uint64_t{t.departed};
  out["enteredVoices"] = std::uint64_t{t.entered};
  out["fromStep"] = plan.from_step;
  out["handMotionFrets"] = optional_json(t.features.hand);
  out["heldStringPositions"] = numbers_json(t.held_strings);
  out["sharedAbsoluteMidi"] = numbers_json(t.common_pitches);
  out["toStep"] = plan.to_step;
  out["topMotionSemitones"] = optional_json(t.features.top);
  out["voiceMotionSemitones"] = std::uint64_t{t.semitones};
  return out;
}

}  // namespace

// Turns the polled service into a blocking call that ends with an arrangement, the service's own
// failure text, a wrong-kind error or a deadline error. Clock and pause come from the caller, so
// time can be driven by hand; such a pause has to let the clock advance, or a search without an
// outcome would keep the loop running.
std::expected<search::PhraseArrangement, std::string> await_proposal(search::SearchService& service,
                                                                     const base::Clock& clock,
                                                                     const std::function<void()>& pause,
                                                                     base::Clock::TimePoint deadline) {
  for (;;) {
    // Polling comes before the deadline test, so a result that is ready when time runs out is
    // still accepted.
    if (auto outcome = service.poll()) {
      if (auto* failed = std::get_if<search::SearchOutcome::Failed>(&outcome->value)) {
        return std::unexpected(std::move(failed->message));
      }
      auto* arrangement = std::get_if<search::PhraseArrangement>(&outcome->value);
      if (!arrangement) return std::unexpected(std::string(kWrongJobKind));
      return std::move(*arrangement);
    }
    // The deadline itself counts as expired, since the test is >=. The search is cancelled before
    // returning so that it is not left running for a result that is no longer wanted.
    if (clock.now() >= deadline) {
      service.cancel();
      return std::unexpected(std::string(kDeadlineExceeded));
    }
    pause();
  }
}

// Requires a cost for the current phrase, because without it there is nothing to compare the
// proposal with. An equal total passes: 40 against 40 is accepted, 41 against 40 is refused.
std::expected<void, std::string> check_proposal(const search::PhraseArrangement& proposal,
                                                const domain::Document& before) {
  if (!proposal.current) return std::unexpected(std::string(kLostCurrentComparison));
  if (proposal.proposed.total > proposal.current->total) return std::unexpected(std::string(kObjectiveWorse));
  const std::vector<domain::Step>& steps = proposal.after.steps;
  // Both sizes are tested before index 1 is read. A phrase too short to hold the locked step is
  // reported in the same way as a changed one.
  if (steps.size() < 2 || before.steps.size() < 2 || !(steps[1] == before.steps[1])) {
    return std::unexpected(std::string(kLockedStepChanged));
  }
  return {};
}

std::expected<void, std::string> check_applied(const search::PhraseArrangement& proposal,
                                               const domain::Document& applied) {
  if (applied.steps != proposal.after.steps) return std::unexpected(std::string(kApplyDiffers));
  return {};
}

// Expects the model to stand at the applied state and leaves it there again on success, after one
// undo and one redo. Each must restore the whole document, so an apply split over several history
// entries would fail the undo comparison. The result is the number of changed steps.
std::expected<std::size_t, std::string> check_undo_redo(domain::Model& model, const domain::Document& before,
                                                        const domain::Document& applied) {
  const std::size_t changed = count_changed_steps(before.steps, applied.steps);
  // With no changed step the history is left alone, and the caller reports singleUndoRedoVerified
  // as false for a count of 0.
  if (changed == 0) return changed;
  model.undo();
  if (!(model.document() == before)) return std::unexpected(std::string(kUndoMissed));
  model.redo();
  if (!(model.document() == applied)) return std::unexpected(std::string(kRedoMissed));
  return changed;
}

// Replays the proposal against a document whose tempo was altered after the snapshot. The apply
// has to fail and must also leave that document exactly as it was, so a partial write is caught
// too.
std::expected<void, std::string> check_stale_apply(const domain::Document& before,
                                                   const search::PhraseArrangement& proposal) {
  domain::Model stale;
  if (auto opened = stale.open_document(before); !opened) return std::unexpected(error_text(opened.error()));
  stale.bump_tempo_fixture();
  const domain::Document kept = stale.document();
  const auto refused = stale.apply_arrangement(proposal.before, proposal.after);
  // Despite its name, refused holds the result of the apply and tests true when the apply
  // succeeded, which is the failure here.
  if (refused || !(stale.document() == kept)) return std::unexpected(std::string(kStaleApplied));
  return {};
}

// Compares just the draft, its intent and the library. Steps are left out because the apply is
// expected to change them.
std::expected<void, std::string> check_detached_kept(const domain::Document& edited, const domain::Document& applied) {
  if (!(applied.draft == edited.draft) || !(applied.draft_intent == edited.draft_intent) ||
      !(applied.library == edited.library)) {
    return std::unexpected(std::string(kDetachedOverwritten));
  }
  return {};
}

// Counterpart of check_stale_apply: edits made outside the steps while the search ran must not
// block the apply, nor be overwritten by it. A separate model saves a shape, loosens the draft
// intent and sets another chord, and then takes the proposal.
std::expected<void, std::string> check_parallel_edit(const domain::Document& before,
                                                     const search::PhraseArrangement& proposal) {
  domain::Model parallel;
  if (auto opened = parallel.open_document(before); !opened) return std::unexpected(error_text(opened.error()));
  if (auto saved = parallel.save_personal_shape("Saved while comparing"); !saved) {
    return std::unexpected(error_text(saved.error()));
  }
  parallel.select_draft_fixture();
  domain::VoicingIntent loose = parallel.document().draft_intent;
  loose.keep_shape = false;
  if (auto set = parallel.set_draft_intent(loose); !set) return std::unexpected(error_text(set.error()));
  if (auto set = parallel.set_step_chord("Dm"); !set) return std::unexpected(error_text(set.error()));
  // Copied after the edits and before the apply, so it holds the values that check_detached_kept
  // expects to find again.
  const domain::Document edited = parallel.document();
  if (auto done = parallel.apply_arrangement(proposal.before, proposal.after); !done) {
    return std::unexpected(error_text(done.error()));
  }
  return check_detached_kept(edited, parallel.document());
}

std::expected<void, std::string> check_reloaded(const domain::Document& applied, const domain::Document& reloaded) {
  if (!(reloaded == applied)) return std::unexpected(std::string(kRoundtripChanged));
  return {};
}

// Needs a document with at least two steps and writes the projects and render files under output.
// The optional clock, pause and hooks in timing replace the real ones. Files written before a
// failure are not removed here.
std::expected<json::Value, std::string> run_phrase_evidence(const std::filesystem::path& output,
                                                            const domain::Document& document, PhraseTiming timing) {
  const base::SteadyClock steady;
  // steady is declared in this scope because clock may refer to it until the function returns.
  const base::Clock& clock = timing.clock ? *timing.clock : steady;
  const std::function<void()> pause =
      timing.pause ? timing.pause : [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };

  domain::Model model;
  if (auto opened = model.open_document(document); !opened) return std::unexpected(error_text(opened.error()));
  // Step 1 is the one locked; a shorter progression has no step to read its
  // intent from, so it is refused before anything is written.
  if (model.document().steps.size() < 2) return std::unexpected(std::string(kNeedsTwoSteps));
  // Selecting step 1 comes first so that the intent set below belongs to that step. It starts from
  // the step's own intent and alters keep_shape alone, which leaves its other settings as they
  // were.
  model.select_step(1);
  domain::VoicingIntent locked = model.document().steps[1].intent;
  locked.keep_shape = true;
  if (auto set = model.set_draft_intent(locked); !set) return std::unexpected(error_text(set.error()));
  // Taken after the lock is set. This one copy is searched, saved, compared after undo and
  // reopened by the later checks, so taking it earlier would leave the lock out of them.
  const domain::Document before = model.document();
  if (auto saved = project_file::save(output / "phrase-before.tavrino", before); !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  // The service joins its worker when it goes out of scope, on every path.
  search::SearchService service = search::SearchService::start(timing.hooks);
  service.submit(before, phrase_options(), search::arrange_phrase_job(false));
  auto proposal = await_proposal(service, clock, pause, clock.now() + kDeadline);
  if (!proposal) return std::unexpected(std::move(proposal.error()));

  if (auto checked = check_proposal(*proposal, before); !checked) return std::unexpected(std::move(checked.error()));
  // Reading current without a test relies on check_proposal, which has refused a proposal that
  // lacks it.
  const std::uint64_t current_cost = proposal->current->total;
  const std::uint64_t proposed_cost = proposal->proposed.total;

  if (auto applied = model.apply_arrangement(proposal->before, proposal->after); !applied) {
    return std::unexpected(error_text(applied.error()));
  }
  if (auto valid = model.document().validate(); !valid) return std::unexpected(error_text(valid.error()));
  // A copy, since check_undo_redo moves the model back and forth while comparing against this
  // state.
  const domain::Document applied = model.document();
  if (auto checked = check_applied(*proposal, applied); !checked) return std::unexpected(std::move(checked.error()));
  auto changed = check_undo_redo(model, before, applied);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto checked = check_stale_apply(before, *proposal); !checked) return std::unexpected(std::move(checked.error()));
  if (auto checked = check_parallel_edit(before, *proposal); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // Saves the applied copy and compares the reloaded document with that same copy, so the
  // roundtrip does not depend on the model's history.
  const std::filesystem::path after_path = output / "phrase-after.tavrino";
  if (auto saved = project_file::save(after_path, applied); !saved) return std::unexpected(std::move(saved.error()));
  auto reloaded = project_file::load(after_path);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (auto checked = check_reloaded(applied, *reloaded); !checked) return std::unexpected(std::move(checked.error()));

  auto render = fixture::write_applied_performance_traces(output, "phrase-after", applied, true, audio::PlayStyle::Strum);
  if (!render) return std::unexpected(std::move(render.error()));

  json::Value::Array connections;
  for (const fret::PlanTransition& t : proposal->proposed.transitions) connections.push_back(connection_json(t));
  json::Value out = json::Value::object();
  out["boundedSearch"] = proposal->limit_reached;
  out["candidateCounts"] = numbers_json(proposal->candidate_counts);
  out["changedStepCount"] = std::uint64_t{*changed};
  out["connections"] = json::Value(std::move(connections));
  out["currentCost"] = current_cost;
  out["edgeEvaluations"] = proposal->proposed.edge_evaluations;
  // The constants in this record are backed by the earlier checks: a moved lock, a higher cost,
  // lost draft edits, a changed roundtrip or an accepted stale apply would have returned an error
  // before this point.
  out["lockedStep"] = std::uint64_t{1};
  out["lockedStepPreserved"] = true;
  out["objectiveDidNotIncrease"] = true;
  out["parallelDraftAndLibraryPreserved"] = true;
  out["pathEvaluations"] = proposal->proposed.path_evaluations;
  out["projectRoundtrip"] = true;
  out["proposedCost"] = proposed_cost;
  out["render"] = std::move(*render);
  out["retainedOnlySteps"] = numbers_json(proposal->retained_only_steps);
  out["schema"] = "tavrino.phrase.v1";
  out["scope"] =
      "Offline product proposal, explicit movement objective and atomic apply; candidate-graph optimum only. Held "
      "string positions do not prove acoustic sustain, fingering gestures or subjective sound quality.";
  out["selection"] = numbers_json(proposal->proposed.selection);
  // The one result here that can be false without failing the run: a proposal that changes no step
  // skips the undo and redo test.
  out["singleUndoRedoVerified"] = *changed != 0;
  out["staleApplyRejectedAtomically"] = true;
  out["steps"] = std::uint64_t{applied.steps.size()};
  return out;
}

}  // namespace engine::acceptance::phrase
