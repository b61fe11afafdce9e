/*
 * Exercises the three authoring editors (voicing intent, tuning and hand) from loading to the
 * intents they emit. Loading copies part of the document into a working copy and remembers a
 * target with a snapshot; staleness is judged against that target, and finish or the drawn footer
 * turns a click into an intent, a reload or a close. Most tests call the rules directly on small
 * documents, while the last ones draw real frames in a Harness and click by position. The document
 * passed in is not edited by the editors: changes leave as entries in the intents vector.
 */
#include "app/views/authoring/editors.hpp"
#include "app/views/authoring/transform_text.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "harness.hpp"
#include "fret/authored/validation/checks.hpp"
#include "kit/layer.hpp"

namespace {

using app::authoring::AuthoringEditors;
using app::authoring::FooterFlags;
using engine::domain::Document;
using engine::domain::Step;
using fret::AuthoredBarre;
using fret::AuthoredFingering;
using fret::Finger;
using fret::StringFret;

// Short names let a row of frets read like a chord diagram. Rows run from string 6, the lowest, to
// string 1, so index i is string 6 - i.
constexpr StringFret O = StringFret::open();
constexpr StringFret X = StringFret::mute();
constexpr StringFret F(std::uint8_t f) { return StringFret::at(f); }

// Makes a new token object at every call, which stands for another document session. A test that
// needs the session to stay the same must keep one token and pass it on.
app::TokenRef token() { return std::make_shared<const app::DocumentToken>(); }

// E major at the nut: its top string sounds E4.
Document e_major() {
  // Only the draft is filled and no step exists, so the editors work on the sketch.
  Document d;
  d.draft.chord = "E";
  d.draft.frets = fret::Frets{O, F(2), F(2), F(1), O, O};
  return d;
}

// Two steps, the first selected.
Document two_steps() {
  Document d;
  Step a;
  a.shape.chord = "C";
  a.shape.frets = fret::Frets{X, F(3), F(2), O, F(1), O};
  Step b;
  b.shape.chord = "G";
  b.shape.frets = fret::Frets{F(3), F(2), O, O, O, F(3)};
  d.steps = {a, b};
  // The selection is an index into steps, so it is set once both steps are in place.
  d.select_step(0);
  return d;
}

TEST(AuthoringLoads, IntentBassFromSlashChord) {
  // A bass stored in the intent wins over the one in the chord name: "C/G" alone gives G, but with
  // E stored it stays E. A chord without a slash or one that cannot be read gives none.
  const struct {
    const char* chord;
    std::optional<harmony::PitchClass> stored_bass;
    std::optional<harmony::PitchClass> expected;
  } cases[] = {
      {"C/G", std::nullopt, harmony::PitchClass::G},
      {"C", std::nullopt, std::nullopt},
      {"C/G", harmony::PitchClass::E, harmony::PitchClass::E},
      {"not a chord", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Document d;
    d.draft.chord = c.chord;
    d.draft_intent.bass = c.stored_bass;
    app::authoring::IntentEditor editor;
    // Set beforehand so that the check below shows load clearing the mark, not just leaving it
    // unset.
    editor.force_stale = true;
    editor.load(d, token());
    EXPECT_EQ(editor.intent.bass, c.expected) << c.chord;
    EXPECT_TRUE(editor.open);
    EXPECT_FALSE(editor.force_stale);
    ASSERT_TRUE(editor.target);
    // The bass taken from the chord name goes into the working copy only. The snapshot keeps what
    // the document stored, so the prefilled value does not count as a change of the document.
    EXPECT_EQ(editor.target->snapshot->draft_intent.bass, c.stored_bass) << "the document itself is untouched";
  }
}

TEST(AuthoringLoads, TuningAndHandCopyTheDocument) {
  Document d = e_major();
  // The outer strings are two semitones below standard (38 for 40, 62 for 64), so a load that fell
  // back to the standard tuning would be noticed.
  d.custom_tuning = fret::OpenPitches{38, 45, 50, 55, 59, 62};
  d.draft.authored_fingering = AuthoredFingering{{Finger::Unknown, Finger::Middle, Finger::Ring, Finger::Index,
                                                  Finger::Unknown, Finger::Unknown}, {}};
  AuthoringEditors editors;
  const auto session = token();
  editors.tuning.load(d, session);
  editors.hand.load(d, session);
  EXPECT_EQ(editors.tuning.pitches, (std::array<std::uint8_t, 6>{38, 45, 50, 55, 59, 62}));
  // The tuning editor aims at the whole progression and the hand editor at one shape, which is why
  // they go stale on different changes.
  EXPECT_EQ(editors.tuning.target->kind, app::TargetKind::Progression);
  EXPECT_EQ(editors.hand.hand, d.draft.authored_fingering);
  EXPECT_EQ(editors.hand.target->kind, app::TargetKind::Shape);
}

TEST(AuthoringFrame, Geometry) {
  // The rows agree with the screen height less 190, held between 120 and 490: 500 gives 310, while
  // 300 would give 110 and is raised to 120.
  const struct {
    float screen, scroll;
  } heights[] = {{500, 310}, {300, 120}, {800, 490}, {0, 120}};
  for (const auto& c : heights) EXPECT_EQ(app::authoring::scroll_max_height(c.screen), c.scroll) << c.screen;
  // The rows agree with the screen width less 32, held between 300 and 560. 592 is just wide
  // enough for the full 560, 500 gives 468, and 200 would give 168 and is raised to 300.
  const struct {
    float screen, width;
  } widths[] = {{1400, 560}, {592, 560}, {500, 468}, {200, 300}};
  for (const auto& c : widths) EXPECT_EQ(app::authoring::hand_window_width(c.screen), c.width) << c.screen;
}

TEST(AuthoringFrame, HeaderNamesStepOrSketch) {
  kit::test::Harness h;
  Document d = two_steps();
  // The selected index 1 is shown as step 2; a document without a selected step is called a
  // sketch.
  d.select_step(1);
  EXPECT_EQ(app::authoring::header_text(h.ctx(), d), "Editing step 2: G");
  Document sketch = e_major();
  EXPECT_EQ(app::authoring::header_text(h.ctx(), sketch), "Editing sketch: E");
}

TEST(AuthoringFrame, AnotherStepMakesTheEditorStaleAndReloadTakesIt) {
  kit::test::Harness h;
  const auto session = token();
  const Document before = two_steps();
  app::authoring::IntentEditor editor;
  editor.load(before, session);
  // With the same document and session the editor is current, and there is nothing to reload.
  EXPECT_FALSE(app::authoring::is_stale(editor.force_stale, editor.target, before, session));
  EXPECT_FALSE(app::authoring::reload_offered(false, *editor.target->snapshot, before));

  Document after = before;
  // The steps themselves stay equal; moving the selection alone is enough to make the editor
  // stale, since it was loaded for step 1.
  after.select_step(1);
  const bool stale = app::authoring::is_stale(editor.force_stale, editor.target, after, session);
  EXPECT_TRUE(stale);
  EXPECT_TRUE(app::authoring::reload_offered(stale, *editor.target->snapshot, after));
  // Another document session counts as moved on too.
  EXPECT_TRUE(app::authoring::is_stale(false, editor.target, before, token()));

  std::vector<app::Intent> intents;
  // The flags are apply, reload and cancel in that order, so this is a reload alone. The bool
  // before them is whether the window is still open.
  app::authoring::finish(editor, true, FooterFlags{false, true, false}, after, session, intents);
  EXPECT_TRUE(intents.empty());
  // The snapshot now belongs to the newly selected step, so the reload took the document passed to
  // finish and not the one from the first load.
  EXPECT_EQ(app::authoring::header_text(h.ctx(), *editor.target->snapshot), "Editing step 2: G");
  EXPECT_FALSE(app::authoring::is_stale(editor.force_stale, editor.target, after, session));
}

TEST(AuthoringFrame, ApplyAndReloadInOneFrameCarryTheOldCopy) {
  const auto session = token();
  Document d = e_major();
  app::authoring::IntentEditor editor;
  editor.load(d, session);
  editor.intent.min_strings = 5;
  // Copied out because the reload inside finish replaces the editor's target.
  const app::AuthoringTarget old_target = *editor.target;
  Document now = d;
  // Makes the current document differ from the loaded one, so the old and the reloaded copy can be
  // told apart below.
  now.draft_intent.keep_shape = true;

  std::vector<app::Intent> intents;
  // Apply must be handled before reload. In the other order the intent would carry the reloaded
  // values, with min_strings 3, and the user's 5 would be lost.
  app::authoring::finish(editor, true, FooterFlags{true, true, false}, now, session, intents);
  ASSERT_EQ(intents.size(), 1u);
  const auto* applied = std::get_if<app::intent::ApplyVoicingIntentEditor>(&intents[0]);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->intent.min_strings, 5);
  EXPECT_TRUE(applied->target.same_target(old_target));
  EXPECT_TRUE(editor.intent.keep_shape) << "reloaded from the current document";
  EXPECT_EQ(editor.intent.min_strings, 3);
  // The emitted intent kept the old target while the editor moved to a new one, so the receiver
  // can still tell which document state the edit was made for.
  EXPECT_FALSE(editor.target->same_target(old_target));
  EXPECT_TRUE(editor.open);

  // Cancel and the close button each close; the working copy survives.
  app::authoring::finish(editor, true, FooterFlags{false, false, true}, now, session, intents);
  EXPECT_FALSE(editor.open);
  // Opened again by hand so that the second way of closing is tested by itself.
  editor.open = true;
  // No footer button is pressed here; the false argument is the window's own close button.
  app::authoring::finish(editor, false, FooterFlags{}, now, session, intents);
  EXPECT_FALSE(editor.open);
  EXPECT_TRUE(editor.intent.keep_shape);
}

TEST(AuthoringFrame, FilledFretlessDraftStaysCurrentButOffersReload) {
  const auto session = token();
  Document fretless;
  fretless.draft.chord = "E";
  app::authoring::IntentEditor editor;
  editor.load(fretless, session);
  Document filled = fretless;
  // The chord is the same and only the missing frets arrive, which does not invalidate an intent
  // being edited.
  filled.draft.frets = fret::Frets{O, F(2), F(2), F(1), O, O};
  const bool stale = app::authoring::is_stale(editor.force_stale, editor.target, filled, session);
  EXPECT_FALSE(stale);
  // Reload is offered on any such difference, even when the editor is not stale, so the two
  // answers have to be asked separately.
  EXPECT_TRUE(app::authoring::reload_offered(stale, *editor.target->snapshot, filled));
}

TEST(AuthoringStaleness, ContentChanged) {
  const Document base = two_steps();
  Document other_step = base;
  // Changes only the second step, so the result depends on which position is asked about.
  other_step.steps[1].intent.min_strings = 4;
  Document fewer = base;
  fewer.steps.pop_back();
  Document sketch = e_major();
  Document sketch_changed = sketch;
  sketch_changed.draft_intent.keep_shape = true;
  // A position compares that step in both documents and an empty one compares the draft. In the
  // row with the removed step, position 1 no longer exists in the later document, which counts as
  // changed.
  const struct {
    const Document* before;
    const Document* after;
    std::optional<std::size_t> position;
    bool expected;
  } cases[] = {
      {&base, &other_step, 0, false}, {&base, &other_step, 1, true},          {&base, &fewer, 1, true},
      {&base, &base, 0, false},       {&sketch, &sketch_changed, {}, true},   {&sketch, &sketch, {}, false},
      {&base, &other_step, {}, false}, // a step is selected: the draft position is not compared
  };
  // The rows have no text of their own, so a failure is reported by its index.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(app::authoring::content_changed(*cases[i].before, *cases[i].after, cases[i].position), cases[i].expected)
        << "case " << i;
}

// Loading also opens an editor, and note_document_change passes over closed ones, so all three
// must be loaded before a change can mark them.
AuthoringEditors all_open(const Document& d, const app::TokenRef& session) {
  AuthoringEditors editors;
  editors.intent.load(d, session);
  editors.tuning.load(d, session);
  editors.hand.load(d, session);
  return editors;
}

TEST(AuthoringStaleness, NoteDocumentChange) {
  const auto session = token();
  const Document steps = two_steps();
  const Document sketch = e_major();

  Document undone = sketch; // an undo that changed the current shape
  undone.draft.frets = fret::Frets{O, F(2), F(2), F(2), O, O};
  // Changes the second step while the first is selected. The intent and hand editors look at the
  // current shape and stay current; the tuning spans the progression and goes stale.
  Document unrelated = steps;
  unrelated.steps[1].shape.frets = fret::Frets{F(3), F(2), O, O, F(3), F(3)};
  Document added = steps;
  added.steps.push_back(steps.steps[0]);
  // Moving the capo changes where the hand lies on the neck but neither the tuning nor the intent,
  // so only the hand editor is marked.
  Document capo = sketch;
  capo.capo = 2;

  const struct {
    const Document* before;
    const Document* after;
    // When the document was replaced, all open editors are marked even if the old and new contents
    // are equal, as in the second row.
    bool replaced;
    bool intent, tuning, hand;
  } cases[] = {
      {&sketch, &undone, false, true, true, true},
      {&sketch, &sketch, true, true, true, true},
      {&sketch, &sketch, false, false, false, false},
      {&steps, &unrelated, false, false, true, false},
      {&steps, &added, false, true, true, true},
      {&sketch, &capo, false, false, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Built anew for each row, because a mark once set stays until the next load and would carry
    // over.
    AuthoringEditors editors = all_open(*cases[i].before, session);
    editors.note_document_change(*cases[i].before, *cases[i].after, cases[i].replaced);
    EXPECT_EQ(editors.intent.force_stale, cases[i].intent) << "case " << i;
    EXPECT_EQ(editors.tuning.force_stale, cases[i].tuning) << "case " << i;
    EXPECT_EQ(editors.hand.force_stale, cases[i].hand) << "case " << i;
  }

  // Closed editors are left alone, and a later quiet change never clears the mark.
  AuthoringEditors editors = all_open(sketch, session);
  editors.hand.open = false;
  editors.note_document_change(sketch, undone, false);
  EXPECT_FALSE(editors.hand.force_stale);
  // Before and after are the same here, so this call finds no change; the mark from the call
  // before has to survive it.
  editors.note_document_change(undone, undone, false);
  EXPECT_TRUE(editors.intent.force_stale);
  // A reload clears it.
  editors.intent.load(undone, session);
  EXPECT_FALSE(editors.intent.force_stale);
}

TEST(HandEditor, CheckMessages) {
  kit::test::Harness h;
  // The last two entries are strings 2 and 1, the ones the short barre below covers.
  const fret::Frets open_top{F(3), F(3), F(3), F(3), O, O};
  const fret::Frets barre_chord{F(3), F(5), F(5), F(4), F(3), F(3)};
  // A barre is written as fret, from string, to string and finger: this one lies at fret 1 from
  // string 2 to string 1.
  const AuthoredBarre first{1, 2, 1, Finger::Index};
  const AuthoredBarre across{3, 6, 1, Finger::Index};
  // Barres are numbered from 1 in the messages, and a repeated barre is reported at its second
  // place. When several strings offend, the lowest string number is named: strings 6, 2 and 1
  // sound at fret 3 under the barre at 4, and string 1 is reported. Muted strings under a barre
  // are accepted, as the last row shows.
  const struct {
    fret::Frets frets;
    std::vector<AuthoredBarre> barres;
    std::uint8_t limit;
    std::optional<std::string> message;
  } cases[] = {
      {open_top, {first}, 24, "Barre 1 crosses open string 1. Shorten or remove the barre."},
      {barre_chord, {across, across}, 24, "Barre 2 duplicates the same contact."},
      {barre_chord, {AuthoredBarre{3, 3, 3, Finger::Index}}, 24,
       "Barre 1 must span at least two strings, from a higher string number to a lower one."},
      {barre_chord, {AuthoredBarre{20, 6, 1, Finger::Index}}, 19, "Barre 1: choose a fret from 1 through 19."},
      {barre_chord, {AuthoredBarre{4, 6, 1, Finger::Index}}, 24,
       "Barre 1 lies above the sounding stop on string 1."},
      {barre_chord, {across}, 24, std::nullopt},
      {fret::Frets{X, F(3), F(3), F(3), F(3), X}, {AuthoredBarre{3, 6, 1, Finger::Index}}, 24, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    AuthoredFingering hand;
    hand.barres = cases[i].barres;
    EXPECT_EQ(app::authoring::hand_problem(h.ctx(), hand, cases[i].frets, cases[i].limit), cases[i].message)
        << "case " << i;
  }
  AuthoredFingering finger_on_open;
  // Index 5 is string 1, which is open in these frets, and an open string may not carry a finger.
  finger_on_open.fingers[5] = Finger::Index;
  EXPECT_EQ(app::authoring::hand_problem(h.ctx(), finger_on_open, open_top, 24),
            "String 1 is open: release its finger annotation.");
}

TEST(HandEditor, AddBarreApplyAndNeckLimit) {
  Document d;
  d.draft.frets = fret::Frets{F(3), F(3), F(3), F(3), O, O};
  AuthoredFingering hand;
  app::authoring::add_barre(hand);
  ASSERT_EQ(hand.barres.size(), 1u);
  // A new barre starts at fret 1 over strings 2 and 1 with the index finger. It may not fit the
  // shape yet; here both strings are open, so apply stays disabled until the user moves it.
  EXPECT_EQ(hand.barres[0], (AuthoredBarre{1, 2, 1, Finger::Index}));
  EXPECT_FALSE(app::authoring::hand_apply_enabled(d, hand, false)) << "the barre crosses open strings";
  EXPECT_TRUE(app::authoring::hand_apply_enabled(d, std::nullopt, false)) << "automatic suggestions remove the hand";
  // An empty hand is normally a valid choice, but the last flag refuses even that.
  EXPECT_FALSE(app::authoring::hand_apply_enabled(d, std::nullopt, true));
  Document fretless;
  // Without frets there is no shape that a hand could belong to.
  EXPECT_FALSE(app::authoring::hand_apply_enabled(fretless, std::nullopt, false));

  // Fills the list to its limit; adding one more must leave it at that size.
  hand.barres.assign(fret::kMaxAuthoredBarres, AuthoredBarre{1, 2, 1, Finger::Index});
  app::authoring::add_barre(hand);
  EXPECT_EQ(hand.barres.size(), fret::kMaxAuthoredBarres);

  d.capo = 5;
  // The limit is what remains of 24 frets above the capo: 24 - 5 = 19. A capo of 30 gives 0 and
  // not a negative number.
  EXPECT_EQ(app::authoring::neck_limit(d), 19);
  d.capo = 30;
  EXPECT_EQ(app::authoring::neck_limit(d), 0);
}

// Vertices drawn outside their command's clip rectangle: text cut off by a
// column or window edge.
int clipped_vertices(const ImDrawList& list) {
  int clipped = 0;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    // Walks the indices of the command, so a vertex shared by triangles is counted once for each
    // use. The caller asks only whether the total is zero.
    for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
      // An index counts from the vertex offset of its command, so the offset has to be added or a
      // later command could read another command's vertices.
      const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
      // Soft shadows and faint strokes may spill over; text is opaque.
      const bool opaque = (v.col >> IM_COL32_A_SHIFT & 0xFFu) >= 0xC0u;
      // In a clip rectangle z is the right edge and w the bottom. One pixel of tolerance absorbs
      // rounding at the border.
      if (opaque && (v.pos.x > cmd.ClipRect.z + 1.0f || v.pos.y > cmd.ClipRect.w + 1.0f)) ++clipped;
    }
  }
  return clipped;
}

TEST(HandEditor, TheStringGridShowsEveryTextWhole) {
  for (const float width : {1400.0f, 900.0f}) {
    kit::test::Harness h({width, 900.0f});
    const auto session = token();
    const Document d = e_major();
    AuthoringEditors editors;
    // Only the flag is set; the first frame then loads the editor and later ones draw it.
    editors.hand.open = true;
    std::vector<app::Intent> intents;
    // One frame goes to loading, and the others give the window time to settle its size before the
    // vertices are checked.
    for (int frame = 0; frame < 4; ++frame) {
      h.frame([&] {
        app::authoring::show(h.ctx(), editors, d, session, intents, {});
        // Puts in an empty hand if there is none, so the grid for an authored hand is drawn and
        // not just the automatic choice.
        if (!editors.hand.hand) editors.hand.hand = AuthoredFingering{};
      });
    }
    // Without this check the loop below could pass with the editor missing.
    ASSERT_NE(ImGui::FindWindowByName("###authored-hand-editor"), nullptr);
    // The context also lists windows that were not drawn in the latest frame; their draw lists say
    // nothing about it and are passed over.
    for (const ImGuiWindow* window : h.ctx()->Windows)
      if (window->Active) {
        EXPECT_EQ(clipped_vertices(*window->DrawList), 0) << window->Name << " at " << width;
      }
  }
}

TEST(HandEditor, SuggestedHand) {
  // Every string a different fret across six frets: more than four fingers.
  EXPECT_FALSE(app::authoring::suggested_hand(fret::Frets{F(1), F(2), F(3), F(4), F(5), F(6)}));
  const auto e = app::authoring::suggested_hand(fret::Frets{O, F(2), F(2), F(1), O, O});
  ASSERT_TRUE(e);
  // The result has an entry for each string, so an open one is marked unknown and not left out.
  EXPECT_EQ(e->fingers[0], Finger::Unknown) << "open strings stay unknown";
  EXPECT_EQ(e->fingers[3], Finger::Index);
  // Which finger takes fret 2 is left to the suggestion; it only has to be a real one and not the
  // thumb.
  EXPECT_NE(e->fingers[1], Finger::Unknown);
  EXPECT_NE(e->fingers[1], Finger::Thumb);
  // A suggestion has to pass the same fingering check as a hand entered by the user.
  EXPECT_TRUE(fret::checks::check_fingering(*e, fret::Frets{O, F(2), F(2), F(1), O, O}, 24).has_value());
  const auto f = app::authoring::suggested_hand(fret::Frets{F(1), F(3), F(3), F(2), F(1), F(1)});
  ASSERT_TRUE(f);
  // Fret 1 is needed on strings 6, 2 and 1, with higher frets between them, so one index finger
  // barre has to cover all three.
  ASSERT_EQ(f->barres.size(), 1u);
  EXPECT_EQ(f->barres[0].fret, 1);
  EXPECT_EQ(f->barres[0].finger, Finger::Index);
}

TEST(IntentEditor, ExactOctaveRule) {
  const Document shape = e_major();
  Document fretless;
  engine::domain::VoicingIntent intent;
  app::authoring::set_exact_octave(intent, true, shape);
  // The exact octave starts from the highest sounding string, here the open string 1 at 64, and
  // sets the pitch class to match it.
  EXPECT_EQ(intent.top_midi, 64);
  EXPECT_EQ(intent.top, harmony::PitchClass::E);
  intent.top = harmony::PitchClass::G;
  // The octave of a pitch is its number divided by 12, less 1: 64 / 12 - 1 = 4. After the change
  // to G the same octave gives (4 + 1) * 12 + 7 = 67.
  app::authoring::settle_exact_octave(intent, *intent.top_midi / 12 - 1);
  EXPECT_EQ(intent.top_midi, 67);
  intent.top = harmony::PitchClass::B;
  // B in octave 8 is (8 + 1) * 12 + 11 = 119.
  app::authoring::settle_exact_octave(intent, 8);
  EXPECT_EQ(intent.top_midi, 119);
  app::authoring::set_exact_octave(intent, false, shape);
  EXPECT_FALSE(intent.top_midi);

  engine::domain::VoicingIntent any;
  app::authoring::set_exact_octave(any, true, fretless);
  // With no frets there is no top note to start from, so 64 is used; a shape with all strings
  // muted falls back in the same way.
  EXPECT_EQ(any.top_midi, 64);
  EXPECT_EQ(any.top, harmony::PitchClass::E);
  Document silent;
  silent.draft.frets = fret::Frets{X, X, X, X, X, X};
  EXPECT_EQ(app::authoring::exact_octave_start(silent), 64);
}

TEST(IntentEditor, OmitHeldAndReset) {
  kit::test::Harness h;
  engine::domain::VoicingIntent intent;
  app::authoring::toggle_omitted(intent, 7, true);
  app::authoring::toggle_omitted(intent, 0, true);
  // The intervals are kept sorted whatever the order of the clicks, so equal choices also compare
  // as equal intents.
  EXPECT_EQ(intent.omitted_intervals, (std::vector<std::uint8_t>{0, 7}));
  app::authoring::toggle_omitted(intent, 7, false);
  EXPECT_EQ(intent.omitted_intervals, (std::vector<std::uint8_t>{0}));

  // The list ends at the last fret above the capo, 24 - 12 = 12, and at 24 when there is no capo.
  const auto capo12 = app::authoring::held_options(h.ctx(), 12);
  ASSERT_EQ(capo12.size(), 15u);
  EXPECT_EQ(capo12.front(), "Free");
  EXPECT_EQ(capo12.back(), "Fret 12");
  EXPECT_EQ(app::authoring::held_options(h.ctx(), 0).back(), "Fret 24");
  EXPECT_EQ(app::authoring::default_intent(), engine::domain::VoicingIntent{});
}

TEST(TuningEditor, PitchesAndRange) {
  // The pitch is (octave + 1) * 12 plus the pitch class: E in octave 2 is 3 * 12 + 4 = 40.
  const struct {
    int pitch_class, octave, midi;
  } pitches[] = {{0, 1, 24}, {11, 7, 107}, {4, 2, 40}, {0, 7, 96}};
  for (const auto& c : pitches) EXPECT_EQ(app::authoring::tuning_pitch(c.pitch_class, c.octave), c.midi);
  // Pitches from 24 to 96 are accepted, both ends included, although tuning_pitch can produce up
  // to 107 here. The strings need not rise in order: 96 on the lowest string is valid.
  const struct {
    std::uint8_t lowest;
    bool valid;
  } ranges[] = {{23, false}, {24, true}, {96, true}, {97, false}, {107, false}};
  for (const auto& c : ranges) {
    auto p = app::authoring::e_standard();
    p[0] = c.lowest;
    // Converted to int because a std::uint8_t would be printed as a character.
    EXPECT_EQ(app::authoring::tuning_valid(p), c.valid) << int{c.lowest};
  }
  EXPECT_EQ(app::authoring::e_standard(), (std::array<std::uint8_t, 6>{40, 45, 50, 55, 59, 64}));
  EXPECT_EQ(app::i18n::note_name(40), "E2");
  EXPECT_EQ(app::i18n::note_name(107), "B7");
}

TEST(AuthoringFrame, OpenWithoutTargetLoadsThenDraws) {
  kit::test::Harness h({1400.0f, 900.0f});
  const auto session = token();
  const Document d = e_major();
  AuthoringEditors editors;
  // Opened by flag alone, without load, so show has to find the missing targets itself.
  editors.intent.open = editors.tuning.open = editors.hand.open = true;
  std::vector<app::Intent> intents;
  const char* keys[] = {"intent-footer-rect", "tuning-footer-rect", "hand-footer-rect"};
  // Counts the calls of the callback given to show; it runs once in each frame, including the one
  // that only loads.
  int between = 0;
  auto frame = [&] {
    h.frame([&] { app::authoring::show(h.ctx(), editors, d, session, intents, [&] { ++between; }); });
  };
  frame();
  EXPECT_TRUE(editors.intent.target && editors.tuning.target && editors.hand.target);
  // The first frame loads and draws nothing, so no footer has recorded its rectangle and no window
  // exists yet.
  for (const char* key : keys) EXPECT_EQ(kit::memory(h.ctx()).get<ImRect>(kit::id_of(key)), nullptr) << key;
  EXPECT_EQ(ImGui::FindWindowByName("###voicing-intent"), nullptr);
  frame();
  for (const char* key : keys) {
    const ImRect* rect = kit::memory(h.ctx()).get<ImRect>(kit::id_of(key));
    ASSERT_NE(rect, nullptr) << key;
    EXPECT_GT(rect->GetWidth(), 0.0f) << key;
  }
  EXPECT_NE(ImGui::FindWindowByName("###authored-hand-editor"), nullptr);
  EXPECT_EQ(between, 2);
  // Drawing alone must not emit an intent or close an editor.
  EXPECT_TRUE(intents.empty());
  EXPECT_TRUE(editors.intent.open && editors.tuning.open && editors.hand.open);
}

// Clicks the footer's first button (the apply button) of an editor drawn by `show`.
std::vector<app::Intent> click_apply(kit::test::Harness& h, AuthoringEditors& editors, const Document& document,
                                     const app::TokenRef& session, const char* footer_key) {
  std::vector<app::Intent> intents;
  auto frame = [&] { h.frame([&] { app::authoring::show(h.ctx(), editors, document, session, intents); }); };
  // The footer's rectangle is known only after it has been drawn, so one frame has to pass before
  // it can be looked up. This expects an editor that is already loaded.
  frame();
  const ImRect* rect = kit::memory(h.ctx()).get<ImRect>(kit::id_of(footer_key));
  // If the footer was not drawn there is nothing to click, and the list is returned as it stands.
  if (rect == nullptr) return intents;
  // Ten pixels in from the left edge and halfway down lands on the first button.
  h.mouse_move(ImVec2(rect->Min.x + 10.0f, (rect->Min.y + rect->Max.y) * 0.5f));
  frame();
  // Press and release need a frame each: a button reacts to the release only after a frame in
  // which it saw the press.
  h.mouse_button(0, true);
  frame();
  h.mouse_button(0, false);
  frame();
  return intents;
}

TEST(AuthoringFrame, ApplyButtonPushesOnlyWhileCurrent) {
  const auto session = token();
  const Document d = e_major();
  {
    kit::test::Harness h({1400.0f, 900.0f});
    AuthoringEditors editors;
    editors.tuning.load(d, session);
    // Within the accepted range and different from the standard 64, so the intent can be seen to
    // carry the edited pitch.
    editors.tuning.pitches[5] = 62;
    const auto intents = click_apply(h, editors, d, session, "tuning-footer-rect");
    ASSERT_EQ(intents.size(), 1u);
    const auto* applied = std::get_if<app::intent::ApplyTuningEditor>(&intents[0]);
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->pitches[5], 62);
    EXPECT_TRUE(applied->target.same_target(*editors.tuning.target));
    EXPECT_TRUE(editors.tuning.open) << "the controller closes it on success";
  }
  // Each row has a single reason for refusal: 107 is above the limit of 96 in a current editor,
  // while 62 is valid but the editor is stale.
  const struct {
    const char* why;
    int tuning_pitch;
    bool force_stale;
  } refused[] = {{"out of range", 107, false}, {"stale", 62, true}};
  for (const auto& c : refused) {
    kit::test::Harness h({1400.0f, 900.0f});
    AuthoringEditors editors;
    editors.tuning.load(d, session);
    editors.tuning.pitches[5] = static_cast<std::uint8_t>(c.tuning_pitch);
    editors.tuning.force_stale = c.force_stale;
    EXPECT_TRUE(click_apply(h, editors, d, session, "tuning-footer-rect").empty()) << c.why;
  }
  {
    // A hand whose barre crosses open strings cannot be applied.
    kit::test::Harness h({1400.0f, 900.0f});
    AuthoringEditors editors;
    editors.hand.load(d, session);
    // The document has no authored hand, so an empty one is created to hold the barre.
    editors.hand.hand = AuthoredFingering{};
    app::authoring::add_barre(*editors.hand.hand);
    EXPECT_TRUE(click_apply(h, editors, d, session, "hand-footer-rect").empty());
    // The same editor and window are used again with only the hand removed, so the intent that now
    // appears shows that the barre was what held apply back.
    editors.hand.hand.reset();
    const auto intents = click_apply(h, editors, d, session, "hand-footer-rect");
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_FALSE(std::get<app::intent::ApplyHandEditor>(intents[0]).hand) << "automatic suggestions remove the hand";
  }
}

} // namespace
