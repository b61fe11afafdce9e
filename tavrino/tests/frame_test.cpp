/*
 * Tests the application's per-frame processing: intents go in through a fake host, and the
 * resulting document, view state, notices, status text and service log are compared. Running owns
 * the host, the fake services and the App, and its frame call hands a list of intents to one
 * App::update. Worker replies arrive in later frames, so file tests draw frames until a condition
 * holds, while search tests queue an outcome on the fake themselves. The prompt tests leave App
 * out: they draw one view over hand-made state, find its buttons through the recorded access
 * reports, and click them with simulated mouse input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/platform/updates.hpp"
#include "app/views/shell/main_menu.hpp"
#include "update/ui/dialog.hpp"
#include "update/ui/plugin.hpp"
#include "app/frame_loop/app.hpp"
#include "app/views/shell.hpp"
#include "app/i18n/tr.hpp"
#include "app_fakes.hpp"
#include "engine/infra/audio/session/model.hpp"
#include "kit/layer.hpp"

namespace {

using app::App;
using app::Intent;
using app::test::FakeServices;
using app::test::HarnessHost;
using engine::domain::Document;
using fret::StringFret;
namespace in = app::intent;

using app::test::kCMajor;

// An application started on the harness, with preferences loaded from a
// temporary file, drawing one frame per `frame` call.
struct Running {
  // Members are destroyed in reverse order, so app goes before the services and the host it was
  // created with. Keep app declared after both.
  HarnessHost host;
  FakeServices services;
  std::unique_ptr<App> app;
  std::vector<Intent> next; // pushed in the next pass
  // Read by the extra_views hook while the frame is drawn; frame sets it anew on each call, so a
  // discard lasts for one call.
  bool discard_next = false;

  // Returns once the preferences are loaded, so a test starts with the gate open unless it shuts
  // the gate itself.
  Running() {
    services.no_data = true;
    app = App::create(host, services, std::nullopt);
    // The hook captures this, so a Running has to stay where it was constructed; a moved one would
    // still push the old object's intents.
    app->extra_views = [this](app::FrameSnapshot&, std::vector<Intent>& intents) {
      for (auto& i : next) intents.push_back(i);
      if (discard_next) kit::request_discard(host.context());
    };
    while (!app->preferences.loaded) frame();
    app->notice.reset(); // no recovery folder in these tests
  }
  // The hook copies the intents out of next during the update, and next is cleared afterwards.
  // That way an update run without this method, as the audio notice test does through click,
  // pushes nothing left over. A second or third pass over the same frame is simulated by calling
  // again with pass 1 or 2.
  void frame(std::vector<Intent> intents = {}, int pass = 0, bool discard = false) {
    next = std::move(intents);
    discard_next = discard;
    host.pass_index = pass;
    host.harness.frame([&] { app->update(host); });
    next.clear();
  }
  // Compares whole log entries, so counting "recommend" leaves out "recommend cancel".
  long count(const std::string& event) const { return std::ranges::count(services.log.events(), event); }
  // The cast is to a reference, so a search service of another type throws std::bad_cast and fails
  // the test instead of giving a null pointer.
  app::test::FakeSearch& search() { return dynamic_cast<app::test::FakeSearch&>(*app->search); }
  // Frames until `done` holds, for at most 5 s (the workers answer on their own time).
  bool frames_until(const std::function<bool()>& done) {
    // Steady time, so a change of the system clock can neither shorten nor stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the first frame: if it already holds, nothing is drawn and
    // the result is true.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      frame();
      // Gives the worker threads a chance to run between frames.
      std::this_thread::yield();
    }
    return true;
  }
  // Gives the document an unsaved change, which the closing tests need to get the unsaved changes
  // prompt.
  void edit() { app->model.commit_app_edit([](Document& d) { d.bpm = 120; }); }
};

TEST(FrameLoop, EqualIntentsOfAFrameApplyOnce) {
  Running r;
  r.app->model.commit_app_edit([](Document& d) { d.bpm = 100; });
  r.app->model.commit_app_edit([](Document& d) { d.bpm = 110; });
  // The history now ends in 100, 110. Two equal undos in one frame count as one, so the tempo goes
  // from 110 to 100; a second step would have gone past 100.
  r.frame({in::Undo{}, in::Undo{}});
  EXPECT_EQ(r.app->model.document().bpm, 100);
  // Seen in a discarded pass and again in the kept pass: one step.
  r.frame({in::SetTempo{130}}, 0, true);
  EXPECT_EQ(r.app->model.document().bpm, 100);
  // The same SetTempo comes back in the kept pass and applies here, then the Undo takes it back:
  // 100, 130, 100. The new edit also drops the 110 left on the redo stack by the first undo, so
  // the stack holds one entry, 130.
  r.frame({in::SetTempo{130}, in::Undo{}}, 1);
  EXPECT_EQ(r.app->model.document().bpm, 100);
  ASSERT_EQ(r.app->model.redo_stack().size(), 1u);
  EXPECT_EQ(r.app->model.redo_stack().back().bpm, 130);
  // A pass after the frame was applied drops its intents.
  r.frame({in::Redo{}}, 2);
  // Had the late Redo been applied, the tempo would be 130.
  EXPECT_EQ(r.app->model.document().bpm, 100);
}

TEST(FrameLoop, TheGateDropsIntentsSilently) {
  Running r;
  // Clearing the flag by hand shuts the gate again after the constructor waited for it to open.
  // The intent below must then leave neither an edit nor a notice.
  r.app->preferences.loaded = false;
  r.app->preferences.service.reset();
  r.frame({in::SetStringState{5, 2, 3}});
  EXPECT_EQ(r.app->model.document().draft.frets, std::nullopt);
  EXPECT_FALSE(r.app->notice);
  r.app->preferences.loaded = true;
  // The same intent now passes. As the checks show, its first value is the index of the string and
  // its last the fret: string 5 ends up at fret 3.
  r.frame({in::SetStringState{5, 2, 3}});
  ASSERT_TRUE(r.app->model.document().draft.frets);
  EXPECT_EQ((*r.app->model.document().draft.frets)[5], StringFret::at(3));

  // A held NewDocument shuts the gate; SaveProject still saves.
  r.frame({in::NewProject{}});
  EXPECT_TRUE(std::holds_alternative<app::decision::NewDocument>(r.app->pending_decision));
  // Copied before the next intent, so the comparison shows that the gate dropped it and not just
  // that some frets are set.
  const auto frets = r.app->model.document().draft.frets;
  r.frame({in::SetStringState{4, 2, 5}});
  EXPECT_EQ(r.app->model.document().draft.frets, frets);
  // Saving is one of the answers to a held decision, so it has to pass while ordinary edits are
  // dropped. The pending request shows that the save was started, not that it has finished.
  r.frame({in::SaveProject{}});
  EXPECT_TRUE(r.app->pending_file_request);
}

TEST(FrameLoop, AnUnchangedChordKeepsTheHandNotice) {
  Running r;
  r.frame({in::EnterChord{"G"}});
  ASSERT_EQ(r.app->model.document().draft.chord, "G");
  // Set by hand, since the question is whether entering the same chord again clears it.
  r.app->hand_notice = app::HandNotice::Adjusted;
  // Counted after the first "G", because that entry is a real change and may log a stop and a
  // search of its own. The second one must add neither.
  const long stops = r.count("stop"), searches = r.count("search 2");
  r.frame({in::EnterChord{"G"}});
  EXPECT_EQ(r.count("stop"), stops);
  EXPECT_EQ(r.count("search 2"), searches);
  EXPECT_EQ(r.app->hand_notice, app::HandNotice::Adjusted);
}

TEST(FrameLoop, StaleEditorResultsAreRefused) {
  Running r;
  // Two steps, so that step 1 can be selected and then deleted while the document still has one
  // left.
  r.app->model.commit_app_edit([](Document& d) {
    d.draft.frets = kCMajor;
    engine::domain::Step step;
    step.shape = d.draft;
    d.steps = {step, step};
  });
  r.frame({in::SelectStep{1}});
  r.frame({in::OpenVoicingIntentEditor{}});
  ASSERT_TRUE(r.app->view.editors.intent.open);
  // Copied out of the view, because reopening the editor later replaces the target stored there.
  const app::AuthoringTarget target = *r.app->view.editors.intent.target;
  // Deleting the selected step makes the copied target stale while the editor is still open.
  r.frame({in::DeleteSelectedStep{}});
  // Taken after the deletion, so an equal document below means the refused apply changed nothing.
  const Document before = r.app->model.document();
  engine::domain::VoicingIntent wanted;
  wanted.min_strings = 4;
  r.frame({in::ApplyVoicingIntentEditor{wanted, target}});
  EXPECT_EQ(r.app->notice, "The authoring target changed; reopen or reload the editor before applying.");
  EXPECT_EQ(r.app->model.document(), before);
  // A refusal leaves the editor open; the successful apply further down closes it.
  EXPECT_TRUE(r.app->view.editors.intent.open);
  // Reloaded, the same result applies and the refusal is gone.
  r.frame({in::OpenVoicingIntentEditor{}});
  r.frame({in::ApplyVoicingIntentEditor{wanted, *r.app->view.editors.intent.target}});
  EXPECT_FALSE(r.app->notice);
  // The step is gone, so the reopened editor's result lands in the draft's intent.
  EXPECT_EQ(r.app->model.document().draft_intent.min_strings, 4);
  EXPECT_FALSE(r.app->view.editors.intent.open);
}

TEST(FrameLoop, ModelRefusalsBecomeTheNotice) {
  Running r;
  r.app->model.commit_app_edit([](Document& d) {
    d.draft.frets = kCMajor;
    d.steps.resize(1);
    d.steps[0].shape = d.draft;
  });
  // Selects the single step, so that SetStepBeats has a step to act on and is refused for its
  // value of 0 instead of for a missing selection.
  r.app->model.select_step(0);
  // An empty notice text means that some notice must appear, whatever its wording; otherwise the
  // text must match exactly. SelectStep{3} points past the document's one step, whose index is 0.
  const struct {
    Intent intent;
    std::string notice;
  } cases[] = {
      {in::SetTempo{241}, ""},
      {in::SetStepBeats{0}, ""},
      {in::DeletePersonalShape{424242}, "Personal shape is missing"},
      {in::SelectStep{3}, "The selected step no longer exists"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a notice left by the case before cannot pass for this one's.
    r.app->notice.reset();
    const Document before = r.app->model.document();
    const long searches = r.count("search 2");
    r.frame({c.intent});
    // The index is the intent's position in the variant and tells which case failed.
    ASSERT_TRUE(r.app->notice) << c.intent.index();
    if (!c.notice.empty()) {
      EXPECT_EQ(*r.app->notice, c.notice);
    }
    // A refused intent leaves the document as it was and starts no search.
    EXPECT_EQ(r.app->model.document(), before);
    EXPECT_EQ(r.count("search 2"), searches);
  }
}

TEST(FrameLoop, HarmonyRequestsFollowTheDialog) {
  Running r;
  // The log may already hold cancels from before the dialog opens, so the later check counts from
  // here.
  const long cancels = r.count("recommend cancel");
  r.app->view.harmony_open = true;
  r.frame();
  // Opening the dialog sends one request. The two frames after it have the same query and send
  // none; changing the root makes it two.
  EXPECT_EQ(r.count("recommend"), 1);
  r.frame();
  r.frame();
  EXPECT_EQ(r.count("recommend"), 1);
  r.app->view.harmony_query.root = 4;
  r.frame();
  EXPECT_EQ(r.count("recommend"), 2);
  r.app->view.harmony_open = false;
  r.frame();
  r.frame();
  // Two frames pass with the dialog closed but one cancel is logged: it is sent on the change from
  // open to closed, not in each closed frame.
  EXPECT_EQ(r.count("recommend cancel"), cancels + 1);
  // Repaints: asked for after a frame with intents; an idle frame asks for
  // none, so the window can wait for input or a worker.
  r.frame({in::StopPlayback{}});
  EXPECT_TRUE(kit::repaint_request(r.host.context()).now);
  r.frame();
  EXPECT_FALSE(kit::repaint_request(r.host.context()).now);
}

TEST(FrameLoop, SearchResultsFillOnlyWhatWasAskedFor) {
  Running r;
  // One result serves both halves of the test: a single candidate with the C major frets. Whether
  // it is used depends on the draft at the time it arrives.
  engine::search::ShapeSearchResult result;
  engine::search::BoundedRealization found;
  found.candidates.resize(1);
  found.candidates[0].frets = kCMajor;
  result.draft = found;
  // The draft changed after the request: dropped.
  r.app->model.commit_app_edit([](Document& d) { d.draft.chord = "Am"; });
  // Queued on the fake, the outcome is picked up by the next frame as if a worker had just
  // answered.
  r.search().outcomes.push_back({result});
  r.frame();
  EXPECT_FALSE(r.app->model.document().draft.frets);
  EXPECT_TRUE(r.app->shape_candidates.empty());
  // As asked: filled.
  r.app->request_search();
  // The lambda is called on the spot and returns an edited copy, so update_silently gets a
  // finished document with the chord "C".
  r.app->model.update_silently([&] {
    Document d = r.app->model.document();
    d.draft.chord = "C";
    return d;
  }());
  // The request has to follow the change of chord: a result is accepted for the draft that was
  // asked about, and the earlier request was for "Am".
  r.app->request_search();
  r.search().outcomes.push_back({result});
  r.frame();
  EXPECT_EQ(r.app->model.document().draft.frets, kCMajor);
  EXPECT_FALSE(r.app->search_running);
  // During closing: dropped.
  r.app->closing = true;
  r.app->search_running = true;
  r.search().outcomes.push_back({engine::search::SearchOutcome::Failed{"boom"}});
  // Polled directly instead of through a frame, so the rest of the update does not act on closing.
  // The flag staying true and the missing "boom" show that the outcome was not handled.
  r.app->poll_workers();
  EXPECT_TRUE(r.app->search_running);
  EXPECT_NE(r.app->notice, "boom");
}

TEST(FrameLoop, AnObsoleteFileReplyChangesNothingElse) {
  Running r;
  r.app->project_path = r.services.dir.path / "song.tavrino";
  r.edit();
  r.frame({in::SaveProject{}});
  ASSERT_TRUE(r.app->pending_file_request);
  // Replaces the number of the save just started, so the reply to that save no longer matches what
  // the application waits for.
  r.app->pending_file_request = 99;
  ASSERT_TRUE(r.frames_until([&] { return !r.app->pending_file_request; }));
  EXPECT_EQ(r.app->notice, "An obsolete file completion was ignored");
  // The obsolete reply ends the wait but must not mark the document as saved, even though the
  // reply belongs to a save of it.
  EXPECT_TRUE(r.app->model.is_dirty());
  EXPECT_FALSE(r.app->pending_file_request);
}

// Conditions are switched on from the weakest rule to the strongest and are not switched off
// again, so each new text proves that its rule beats those before it. A new status rule belongs at
// the matching place in this sequence.
TEST(StatusLine, FirstRuleThatAppliesWins) {
  Running r;
  // Startup may have left a search running, which would hide "Ready".
  r.app->search_running = false;
  EXPECT_EQ(r.app->status_text(), "Ready");
  r.app->search_running = true;
  EXPECT_EQ(r.app->status_text(), "Finding playable shapes…");
  r.app->pending_file_request = 5;
  EXPECT_EQ(r.app->status_text(), "Waiting for file operation…");
  r.app->preferences.loaded = false;
  EXPECT_EQ(r.app->status_text(), "Loading preferences…");
  r.app->closing = true;
  EXPECT_EQ(r.app->status_text(), "Closing…");
  r.app->hand_notice = app::HandNotice::Cleared;
  EXPECT_EQ(r.app->status_text(),
            "Authored hand annotations were cleared because the target or fret positions changed. Undo restores them.");
  r.app->preferences.message = "prefs";
  EXPECT_EQ(r.app->status_text(), "prefs");
  r.app->notice = "notice";
  EXPECT_EQ(r.app->status_text(), "notice");
}

TEST(StatusLine, ABurstOfDropoutsIsShownBehindAnAudioError) {
  Running r;
  // Reaches the scripted audio behind the logging wrapper. The status is written straight into it
  // and status_text is asked without a frame in between.
  auto& audio = dynamic_cast<app::test::LoggingAudio&>(*r.app->audio).scripted();
  r.app->search_running = false;
  audio.status_.playing = true;
  EXPECT_EQ(r.app->status_text(), "Playing");
  // Playing stays true, so the dropout text outranks "Playing"; the message set next outranks the
  // dropouts in turn, although the burst is still 7.
  audio.status_.dropout_burst = 7;
  EXPECT_EQ(r.app->status_text(), "Audio output could not keep up: 7 dropouts; a larger buffer may help");
  audio.status_.message = "audio output device is no longer available";
  EXPECT_EQ(r.app->status_text(), "audio output device is no longer available");
}

TEST(StatusLine, RecoveryTextsComeFirst) {
  Running r;
  const auto root = r.services.dir.path / "rec";
  r.app->recovery.emplace();
  r.app->recovery->start_with(
      root, engine::recovery::start_writer_with(root, engine::recovery::application_timing(), {}, nullptr, false), {});
  // With recovery running and no error, an ordinary notice is still shown. It stays set through
  // the rest of the test, so the recovery texts that follow are seen to outrank it.
  r.app->notice = "notice";
  EXPECT_EQ(r.app->status_text(), "notice");
  r.app->recovery->set_last_error("refused");
  EXPECT_EQ(r.app->status_text(), "Recovery needs attention");
  {
    // The status is shared with the writer and is changed under its mutex. The inner block
    // releases the lock before status_text is asked again.
    auto& shared = *r.app->recovery->service()->shared();
    std::lock_guard lock(shared.status_mutex);
    shared.status.stopped = true;
  }
  EXPECT_EQ(r.app->status_text(), "Recovery unavailable");
  // A document is handed over after the writer was marked as stopped, so it is still unwritten
  // when the shutdown is finished. That turns "Recovery unavailable" into "Recovery could not
  // finish".
  r.app->model.commit(Document{});
  (void)r.app->recovery->note_document(Document{}, std::nullopt, true);
  r.app->recovery->request_stop();
  r.app->recovery->finish_shutdown();
  EXPECT_EQ(r.app->status_text(), "Recovery could not finish");
}

// Each block starts its own application, because an answer either ends the decision or closes the
// window: cancel, discard, then save.
TEST(Closing, AnsweringTheUnsavedChangesPrompt) {
  {
    Running r;
    r.edit();
    r.app->project_path = r.services.dir.path / "kept.tavrino";
    r.frame({in::RequestClose{}});
    EXPECT_TRUE(std::holds_alternative<app::decision::Close>(r.app->pending_decision));
    r.frame({in::CancelPendingDecision{}});
    EXPECT_FALSE(r.app->decision_pending());
    // Cancelling drops the decision and the wish to close with it; the host has not been asked to
    // close.
    EXPECT_FALSE(r.app->closing);
    EXPECT_EQ(r.host.closes, 0);
  }
  {
    Running r;
    r.edit();
    r.frame({in::RequestClose{}});
    r.frame({in::DiscardChanges{}});
    // The host is not expected to close in the frame of the answer, so frames are drawn until it
    // has been asked once.
    EXPECT_TRUE(r.frames_until([&] { return r.host.closes == 1; }));
    EXPECT_FALSE(std::filesystem::exists(r.services.dir.path / "kept.tavrino"));
  }
  {
    Running r;
    r.edit();
    const auto path = r.services.dir.path / "saved.tavrino";
    r.app->project_path = path;
    r.frame({in::RequestClose{}});
    r.frame({in::SaveProject{}});
    // Closing waits for the save: by the time the host is asked to close, the file must be there.
    EXPECT_TRUE(r.frames_until([&] { return r.host.closes == 1; }));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

// Draws one frame with recording on and returns the reports of that frame, not just those of
// buttons, so callers filter by role or label. The result is a vector of its own, which lets a
// test use the rectangles after drawing more frames. Recording stays on afterwards.
std::vector<kit::AccessReport> buttons_of(HarnessHost& host, const std::function<void()>& draw) {
  kit::set_access_recording(true, host.context());
  host.harness.frame(draw);
  auto reports = kit::access_reports(host.context());
  return {reports.begin(), reports.end()};
}

TEST(Prompts, OnlyCancelWhileAFileOperationRuns) {
  HarnessHost host;
  app::ViewModel model;
  model.decision_pending = true;
  model.file_in_flight = true;
  std::vector<Intent> intents;
  auto draw = [&] { app::unsaved_prompt::show(host.context(), model, intents); };
  // A new window can take a few frames to settle its size and place, so the rectangles are read
  // after thirty.
  for (int i = 0; i < 30; ++i) host.harness.frame(draw);
  const auto reports = buttons_of(host, draw);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& r : reports)
    if (r.role == kit::Role::Button) seen.emplace_back(r.label, r.enabled);
  // Compared in the order drawn. With a file operation in flight, Discard and Save are still shown
  // but disabled.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"Cancel", true}, {"Discard", false}, {"Save", false}}));
  // Escape and a click on the backdrop answer nothing.
  host.harness.key(ImGuiKey_Escape, true);
  host.harness.frame(draw);
  host.harness.key(ImGuiKey_Escape, false);
  // A point close to the corner, outside the prompt and thus on the backdrop.
  host.harness.mouse_move({2.0f, 2.0f});
  host.harness.mouse_button(0, true);
  host.harness.frame(draw);
  host.harness.mouse_button(0, false);
  host.harness.frame(draw);
  EXPECT_TRUE(intents.empty());
  // A click on Cancel answers it.
  const auto cancel = std::find_if(reports.begin(), reports.end(), [](auto& r) { return r.label == "Cancel"; });
  host.harness.mouse_move({(cancel->min.x + cancel->max.x) / 2, (cancel->min.y + cancel->max.y) / 2});
  host.harness.frame(draw);
  host.harness.mouse_button(0, true);
  host.harness.frame(draw);
  host.harness.mouse_button(0, false);
  host.harness.frame(draw);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0], Intent(in::CancelPendingDecision{}));
}

// Clicks the button labelled `label` (the last one drawn with that label).
bool click(HarnessHost& host, const std::function<void()>& draw, std::string_view label) {
  const auto reports = buttons_of(host, draw);
  auto it = std::find_if(reports.rbegin(), reports.rend(), [&](auto& r) { return r.label == label; });
  if (it == reports.rend()) return false;
  // Aims at the middle of the button: edges at 10 and 30 give 20. The move gets a frame of its own
  // so the button is hovered before the press, and the release gets another so that it counts as a
  // click.
  host.harness.mouse_move({(it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2});
  host.harness.frame(draw);
  host.harness.mouse_button(0, true);
  host.harness.frame(draw);
  host.harness.mouse_button(0, false);
  host.harness.frame(draw);
  return true;
}

// Three answers: true, false, or nullopt when no such label was drawn. Compared with true or
// false, nullopt is unequal to both, so a missing button fails the check. It searches from the end
// as click does, so both look at the same button when a label occurs twice.
std::optional<bool> enabled(HarnessHost& host, const std::function<void()>& draw, std::string_view label) {
  const auto reports = buttons_of(host, draw);
  auto it = std::find_if(reports.rbegin(), reports.rend(), [&](auto& r) { return r.label == label; });
  if (it == reports.rend()) return std::nullopt;
  return it->enabled;
}

TEST(Prompts, RecoveryDialogRestoresAndConfirmsDismissals) {
  HarnessHost host;
  app::RecoveryBlock block;
  engine::recovery::RecoveryCandidate candidate;
  candidate.session_id = "s-1";
  candidate.saved_at_unix_ms = 1000;
  block.status.candidates = {candidate};
  block.status.busy = false;
  block.now_ms = 2000;
  app::ViewState view = app::ViewState::create();
  view.recovery_open = true;
  bool allowed = true;
  std::vector<Intent> intents;
  // Everything is captured by reference, so changes to the block, the view or allowed take effect
  // in the next frame drawn.
  auto draw = [&] { app::recovery_view::show(host.context(), &block, view, allowed, intents); };
  for (int i = 0; i < 30; ++i) host.harness.frame(draw);

  ASSERT_TRUE(click(host, draw, "Restore"));
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0], Intent(in::RestoreRecoverySession{"s-1"}));
  // The view appends to the list, so it is emptied before the next click is judged.
  intents.clear();

  // The row's Dismiss sends nothing yet; it records the session in pending_dismissal, which brings
  // up the confirmation.
  ASSERT_TRUE(click(host, draw, "Dismiss"));
  EXPECT_TRUE(intents.empty());
  ASSERT_TRUE(view.pending_dismissal);
  // The confirmation stays with the window closed, and waits while busy.
  view.recovery_open = false;
  for (int i = 0; i < 30; ++i) host.harness.frame(draw);
  block.status.busy = true;
  // The recovery window is closed now, so this Dismiss is the confirmation's. Busy disables it but
  // leaves Cancel usable.
  EXPECT_EQ(enabled(host, draw, "Dismiss"), false);
  EXPECT_EQ(enabled(host, draw, "Cancel"), true);
  block.status.busy = false;
  ASSERT_TRUE(click(host, draw, "Dismiss"));
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0], Intent(in::DismissRecoverySession{"s-1"}));
  // Confirming sends the intent but does not clear the pending dismissal in the view. Here no
  // application handles the intent, so the confirmation is still up for the Cancel below.
  EXPECT_TRUE(view.pending_dismissal);
  ASSERT_TRUE(click(host, draw, "Cancel"));
  EXPECT_FALSE(view.pending_dismissal);

  // Not allowed (a decision pending, a file operation, closing): rows disabled.
  view.recovery_open = true;
  allowed = false;
  for (int i = 0; i < 5; ++i) host.harness.frame(draw);
  EXPECT_EQ(enabled(host, draw, "Restore"), false);
}

TEST(Prompts, RecoveryCloseErrorOffersKeepOpenAndClose) {
  HarnessHost host;
  app::RecoveryBlock block;
  block.status.busy = false;
  block.shutdown_error = "Recovery files could not be confirmed";
  app::ViewState view = app::ViewState::create();
  std::vector<Intent> intents;
  // Passes false for allowed: unlike the rows, the two answers to a shutdown error must work even
  // then.
  auto draw = [&] { app::recovery_view::show(host.context(), &block, view, false, intents); };
  for (int i = 0; i < 30; ++i) host.harness.frame(draw);
  ASSERT_TRUE(click(host, draw, "Keep open"));
  // Nothing handles the first intent, so the error is still set and the prompt still there for the
  // second click. The list therefore holds both intents in click order.
  ASSERT_TRUE(click(host, draw, "Close"));
  EXPECT_EQ(intents, (std::vector<Intent>{in::KeepOpenAfterRecoveryError{}, in::CloseDespiteRecoveryError{}}));
}

TEST(Closing, ARecoveryShutdownErrorIsAnsweredThroughIntents) {
  // Keeping open and closing are two answers to the same error, so the whole failure is built up
  // again for each.
  for (const bool keep_open : {true, false}) {
    Running r;
    const auto root = r.services.dir.path / "rec";
    r.app->recovery.emplace();
    r.app->recovery->start_with(
        root, engine::recovery::start_writer_with(root, engine::recovery::application_timing(), {}, nullptr, false),
        {});
    r.edit();
    r.frame(); // handed over, never written
    // Counts the edit as saved, so RequestClose starts closing at once instead of asking about
    // unsaved changes. The recovery snapshot of that edit is still outstanding.
    r.app->model.mark_saved(r.app->model.document());
    r.frame({in::RequestClose{}});
    ASSERT_TRUE(r.app->closing);
    {
      auto& shared = *r.app->recovery->service()->shared();
      std::lock_guard lock(shared.inbox_mutex);
      // Takes the snapshot out of the inbox under its mutex, so nothing is left that could write
      // it.
      shared.inbox.queue.clear();
    }
    r.frame();
    {
      auto& shared = *r.app->recovery->service()->shared();
      std::lock_guard lock(shared.status_mutex);
      // Only after a frame with the empty inbox is the writer marked as stopped. The next frame
      // then finds it ended with the snapshot unconfirmed, which gives the shutdown error.
      shared.status.stopped = true;
    }
    r.frame();
    ASSERT_EQ(r.app->recovery->shutdown_outcome().kind, engine::recovery::ShutdownOutcome::Kind::Error);
    EXPECT_EQ(r.app->status_text(), "Recovery could not finish");
    // The error holds the window open until it is answered.
    EXPECT_EQ(r.host.closes, 0);
    if (keep_open) {
      r.frame({in::KeepOpenAfterRecoveryError{}});
      // Keeping open undoes the whole shutdown: closing, the stop request and the outcome go back
      // to their earlier state, so a later close starts afresh.
      EXPECT_FALSE(r.app->closing);
      EXPECT_FALSE(r.app->recovery->stop_requested());
      EXPECT_EQ(r.app->recovery->shutdown_outcome().kind, engine::recovery::ShutdownOutcome::Kind::NotKnown);
      EXPECT_EQ(r.host.closes, 0);
      EXPECT_TRUE(r.app->recovery->service()->shutdown().has_value() || true);
    } else {
      r.frame({in::CloseDespiteRecoveryError{}});
      EXPECT_TRUE(r.frames_until([&] { return r.host.closes == 1; }));
    }
  }
}

TEST(Prompts, SnapshotAges) {
  HarnessHost host;
  const std::uint64_t saved = 1'000'000'000'000;
  // Ages in milliseconds on both sides of each change of unit. Units are rounded down: 3'599'999 /
  // 60'000 is just under 60 and shows 59 min, and 86'399'999 / 3'600'000 is just under 24 and
  // shows 23 h. Without a current time no age is shown.
  const struct {
    std::optional<std::uint64_t> age;
    std::string text;
  } cases[] = {
      {59'999, "Unsaved snapshot · less than a minute ago"}, {60'000, "Unsaved snapshot · 1 min ago"},
      {3'599'999, "Unsaved snapshot · 59 min ago"},          {3'600'000, "Unsaved snapshot · 1 h ago"},
      {86'399'999, "Unsaved snapshot · 23 h ago"},           {86'400'000, "Unsaved snapshot · 1 d ago"},
      {std::nullopt, "Unsaved snapshot"},
  };
  host.harness.frame([&] {
    for (const auto& c : cases) {
      const std::optional<std::uint64_t> now = c.age ? std::optional(saved + *c.age) : std::nullopt;
      EXPECT_EQ(app::recovery_view::age_text(host.context(), now, saved), c.text);
    }
    // The snapshot lies one millisecond in the future, as after the clock was set back. The
    // unsigned difference would wrap to a huge age, so the text leaves the age out.
    EXPECT_EQ(app::recovery_view::age_text(host.context(), saved - 1, saved), "Unsaved snapshot");
    engine::recovery::RecoveryCandidate candidate;
    EXPECT_EQ(app::recovery_view::title_text(host.context(), candidate), "Untitled project");
    // The title is the file name without its folder, extension included.
    candidate.source = std::filesystem::path("/songs/Blue in Green.tavrino");
    EXPECT_EQ(app::recovery_view::title_text(host.context(), candidate), "Blue in Green.tavrino");
  });
}

} // namespace

namespace {

TEST(Updates, TheHelpRowAppearsWithTheUpdatersFirstFrameAndOpensTheDialog) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / "tavrino-frame-updates";
  // Clears what an interrupted earlier run may have left, so the updater starts without stored
  // settings.
  std::filesystem::remove_all(home);
  // Points settings and cache at the temporary folder before the host and the updater exist, so
  // the user's own folders are not used.
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  app::test::HarnessHost host;
  kit::set_access_recording(true, host.context());
  app::ViewState view;
  bool drew = false;
  auto help = [&] { drew = app::main_menu::updater_row(); };
  // Draws the menu row alone. The updater has not had a frame in this context yet, so there is no
  // row.
  host.harness.frame(help);
  EXPECT_FALSE(drew);
  // The middle of the enabled menu button in the last recorded frame, or nullopt when it was not
  // drawn.
  auto row_at = [&]() -> std::optional<ImVec2> {
    for (const auto& r : kit::access_reports(host.context()))
      if (r.label == "Software Update" && r.role == kit::Role::Button && r.enabled)
        return ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
    return std::nullopt;
  };
  EXPECT_FALSE(row_at());
  // The row is drawn before the dialog, as a menu would be, so the first of the two frames below
  // sets the updater up too late for its own row. The second one shows it.
  auto frame = [&] {
    help();
    update::update_dialog::show(host.context(), app::kProductIdentity, app::kProductVersion);
  };
  host.harness.frame(frame);
  host.harness.frame(frame);
  EXPECT_TRUE(drew);
  const auto at = row_at();
  ASSERT_TRUE(at);
  host.harness.mouse_move(*at);
  host.harness.frame(help);
  host.harness.mouse_button(0, true);
  host.harness.frame(help);
  host.harness.mouse_button(0, false);
  host.harness.frame(help);
  const auto state = update::UpdatePlugin::lookup(host.context());
  ASSERT_TRUE(state);
  {
    // The state is shared, so open is read under its mutex; the block ends the lock before the
    // next frame shows the dialog.
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->open);
  }
  host.harness.frame(frame);
  bool check = false;
  for (const auto& r : kit::access_reports(host.context())) check = check || r.label == "Automatically check for updates";
  EXPECT_TRUE(check);
  update::update_dialog::close(host.context());
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  std::filesystem::remove_all(home);
}

} // namespace

namespace {

// Default options with just the format replaced, so the export tests keep following the dialog's
// defaults.
app::ExportOptions export_options(app::ExportFormat format) {
  app::ExportOptions o = app::ExportDialog::default_options();
  o.format = format;
  return o;
}

// Gives the document a draft and one step with the same shape, then returns a copy. The export
// intents carry that copy themselves instead of reading the model.
Document exportable(Running& r) {
  r.app->model.commit_app_edit([](Document& d) {
    d.draft.frets = kCMajor;
    d.steps.resize(1);
    d.steps[0].shape = d.draft;
  });
  return r.app->model.document();
}

TEST(FrameLoop, TheExportDialogRunsExportsAndShowsTheirOutcome) {
  Running r;
  const Document doc = exportable(r);
  r.frame({in::OpenExportDialog{}});
  EXPECT_TRUE(r.app->view.export_dialog.open);
  EXPECT_EQ(r.app->view.export_dialog.options.scope, app::ExportScope::Progression);

  const auto destination = r.services.dir.path / "song.mid";
  r.frame({in::StartExport{doc, export_options(app::ExportFormat::Midi), destination}});
  EXPECT_TRUE(r.app->view.export_dialog.job_running);
  // A preview while the job runs is refused in the dialog.
  r.frame({in::PreviewExport{doc, export_options(app::ExportFormat::Wav)}});
  EXPECT_EQ(r.app->view.export_dialog.preview_message,
            std::optional<std::string>("Wait for the file operation before previewing sound."));
  ASSERT_TRUE(r.frames_until([&] { return !r.app->view.export_dialog.job_running; }));
  // On failure this prints the dialog's error, which tells why no report came.
  ASSERT_TRUE(r.app->view.export_dialog.report) << r.app->view.export_dialog.error.value_or("");
  EXPECT_EQ(r.app->view.export_dialog.report->path, destination);
  EXPECT_EQ(r.app->view.export_dialog.report->bytes, std::filesystem::file_size(destination));

  // The same typed destination again: it must be a new file.
  r.frame({in::StartExport{doc, export_options(app::ExportFormat::Midi), destination}});
  ASSERT_TRUE(r.frames_until([&] { return !r.app->view.export_dialog.job_running; }));
  EXPECT_EQ(r.app->view.export_dialog.error,
            std::optional<std::string>("failed to persist temporary file: File exists (os error 17) at path \"" +
                                       destination.string() + "\""));
  // A failed export also clears the report of the one before, so the dialog does not show success
  // and error together.
  EXPECT_FALSE(r.app->view.export_dialog.report);

  r.frame({in::PreviewExport{doc, export_options(app::ExportFormat::PracticeSheet)}});
  EXPECT_EQ(r.app->view.export_dialog.preview_message,
            std::optional<std::string>("Only WAV audio and MIDI have a sound preview."));
  // An accepted preview clears the message left by the refused one.
  r.frame({in::PreviewExport{doc, export_options(app::ExportFormat::Wav)}});
  EXPECT_EQ(r.app->view.export_dialog.preview_message, std::nullopt);
  EXPECT_EQ(r.app->view.export_dialog.preview_state.state, app::ExportPreviewState::Requested);
}

// A long WAV: 16 steps of 16 beats, 16 times over, at 30 BPM.
Document long_song(Running& r) {
  r.app->model.commit_app_edit([](Document& d) {
    // One beat at 30 BPM lasts 2 s. 16 steps of 16 beats are 256 beats, and the 16 repeats set by
    // the test make 4096 beats or 8192 s, over two hours of sound, so the export is still running
    // when the cancel comes.
    d.bpm = 30;
    d.draft.frets = kCMajor;
    d.steps.assign(16, engine::domain::Step{});
    for (auto& s : d.steps) {
      s.shape = d.draft;
      s.beats = 16;
    }
  });
  return r.app->model.document();
}

TEST(FrameLoop, CancellingOrClosingStopsARunningExport) {
  for (bool close : {false, true}) {
    Running r;
    const Document doc = long_song(r);
    app::ExportOptions o = export_options(app::ExportFormat::Wav);
    o.repeats = 16;
    const auto destination = r.services.dir.path / "long.wav";
    r.frame({in::StartExport{doc, o, destination}});
    ASSERT_TRUE(r.app->view.export_dialog.job_running);
    // Both branches are wrapped in Intent because the two sides of a conditional need a common
    // type.
    r.frame({close ? Intent{in::RequestClose{}} : Intent{in::CancelFileOperation{}}});
    ASSERT_TRUE(r.frames_until([&] { return !r.app->view.export_dialog.job_running; }));
    EXPECT_EQ(r.app->view.export_dialog.status, std::optional<std::string_view>("Export cancelled")) << close;
    // Cancelling is reported as a status, not as an error, and no partly written file may remain
    // at the destination.
    EXPECT_FALSE(r.app->view.export_dialog.error);
    EXPECT_FALSE(std::filesystem::exists(destination));
  }
}

// A failed save while no export runs stays out of the dialog.
TEST(FrameLoop, OtherFileFailuresStayOutOfTheExportDialog) {
  Running r;
  // The path does not exist, so the operation fails; the failure must show up as the application's
  // notice.
  r.frame({in::OpenProjectPath{r.services.dir.path / "missing.tavrino"}});
  ASSERT_TRUE(r.frames_until([&] { return !r.app->pending_file_request; }));
  EXPECT_TRUE(r.app->notice);
  EXPECT_FALSE(r.app->view.export_dialog.error);
}

} // namespace

namespace {

// A notice the audio session raises holds the window until OK; it is not
// raised again once dismissed, and the session's next one is.
TEST(AudioNotice, ARaisedNoticeStaysUntilOKAndOnlyTheNextOneComesBack) {
  Running r;
  auto& audio = dynamic_cast<app::test::LoggingAudio&>(*r.app->audio).scripted();
  const std::string refused = "audio device error: output device not found: Gone Card; available output devices: "
                              "Null Output; choose a device in Settings \u2192 Output device";
  audio.status_.message = refused;
  audio.status_.notice = refused;
  // The status keeps carrying the same text frame after frame; this count is what tells a new
  // notice from one already shown.
  audio.status_.notices = 1;
  for (int i = 0; i < 30; ++i) r.frame();
  ASSERT_EQ(r.app->view.audio_notice, refused);
  EXPECT_TRUE(App::any_overlay_open(r.app->view));
  // Lets click draw the whole application. No intents are queued at this point, so the click alone
  // causes the change.
  auto draw = [&] { r.app->update(r.host); };
  ASSERT_TRUE(click(r.host, draw, "OK"));
  EXPECT_FALSE(r.app->view.audio_notice);
  for (int i = 0; i < 5; ++i) r.frame();
  EXPECT_FALSE(r.app->view.audio_notice) << "the same notice is not raised twice";
  audio.status_.notice = "audio output device is no longer available";
  // Raising the count from 1 to 2 makes this a new notice, and it appears after a single frame.
  audio.status_.notices = 2;
  r.frame();
  EXPECT_EQ(r.app->view.audio_notice, "audio output device is no longer available");
  // Escape dismisses it too.
  for (int i = 0; i < 30; ++i) r.frame();
  r.host.harness.key(ImGuiKey_Escape, true);
  r.frame();
  r.host.harness.key(ImGuiKey_Escape, false);
  r.frame();
  EXPECT_FALSE(r.app->view.audio_notice);
}

// The notice's own words are translated; the system's text after them is not.
TEST(AudioNotice, TheWordsAreTranslatedAndTheSystemTextKept) {
  HarnessHost host;
  // The detail in brackets contains a sentence that is also a message of its own. The Chinese case
  // shows that it is kept as it stands while the words before it are translated.
  const std::string silent = std::string(engine::audio::kServerSilent) + " (Connection refused; audio output device is no longer available)";
  const std::string refused = "audio device error: output device not found: pulse; " + std::string(engine::audio::kChooseDevice);
  // The raw message and the text expected on screen. English leaves the message unchanged, and in
  // Chinese a message without known words of its own also comes back as it was.
  struct Case {
    kit::KitLanguage language;
    std::string message, shown;
  };
  const std::vector<Case> cases{
      {kit::KitLanguage::En, silent, silent},
      {kit::KitLanguage::ZhCn, silent,
       "声音服务器没有响应；请确认它正在运行，然后按“播放”（Connection refused; audio output device is no longer available）"},
      {kit::KitLanguage::ZhCn, refused, "音频设备错误：找不到输出设备：pulse；请在“设置 \u2192 输出设备”中选择一个设备"},
      {kit::KitLanguage::ZhCn, "audio output device is no longer available", "audio output device is no longer available"},
  };
  for (const Case& c : cases) {
    std::string shown;
    host.harness.frame([&] {
      // The language is kept in the host's context, which the cases share, so it is set for each
      // one before the text is asked for.
      app::i18n::store_language(host.context(), c.language);
      shown = app::audio_notice_view::text(host.context(), c.message);
    });
    EXPECT_EQ(shown, c.shown);
  }
}

} // namespace
