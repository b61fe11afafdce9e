#pragma once
// Phrase evidence: a voice-leading proposal for the whole progression from
// the real search worker, with one step locked, applied as one undoable edit
// and checked against its own objective, a stale document, a detached draft
// edit, the personal library and a project file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/latest_worker.hpp"
#include "json/value.hpp"

namespace engine::domain {
class Model;
}
namespace engine::search {
class SearchService;
struct PhraseArrangement;
}

namespace engine::acceptance::phrase {

inline constexpr const char* kDeadlineExceeded = "Offline phrase proposal exceeded its 20-second deadline";
inline constexpr const char* kNeedsTwoSteps = "Phrase evidence needs two steps";
inline constexpr const char* kWrongJobKind = "Phrase worker returned the wrong job kind";
inline constexpr const char* kLostCurrentComparison = "The fully realized phrase lost its current comparison";
inline constexpr const char* kObjectiveWorse = "Phrase optimizer made its own explicit objective worse";
inline constexpr const char* kLockedStepChanged = "Phrase proposal changed the locked step";
inline constexpr const char* kApplyDiffers = "Atomic phrase apply differs from the compared proposal";
inline constexpr const char* kUndoMissed = "One undo did not restore the entire previous phrase";
inline constexpr const char* kRedoMissed = "One redo did not restore the entire applied phrase";
inline constexpr const char* kStaleApplied = "A stale phrase proposal was applied or partially changed the document";
inline constexpr const char* kDetachedOverwritten =
    "Phrase apply overwrote a newer detached draft or personal library edit";
inline constexpr const char* kRoundtripChanged = "Arranged phrase project roundtrip changed the result";
inline constexpr std::chrono::seconds kDeadline{20};

// How the sub-suite waits between polls and reads the time, and the hooks of
// its search worker; tests replace all three.
struct PhraseTiming {
  const base::Clock* clock = nullptr;       // the steady clock when null
  std::function<void()> pause;              // 5 ms when empty
  LatestWorkerHooks hooks;
};

// The steps of the sub-suite, each on the values it is given.
//
// Polls `service` every `pause` until its outcome arrives: a phrase
// arrangement, the worker's failure text unchanged, or `kWrongJobKind`; past
// `deadline` cancels the request and gives `kDeadlineExceeded`.
std::expected<search::PhraseArrangement, std::string> await_proposal(search::SearchService& service,
                                                                     const base::Clock& clock,
                                                                     const std::function<void()>& pause,
                                                                     base::Clock::TimePoint deadline);
// The proposal carries the current comparison, does not cost more than it and
// keeps step 1 of `before` as it was.
std::expected<void, std::string> check_proposal(const search::PhraseArrangement& proposal,
                                                const domain::Document& before);
// The applied document holds exactly the proposal's steps.
std::expected<void, std::string> check_applied(const search::PhraseArrangement& proposal,
                                               const domain::Document& applied);
// The number of steps whose frets changed; when it is not 0, one undo of
// `model` gives back `before` and one redo `applied`.
std::expected<std::size_t, std::string> check_undo_redo(domain::Model& model, const domain::Document& before,
                                                        const domain::Document& applied);
// The proposal is refused by a copy of `before` one beat per minute faster,
// which it leaves unchanged.
std::expected<void, std::string> check_stale_apply(const domain::Document& before,
                                                   const search::PhraseArrangement& proposal);
// On a copy of `before` with a personal shape saved and "Dm" entered on the
// detached draft, the proposal applies and leaves both alone.
std::expected<void, std::string> check_parallel_edit(const domain::Document& before,
                                                     const search::PhraseArrangement& proposal);
// The draft shape, draft intent and library of `applied` are those of `edited`.
std::expected<void, std::string> check_detached_kept(const domain::Document& edited, const domain::Document& applied);
// The project read back equals the applied document.
std::expected<void, std::string> check_reloaded(const domain::Document& applied, const domain::Document& reloaded);

std::expected<json::Value, std::string> run_phrase_evidence(const std::filesystem::path& output,
                                                            const domain::Document& document,
                                                            PhraseTiming timing = {});

}  // namespace engine::acceptance::phrase
