/*
 * Calls the application's operations directly, without drawing frames, and checks the rules behind
 * them: when an edit's target still holds, when a notice goes away, which preferences are stored,
 * how a document is replaced and in which order workers are shut down. Started gives an
 * application with its services but no host; tests that need a host or stored preferences add
 * them. As no frame moves things on, a test does so itself, by setting fields such as
 * `pending_file_request` or by running the close sequence repeatedly. The services' log shows
 * which searches were asked for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "app/frame_loop/app.hpp"
#include "app/state/playback.hpp"
#include "app_fakes.hpp"
#include "engine/infra/recovery/state.hpp"

namespace {

using app::App;
using app::AuthoringTarget;
using app::test::FakeServices;
using app::test::HarnessHost;
using engine::domain::Document;
using fret::StringFret;

using app::test::kCMajor;

// Builds a document with a C major draft and `count` steps, each a copy of that draft; 0 gives the
// draft alone. As steps and draft are equal, selecting a step leaves the draft's contents as they
// were.
Document with_steps(std::size_t count) {
  Document d;
  d.draft.frets = kCMajor;
  for (std::size_t i = 0; i < count; ++i) {
    engine::domain::Step step;
    step.shape = d.draft;
    d.steps.push_back(step);
  }
  return d;
}

TEST(Intent, EqualityIsByVariantAndPayload) {
  using namespace app::intent;
  // The payload is compared as a path, element by element, so a doubled separator makes no
  // difference.
  EXPECT_EQ(app::Intent(OpenProjectPath{"a/b"}), app::Intent(OpenProjectPath{"a//b"}));
  EXPECT_NE(app::Intent(OpenProjectPath{"a/b"}), app::Intent(OpenProjectPath{"a/c"}));
  // Neither has anything to compare, so the variant alone must tell them apart.
  EXPECT_NE(app::Intent(Undo{}), app::Intent(Redo{}));
  EXPECT_NE(app::Intent(SelectStep{1}), app::Intent(SelectStep{2}));
  // Stands for the identity of one document. The tests pass a newly made token where they want
  // that identity to differ.
  const auto token = std::make_shared<const app::DocumentToken>();
  const Document d;
  // Both targets come from the same document and token, yet each making counts as a target of its
  // own; only copies of one are equal.
  const AuthoringTarget a = AuthoringTarget::for_progression(d, token);
  const AuthoringTarget b = AuthoringTarget::for_progression(d, token);
  EXPECT_EQ(app::Intent(SetStepChord{"C", a}), app::Intent(SetStepChord{"C", a}));
  // Equal contents, yet another target.
  EXPECT_NE(app::Intent(SetStepChord{"C", a}), app::Intent(SetStepChord{"C", b}));
}

TEST(AuthoringTarget, RefusesEditsMadeAgainstAnotherView) {
  const auto token = std::make_shared<const app::DocumentToken>();
  Document d = with_steps(1);
  const AuthoringTarget draft_target = AuthoringTarget::for_shape(d, token);
  EXPECT_TRUE(draft_target.matches(d, token));
  EXPECT_TRUE(draft_target.matches_cells(d, token));
  // `same_target` asks whether two values stem from one making, while `matches` asks whether the
  // document still is what the target was made for. A second target for the same draft passes the
  // latter and fails the former.
  EXPECT_TRUE(draft_target.same_target(draft_target));
  EXPECT_FALSE(draft_target.same_target(AuthoringTarget::for_shape(d, token)));

  Document selected = d;
  // The step is a copy of the draft, so only the selection changes. The next line makes sure of
  // that, so the mismatch cannot come from the shape.
  selected.select_step(0);
  ASSERT_EQ(selected.draft, d.draft);
  EXPECT_FALSE(draft_target.matches(selected, token));
  // A new document identity fails every old target, even for equal contents.
  EXPECT_FALSE(draft_target.matches(d, std::make_shared<const app::DocumentToken>()));

  // Kind 1 also watches the steps; kind 0 does not.
  Document other_step = d;
  other_step.steps[0].shape.chord = "G";
  EXPECT_TRUE(draft_target.matches(other_step, token));
  EXPECT_FALSE(AuthoringTarget::for_progression(d, token).matches(other_step, token));

  Document retuned = d;
  // The frets stay the same but sound two semitones higher, so an edit prepared before must no
  // longer apply.
  retuned.capo = 2;
  EXPECT_FALSE(draft_target.matches(retuned, token));
}

TEST(AuthoringTarget, AFretlessTargetMatchesOnceTheSearchFilledItIn) {
  const auto token = std::make_shared<const app::DocumentToken>();
  Document typed;
  // A chord name without frets, as it stands before a search has found a voicing for it.
  typed.draft = engine::domain::Shape{std::string("C"), std::nullopt, std::nullopt};
  const AuthoringTarget target = AuthoringTarget::for_shape(typed, token);
  Document filled = typed;
  filled.draft.frets = kCMajor;
  // Secures the premise: these frets fit the typed chord. Gaining frets is accepted as a fill-in
  // only when they are valid for the shape.
  ASSERT_TRUE(filled.check_shape(filled.draft, filled.draft_intent));
  // The filled-in shape still takes an edit of the chord, but `matches_cells` is stricter: the
  // fret cells are no longer those the target was made from.
  EXPECT_TRUE(target.matches(filled, token));
  EXPECT_FALSE(target.matches_cells(filled, token));
  // A target with frets never matches a shape without.
  EXPECT_FALSE(AuthoringTarget::for_shape(filled, token).matches(typed, token));
  // Invalid frets are not a fill-in.
  Document wrong = typed;
  wrong.draft.frets = fret::Frets{StringFret::at(30), StringFret::mute(), StringFret::mute(),
                                  StringFret::mute(), StringFret::mute(), StringFret::mute()};
  EXPECT_FALSE(target.matches(wrong, token));
}

// The initialiser of `app` uses `services`, so the order of the two members matters, both for
// construction and for the application going first at the end.
struct Started {
  FakeServices services;
  std::unique_ptr<App> app = App::start_services(services);
};

TEST(Controller, KeepsTheShapeInView) {
  // With eight frets from 1, frets 9 and 10 are out of view, so the stage starts one below the
  // lowest fret: 7 - 1 = 6. Fret 12 just fits into 1 to 12 and nothing moves, while 13 in a view
  // of eight gives 12. At capo 5 fret 19 gives 8 and not 18: twelve frets from 8 end at 19, and 19
  // + 5 = 24. Open strings alone bring the stage back to 1.
  const struct {
    std::vector<std::uint8_t> frets; // 0 open
    std::uint8_t first, visible, capo, expected;
  } cases[] = {
      {{7, 8, 9, 10, 0, 0}, 1, 8, 0, 6}, {{0, 0, 0, 0, 0, 0}, 5, 12, 0, 1}, {{0, 0, 0, 0, 0, 0}, 1, 12, 0, 1},
      {{3, 4, 0, 0, 0, 0}, 1, 12, 0, 1}, {{19, 19, 0, 0, 0, 0}, 1, 12, 5, 8}, {{2, 3, 0, 0, 0, 0}, 1, 12, 0, 1},
      {{2, 2, 0, 0, 0, 0}, 5, 12, 0, 1},  {{12, 12, 0, 0, 0, 0}, 1, 12, 0, 1}, {{13, 13, 0, 0, 0, 0}, 1, 8, 0, 12},
      {{3, 3, 0, 0, 0, 0}, 250, 12, 0, 2}, // the 8-bit sum wraps: 250 + 12 is 6
  };
  for (const auto& c : cases) {
    Started s;
    Document d;
    d.capo = c.capo;
    // The capo has to be in the model before the call, since the shape alone does not carry it.
    s.app->model.update_silently(d);
    s.app->view.stage_first_fret = c.first;
    s.app->view.stage_fret_count = c.visible;
    fret::Frets frets{};
    // A 0 in the table becomes an open string, so no case contains a muted one.
    for (std::size_t i = 0; i < 6; ++i) frets[i] = c.frets[i] == 0 ? StringFret::open() : StringFret::at(c.frets[i]);
    s.app->keep_shape_in_view(frets);
    EXPECT_EQ(s.app->view.stage_first_fret, c.expected) << int(c.frets[0]) << " from " << int(c.first);
  }
}

TEST(Controller, StepDocumentsAndPlayback) {
  const Document d = with_steps(3);
  // Three steps have the indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(app::playback::step_document(d, 3).error(), "This playback step is no longer available.");
  Document chosen = d;
  // The second step gets a chord and a string action that the draft lacks, so the result shows
  // where its values came from.
  chosen.steps[1].shape.chord = "Am";
  chosen.steps[1].performance[2] = engine::domain::StringAction::Choke;
  // The chosen step becomes the draft, with its performance and with the cursor on it, so a single
  // step can be played the way the current chord is.
  const auto one = app::playback::step_document(chosen, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->cursor, 1u);
  EXPECT_EQ(one->draft.chord, "Am");
  EXPECT_EQ(one->draft_performance[2], engine::domain::StringAction::Choke);

  Started s;
  s.app->model.update_silently(d);
  s.app->play(app::PlaybackScope::SingleStep, 3, app::PlayStyle::Strum);
  EXPECT_EQ(s.app->notice, "This playback step is no longer available.");
  // An audition the session takes leaves no notice.
  for (auto scope : {app::PlaybackScope::WholeProgression, app::PlaybackScope::CurrentChord,
                     app::PlaybackScope::SingleStep}) {
    // Cleared in each round, so that a refusal from an earlier call is not taken for one from
    // this.
    s.app->notice.reset();
    s.app->play(scope, 0, app::PlayStyle::Strum);
    EXPECT_FALSE(s.app->notice) << *s.app->notice;
  }
  // Nothing was searched or selected, so these two scopes have no document to play and must say
  // what the user has to do first.
  s.app->play(app::PlaybackScope::SelectedHarmony, 0, app::PlayStyle::Strum);
  EXPECT_EQ(s.app->notice, "Choose a current harmony candidate before playing.");
  s.app->play(app::PlaybackScope::ProposedArrangement, 0, app::PlayStyle::Strum);
  EXPECT_EQ(s.app->notice, "Find a current arrangement comparison before playing.");
  // A proposal made for this document, with no current realization.
  s.app->arrangement = engine::search::PhraseArrangement{};
  // The proposal counts as current because `before` equals the document in the model.
  s.app->arrangement->before = d;
  s.app->arrangement->after = d;
  // With true the proposal itself is asked for, which exists; with false the side that would need
  // the missing realization.
  EXPECT_TRUE(s.app->comparison_document(true));
  EXPECT_FALSE(s.app->comparison_document(false));
}

TEST(Controller, AnEditsRefusalGoesOnceItsStateIsReplaced) {
  using namespace app::intent;
  // The refusal goes when the document changes or the entry text is corrected. Blanks around the
  // same text are no correction, so " Xq7 " keeps it, and so does selecting the draft when it is
  // selected already.
  const struct {
    const char* what;
    std::function<void(App&)> then;
    bool stays;
  } cases[] = {
      {"a valid chord", [](App& a) { a.apply_intent(EnterChord{"G"}); }, false},
      {"a capo change", [](App& a) { a.apply_intent(SetTuning{"E Standard", 3}); }, false},
      {"the chord text corrected", [](App& a) { a.view.chord_entry_text = "Xq"; a.drop_corrected_refusal(); }, false},
      {"the same text kept", [](App& a) { a.view.chord_entry_text = " Xq7 "; a.drop_corrected_refusal(); }, true},
      {"an edit that changes nothing", [](App& a) { a.apply_intent(SelectDraft{}); }, true},
  };
  for (const auto& c : cases) {
    Started s;
    // The entry holds the same text as the refused intent, because `drop_corrected_refusal` judges
    // by what the entry says.
    s.app->view.chord_entry_text = "Xq7";
    s.app->apply_intent(EnterChord{"Xq7"});
    ASSERT_EQ(s.app->notice, "invalid root: Xq7");
    c.then(*s.app);
    EXPECT_EQ(s.app->notice.has_value(), c.stays) << c.what;
  }
  // Another message that took the notice's place is not the refusal's to clear.
  Started s;
  s.app->apply_intent(EnterChord{"Xq7"});
  // Puts another message where the refusal stood; the valid chord that follows may clear only the
  // refusal's own text.
  s.app->notice = "could not write song.tavrino";
  s.app->apply_intent(EnterChord{"G"});
  EXPECT_EQ(s.app->notice, "could not write song.tavrino");
}

// The custom tuning editor's Apply with the pitches the strings already
// have: the editor closes, the project stays clean, nothing is searched
// again (which would reorder the voicing cards). A changed tuning applies.
TEST(Controller, ApplyingTheTuningAlreadyThereChangesNothing) {
  using Pitches = std::array<std::uint8_t, 6>;
  // MIDI note numbers from the lowest string up. The two tunings differ in the first alone: 40
  // against 38, a whole tone.
  const Pitches standard{40, 45, 50, 55, 59, 64}, drop_d{38, 45, 50, 55, 59, 64};
  const struct {
    const char* what;
    std::optional<Pitches> custom; // of the document
    Pitches applied;
    bool changes;
  } cases[] = {
      {"E Standard as it is", std::nullopt, standard, false},
      {"a custom tuning as it is", drop_d, drop_d, false},
      {"E Standard to Drop D", std::nullopt, drop_d, true},
  };
  for (const auto& c : cases) {
    Started s;
    Document d = with_steps(2);
    d.custom_tuning = c.custom;
    // Sets the document without marking it changed and without an undo step, so whatever the
    // checks below find comes from the Apply.
    s.app->model.update_silently(d);
    // Opens the editor and gives it a target for this document and token, which the intent below
    // has to carry.
    s.app->view.editors.tuning.load(s.app->model.document(), s.app->document_token);
    ASSERT_TRUE(s.app->view.editors.tuning.open);
    // Starting the services has already logged a search, so only the growth of this count says
    // something.
    const auto searches = [&] {
      // Kept in one variable because each call returns a new copy; begin and end must belong to
      // the same vector.
      const auto events = s.services.log.events();
      return std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("search "); });
    };
    const auto before = searches();
    s.app->apply_intent(app::intent::ApplyTuningEditor{*s.app->view.editors.tuning.target, c.applied});
    EXPECT_FALSE(s.app->notice) << c.what << ": " << *s.app->notice;
    EXPECT_FALSE(s.app->view.editors.tuning.open) << c.what;
    EXPECT_EQ(s.app->model.is_dirty(), c.changes) << c.what;
    EXPECT_EQ(!s.app->model.undo_stack().empty(), c.changes) << c.what;
    EXPECT_EQ(searches() > before, c.changes) << c.what;
    // Without a custom tuning the pitches come from the standard one, so this holds for the
    // unchanged cases as well as the changed one.
    EXPECT_EQ(s.app->model.document().open_pitches(), c.applied) << c.what;
  }
}

TEST(Controller, TheStatusLineShowsARefusalInTheWindowLanguage) {
  Started s;
  s.app->apply_intent(app::intent::EnterChord{"Xq7"});
  EXPECT_EQ(s.app->status_text(), "invalid root: Xq7");
  // The notice keeps its English text and is translated when shown, so a change of language takes
  // effect without a new edit.
  s.app->view.language = engine::AppLanguage::SimplifiedChinese;
  EXPECT_EQ(s.app->status_text(), "无效的根音：Xq7");
}

TEST(Controller, ResetAndPersistPreferences) {
  Started s;
  // Each field is moved away from its default first, so that the reset has something to undo.
  s.app->view.dark = false;
  s.app->view.looping = true;
  s.app->view.search_options.span = 6;
  s.app->view.output.sample_rate = 44100;
  s.app->view.sound.level_db = -6.0f;
  s.app->view.language = engine::AppLanguage::English;
  s.app->reset_preferences();
  EXPECT_EQ(s.app->current_preferences(), engine::AppPreferences{});
  const engine::AppPreferences p = s.app->current_preferences();
  // The comparison above would still pass if a default changed, as both sides would change with
  // it. These lines pin the values themselves.
  EXPECT_EQ(p.schema, 1u);
  EXPECT_EQ(p.language, engine::AppLanguage::System);
  EXPECT_TRUE(p.dark && p.auto_audition && !p.looping);
  EXPECT_EQ(p.search, (engine::SearchOptions{0, 24, 4, true, true}));
  EXPECT_FALSE(p.audition.output.device || p.audition.output.sample_rate);
  EXPECT_EQ(p.audition.output.buffer_frames, 512u);
  EXPECT_EQ(p.audition.sound, (engine::SoundSettings{0.72f, 0.30f, 4.5f, 0.65f, 0.18f, 110.0f, 1.0f, 0.0f}));
  // The search options changed: a new search was asked for.
  EXPECT_EQ(std::ranges::count(s.services.log.events(), std::string("search 2")), 2);

  // A stored sample rate of 0 means none fixed.
  engine::AppPreferences zero;
  zero.audition.output.sample_rate = 0;
  s.app->apply_preferences(zero);
  EXPECT_FALSE(s.app->view.output.sample_rate);
}

// Preferences through the real service on a temporary file.
struct WithPreferences {
  HarnessHost host;
  FakeServices services;
  // Runs before the constructor's body, after the host and the services it needs.
  std::unique_ptr<App> app = App::create(host, services, std::nullopt);
  // Does by hand what frames would do: waits until the service has read its file, then marks the
  // preferences as loaded. With `applied` equal to the current values, nothing counts as changed
  // until a test alters the view.
  WithPreferences() {
    while (!app->preferences.service->snapshot().ready) std::this_thread::yield();
    app->preferences.loaded = true;
    app->preferences.applied = app->current_preferences();
  }
  engine::AppPreferences stored() { return app->preferences.service->snapshot().current; }
};

// A session that refuses its settings, for the case where a changed preference cannot be put into
// effect.
class RefusingAudio final : public app::AudioSession {
public:
  std::optional<std::string> apply_settings(const engine::OutputSettings&, const engine::SoundSettings&) override {
    return std::string("No such output device");
  }
  std::optional<std::string> audition(const Document&, bool, app::PlayStyle, bool) override { return "x"; }
  bool reap_worker() override { return true; }
  std::optional<std::string> refresh_devices() override { return std::nullopt; }
  void set_waker(std::function<void()>) override {}
  app::AudioStatus status() const override { return {}; }
  app::AudioDeviceState devices() const override { return {}; }
  void stop_playback() override {}
  std::optional<std::string> preview(const Document&, const app::ExportOptions&) override { return "x"; }
};

TEST(Controller, PersistsChangedPreferencesOnly) {
  {
    WithPreferences w;
    // The revision shows whether anything was written at all; comparing the contents would miss a
    // needless write of equal values.
    const auto revision = w.app->preferences.service->snapshot().revision;
    w.app->persist_preferences();
    EXPECT_EQ(w.app->preferences.service->snapshot().revision, revision);
    w.app->view.looping = true;
    w.app->persist_preferences();
    EXPECT_TRUE(w.stored().looping);
    EXPECT_TRUE(w.app->preferences.applied.looping);
  }
  {
    WithPreferences w;
    // With writes held the change still counts as applied, but the service keeps its old value.
    w.app->preferences.writes_held = true;
    w.app->view.looping = true;
    w.app->persist_preferences();
    EXPECT_FALSE(w.stored().looping);
    EXPECT_TRUE(w.app->preferences.applied.looping);
  }
  {
    WithPreferences w;
    // Swapped in after the start, so the start itself ran with a session that accepts everything.
    w.app->audio = std::make_unique<RefusingAudio>();
    w.app->view.looping = true;
    w.app->persist_preferences();
    EXPECT_EQ(w.app->preferences.message, "No such output device");
    EXPECT_FALSE(w.stored().looping);
    // A refused change is neither stored nor counted as applied, so it still shows as a difference
    // the next time preferences are persisted.
    EXPECT_FALSE(w.app->preferences.applied.looping);
  }
}

TEST(Controller, StringActionsNeedAnUnchangedTarget) {
  HarnessHost host;
  Started s;
  // Started has no host, so the context is supplied by hand.
  s.app->ui_context = host.context();
  Document d = with_steps(2);
  d.select_step(0);
  s.app->model.update_silently(d);
  const AuthoringTarget target = AuthoringTarget::for_progression(d, s.app->document_token);
  // A tie on a step without a previous source is the model's finding.
  s.app->apply_string_action(target, 1, engine::domain::StringAction::Tie, std::nullopt);
  ASSERT_TRUE(s.app->notice);
  // The index counts from the lowest string and the message from the highest, so index 1 of six is
  // string 6 - 1 = 5.
  EXPECT_NE(s.app->notice->find("string 5"), std::string::npos) << *s.app->notice;
  // A refused action must leave no part of itself behind in the document.
  EXPECT_EQ(s.app->model.document(), d);

  s.app->notice.reset();
  // The last argument sets the wrap tie, kept apart from the step's own action, which is left
  // empty here.
  s.app->apply_string_action(target, 1, std::nullopt, engine::domain::StringAction::Tie);
  EXPECT_FALSE(s.app->notice) << *s.app->notice;
  EXPECT_TRUE(s.app->model.document().wrap_ties[1]);
  // The same target is stale now.
  s.app->apply_string_action(target, 1, std::nullopt, engine::domain::StringAction::Repluck);
  // The tie changed the progression that the target watches, so its second use is refused and the
  // tie stays.
  EXPECT_EQ(s.app->notice, "The string performance target changed; reopen its menu before applying.");
  EXPECT_TRUE(s.app->model.document().wrap_ties[1]);
}

TEST(Decisions, CloseAsksFirstWhenThereAreUnsavedChanges) {
  {
    Started s;
    // Nothing has changed, so closing begins without a question.
    s.app->request_close();
    EXPECT_TRUE(s.app->closing);
  }
  {
    Started s;
    // Unlike `update_silently`, a commit leaves the document with unsaved changes, which is what
    // makes the question necessary.
    s.app->model.commit(with_steps(1));
    s.app->request_close();
    EXPECT_FALSE(s.app->closing);
    EXPECT_TRUE(std::holds_alternative<app::decision::Close>(s.app->pending_decision));
    // Carries out the pending decision, as when the user chooses to go on; the decision is gone
    // afterwards.
    s.app->resolve_pending_decision();
    EXPECT_TRUE(s.app->closing);
    EXPECT_FALSE(s.app->decision_pending());
  }
  {
    Started s;
    // Only the presence of a number matters; no job stands behind it. The close is remembered, but
    // neither begun nor asked about while a file operation runs.
    s.app->pending_file_request = 7;
    s.app->request_close();
    EXPECT_TRUE(s.app->close_waiting_for_file);
    EXPECT_FALSE(s.app->closing);
    EXPECT_FALSE(s.app->decision_pending());
  }
}

TEST(Decisions, OpenedAndRestoredDocuments) {
  Started s;
  // Holding the pointer keeps the old token alive, so a new one cannot get the same address and
  // pass for it.
  const auto old_token = s.app->document_token;
  Document invalid = with_steps(1);
  // The document is refused for its tempo. Such an open must change nothing: document, path and
  // token all stay as they were.
  invalid.bpm = 9999;
  s.app->project_path = "/songs/kept.tavrino";
  s.app->adopt_opened_document("/songs/bad.tavrino", invalid);
  ASSERT_TRUE(s.app->notice);
  EXPECT_EQ(s.app->model.document(), Document{});
  EXPECT_EQ(s.app->project_path, std::filesystem::path("/songs/kept.tavrino"));
  EXPECT_EQ(s.app->document_token, old_token);

  s.app->adopt_opened_document("/songs/good.tavrino", with_steps(1));
  EXPECT_EQ(s.app->project_path, std::filesystem::path("/songs/good.tavrino"));
  EXPECT_FALSE(s.app->model.is_dirty());
  const auto opened_token = s.app->document_token;
  EXPECT_NE(opened_token, old_token);

  // A restore: fresh identity, untitled (the snapshot's source path is never a
  // save target), changed, and searched.
  s.app->pending_decision = app::decision::RestoreRecovered{with_steps(2), "s-1"};
  // Counted right before the restore, because the start and the opened project may have asked for
  // searches of their own.
  const auto searches = std::ranges::count(s.services.log.events(), std::string("search 2"));
  s.app->resolve_pending_decision();
  EXPECT_NE(s.app->document_token, opened_token);
  EXPECT_FALSE(s.app->project_path);
  EXPECT_TRUE(s.app->model.is_dirty());
  EXPECT_EQ(s.app->model.document().steps.size(), 2u);
  EXPECT_EQ(std::ranges::count(s.services.log.events(), std::string("search 2")), searches + 1);

  // NewDocument replaces the document, and every old target fails.
  const AuthoringTarget old = AuthoringTarget::for_shape(Document{}, s.app->document_token);
  s.app->pending_decision = app::decision::NewDocument{};
  s.app->resolve_pending_decision();
  EXPECT_EQ(s.app->model.document(), Document{});
  // The target was made for an empty document and the new one is empty too, so only the changed
  // token can make it fail.
  EXPECT_FALSE(old.matches(s.app->model.document(), s.app->document_token));
}

// Close-sequence fakes: a search worker that finishes when told to, logging
// the shutdown steps.
class StubbornSearch final : public app::SearchPort {
public:
  // `finishes` is a reference, so a test can let the worker end after the application has taken
  // ownership of it.
  StubbornSearch(app::test::EventLog& log, bool& finishes) : log_(log), finishes_(finishes) {}
  void submit(const Document&, const engine::SearchOptions&, engine::search::SearchJob) override {}
  std::optional<engine::search::SearchOutcome> poll() override { return std::nullopt; }
  void cancel() override {}
  void set_repaint(std::function<void()>) override {}
  void shutdown() override { log_.add("search shutdown"); }
  // Tells whether the worker has ended and does not wait for it; the close sequence asks again on
  // each run.
  bool close() override {
    log_.add("search close");
    return finishes_;
  }

private:
  app::test::EventLog& log_;
  bool& finishes_;
};

// The counterpart that ends at the first request, so that in these tests only the search can hold
// up the sequence.
class LoggingRecommendations final : public app::RecommendationPort {
public:
  explicit LoggingRecommendations(app::test::EventLog& log) : log_(log) {}
  void submit(const Document&, const engine::RecommendationQuery&, const engine::SearchOptions&) override {}
  std::optional<engine::RecommendationOutcome> poll() override { return std::nullopt; }
  void cancel() override {}
  void set_repaint(std::function<void()>) override {}
  void shutdown() override { log_.add("recommendations shutdown"); }
  bool close() override {
    log_.add("recommendations close");
    return true;
  }

private:
  app::test::EventLog& log_;
};

// `finishes` lives here and not in the search, so it can be switched from the test and outlives
// the worker that reads it.
struct CloseServices : FakeServices {
  bool finishes = false;
  std::unique_ptr<app::SearchPort> start_search() override {
    return std::make_unique<StubbornSearch>(log, finishes);
  }
  std::unique_ptr<app::RecommendationPort> start_recommendations() override {
    return std::make_unique<LoggingRecommendations>(log);
  }
};

// Runs the sequence as frames would until the window closes; the file
// worker's thread ends on its own time.
bool closes_eventually(App& app, HarnessHost& host) {
  // Gives up after five seconds and returns false, so a sequence that gets stuck fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (app.run_close_sequence(host)) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(CloseSequence, WaitsForEveryWorkerWithoutBlocking) {
  HarnessHost host;
  CloseServices services;
  auto state = App::start_services(services);
  // Starts closing without the question about unsaved changes.
  state->close_now();
  // The search does not finish, so each run must report that it is not done and return; a run that
  // waited for the worker would hang here.
  for (int run = 0; run < 100; ++run) ASSERT_FALSE(state->run_close_sequence(host));
  // Each unfinished run takes back the host's close so that the window stays open: 100 runs, 100
  // cancels.
  EXPECT_EQ(host.cancelled_closes, 100);
  EXPECT_EQ(host.closes, 0);
  std::vector<std::string> steps;
  for (const auto& e : services.log.events())
    if (e.find("shutdown") != std::string::npos || e.find("close") != std::string::npos) steps.push_back(e);
  ASSERT_GE(steps.size(), 4u);
  // Both workers are told to stop before either is asked whether it has ended, so they wind down
  // side by side. Only the first four entries are compared, because later runs ask again.
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"search shutdown", "recommendations shutdown", "search close",
                                      "recommendations close"}));
  services.finishes = true;
  EXPECT_TRUE(closes_eventually(*state, host));
  // However many runs it took, the window is closed once.
  EXPECT_EQ(host.closes, 1);
  // The file worker must have ended as well by the time the window closes.
  EXPECT_TRUE(state->file_worker->try_finish());
}

TEST(CloseSequence, WaitsForTheFileOperation) {
  HarnessHost host;
  CloseServices services;
  // With the other workers ready to end, the file operation is the only thing that can hold the
  // window.
  services.finishes = true;
  auto state = App::start_services(services);
  state->close_now();
  state->pending_file_request = 3;
  EXPECT_FALSE(state->run_close_sequence(host));
  // The worker must still be there, as the running operation needs it to finish.
  EXPECT_TRUE(state->file_worker);
  state->pending_file_request.reset();
  EXPECT_TRUE(closes_eventually(*state, host));
}

TEST(CloseSequence, ARecoveryShutdownErrorHoldsTheWindowUntilAcknowledged) {
  HarnessHost host;
  CloseServices services;
  services.finishes = true;
  auto state = App::start_services(services);
  // A recovery folder of the test's own, apart from the one the services give out.
  const auto root = services.dir.path / "recovery";
  // Replaces whatever recovery the start set up, so that the writer made below is the one the
  // sequence sees.
  state->recovery.emplace();
  state->recovery->start_with(
      root, engine::recovery::start_writer_with(root, engine::recovery::application_timing(), {}, nullptr, false), {});
  state->model.commit(with_steps(1));
  // Publishes the committed document as a revision to be written. Without it there would be
  // nothing unsaved, and so no error to hold the window.
  state->note_recovery();
  state->close_now();
  // The writer has not finished yet.
  EXPECT_FALSE(state->run_close_sequence(host));
  // The first run has asked the writer to stop and left the window open.
  EXPECT_TRUE(state->recovery->stop_requested());
  {
    auto& shared = *state->recovery->service()->shared();
    // The status is shared with the writer and guarded by this mutex. The block releases it before
    // the sequence looks at the status again.
    std::lock_guard lock(shared.status_mutex);
    shared.status.stopped = true;
  }
  // The published revision was never written: the outcome is an error, every run.
  for (int run = 0; run < 3; ++run) EXPECT_FALSE(state->run_close_sequence(host));
  EXPECT_EQ(state->recovery->shutdown_outcome().kind, engine::recovery::ShutdownOutcome::Kind::Error);
  // Stands for the user's consent to close without the snapshot; only then may the sequence go on
  // to its end.
  state->recovery->acknowledge_shutdown_error();
  EXPECT_TRUE(closes_eventually(*state, host));
}

} // namespace
