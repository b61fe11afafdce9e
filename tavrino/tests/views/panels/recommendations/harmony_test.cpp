/*
 * Tests the text, state and button logic of the harmony recommendations, mostly without drawing
 * anything. The builders below make a four-step progression and a RecommendationPage computed for
 * it, with one realized entry (Am) and one without a shape (Dm). Each test changes a page or a
 * ViewState and then asks the harmony_view functions what they would show or do. Step positions
 * are stored from zero and worded from one. A page keeps its own copy of the document, so a
 * document has to be finished before page_for is called. The last test draws the dialog itself.
 */
#include "app/views/panels/recommendations/harmony.hpp"

#include <gtest/gtest.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/authoring/transform_text.hpp"
#include "harness.hpp"
#include "views/view_fixtures.hpp"

namespace {

namespace domain = engine::domain;
namespace hv = app::views::harmony_view;
using harmony::PitchClass;
using viewtest::frets_of;
using viewtest::some_hand;

// Without an array the frets stay unset: the chord then has a name but no chosen shape.
domain::Shape shape(const char* chord, std::optional<std::array<int, 6>> f) {
  domain::Shape s{std::string(chord), std::nullopt, std::nullopt};
  if (f) s.frets = frets_of(*f);
  return s;
}

// C major, C - Am - F - G, the cursor on step 2.
domain::Document progression() {
  domain::Document doc = viewtest::c_am_f_g();
  doc.cursor = 1;
  // The sketch equals the selected step, so the document starts out with no difference between the
  // two.
  doc.draft = doc.steps[1].shape;
  return doc;
}

// The top, hand and held strings are the same for each transition and come back in the explanation
// as "highest +2 · hand -1 · 2 unchanged positions". An empty bass is printed as a dash.
fret::PlanTransition transition(std::uint64_t from, std::uint64_t to, std::uint16_t semitones, std::uint8_t entered,
                                std::uint8_t departed, std::optional<std::int16_t> bass) {
  fret::PlanTransition t;
  t.from_step = from;
  t.to_step = to;
  t.transition.semitones = semitones;
  t.transition.entered = entered;
  t.transition.departed = departed;
  t.transition.features.bass = bass;
  t.transition.features.top = 2;
  t.transition.features.hand = -1;
  t.transition.held_strings = {1, 2};
  return t;
}

// The symbol must parse, as the result is dereferenced unchecked. With realized false the entry
// has a chord and an intent but no shape, which is how a search that found no fingering looks.
engine::RecommendationEntry entry(const char* symbol, bool realized) {
  engine::RecommendationEntry e{*harmony::Chord::parse(symbol), "vi", {}, {}, {}, {}, std::nullopt, std::nullopt, {}};
  e.intent.keep_shape = true;
  if (realized) {
    engine::TargetRealization r;
    r.shape = shape(symbol, std::array{-1, 0, 2, 2, 1, 0});
    r.pool_size = 31;
    r.roles = {{engine::PhraseRole::Previous, 1}, {engine::PhraseRole::Target, 0}, {engine::PhraseRole::Next, 2}};
    // The transitions index into roles: 0 is the previous step, 1 the candidate and 2 the next
    // step. Their sums give the card's figures: 3 + 4 = 7 semitones, 1 + 0 entering and 0 + 2
    // leaving voices.
    r.plan.transitions = {transition(0, 1, 3, 1, 0, std::nullopt), transition(1, 2, 4, 0, 2, -3)};
    e.realization = r;
  }
  return e;
}

// A page computed for `doc` and the default query: insert after step 2.
engine::RecommendationPage page_for(const domain::Document& doc) {
  engine::RecommendationPage page;
  page.document = doc;
  // The query is stored in the engine's form. A page counts as current only if the view's query
  // matches it, so a default HarmonyQuery does and an altered one does not.
  page.query = hv::engine_query(app::HarmonyQuery{});
  // Position 2 lies between the steps at index 1 and index 2, the two neighbours named here.
  page.target.position = 2;
  page.target.previous = 1;
  page.target.next = 2;
  page.entries = {entry("Am", true), entry("Dm", false)};
  // Totals of the whole search, independent of the two entries on this page.
  page.total = 40;
  page.pages = 3;
  return page;
}

class HarmonyView : public ::testing::Test {
protected:
  kit::test::Harness harness;
  // Initialized from harness, so it has to stay declared after it.
  ImGuiContext* ctx = harness.ctx();
};

TEST_F(HarmonyView, TextHelpers) {
  const std::vector<PitchClass> none, triad{PitchClass::C, PitchClass::E, PitchClass::G}, one{PitchClass::As};
  EXPECT_EQ(hv::pitch_class_list(none), "—");
  EXPECT_EQ(hv::pitch_class_list(triad), "C · E · G");
  EXPECT_EQ(hv::pitch_class_list(one), "A#");

  const struct {
    std::optional<std::int16_t> value;
    // Zero carries a plus sign, and a missing value is a dash, so the two can't be confused.
    // -32768 has no positive counterpart in 16 bits, so code that negates the value in that type
    // would fail on it.
    const char* text;
  } signs[] = {{2, "+2"}, {-1, "-1"}, {0, "+0"}, {std::nullopt, "—"}, {-32768, "-32768"}};
  for (const auto& c : signs) EXPECT_EQ(hv::signed_text(c.value), c.text);

  // The octave is the number divided by 12, less one: 40 is 3 * 12 + 4, so E in octave 2, and 11
  // falls in octave -1.
  EXPECT_EQ(app::i18n::note_name(40), "E2");
  EXPECT_EQ(app::i18n::note_name(61), "C#4");
  EXPECT_EQ(app::i18n::note_name(11), "B-1");

  using K = hv::ConnectionEndpoint::Kind;
  EXPECT_EQ(hv::endpoint_label(ctx, {K::Step, 1}), "step 2");
  // The index matters for a step alone; the sketch and the candidate are worded without it.
  EXPECT_EQ(hv::endpoint_label(ctx, {K::Sketch, 7}), "sketch");
  EXPECT_EQ(hv::endpoint_label(ctx, {K::Candidate, 0}), "candidate");
  EXPECT_EQ(hv::endpoint_of({engine::PhraseRole::Next, 3}), (hv::ConnectionEndpoint{K::Step, 3}));
  EXPECT_EQ(hv::endpoint_of({engine::PhraseRole::Draft, 3}).kind, K::Sketch);
  EXPECT_EQ(hv::endpoint_of({engine::PhraseRole::Target, 0}).kind, K::Candidate);
}

TEST_F(HarmonyView, RelationTextsAndColours) {
  using R = harmony::HarmonyRelation;
  const struct {
    R relation;
    std::string text;
    std::uint32_t dark, light;
  } cases[] = {
      {R{R::Diatonic}, "Diatonic target", 0x3EC4A4, 0x0F886C},
      {R::borrowed(harmony::KeyMode::NaturalMinor),
       "Borrowed from parallel " + std::string(app::i18n::mode_label(ctx, 1)), 0x68AAF4, 0x236AC2},
      {R{R::SecondaryDominant}, "Secondary dominant to the following harmony", 0xF2B64C, 0xC2720E},
      {R{R::Chromatic}, "Chromatic color", 0xB294FA, 0x885EE2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::relation_text(ctx, c.relation), c.text);
    EXPECT_EQ(hv::relation_colour(c.relation, true), kit::Colour::hex(c.dark)) << c.text;
    EXPECT_EQ(hv::relation_colour(c.relation, false), kit::Colour::hex(c.light)) << c.text;
  }
  // The table builds its expected text from mode_label; this line pins the actual words, so a
  // wrong label for mode 1 is noticed too.
  EXPECT_EQ(hv::relation_text(ctx, R::borrowed(harmony::KeyMode::NaturalMinor)), "Borrowed from parallel Natural minor");
}

TEST_F(HarmonyView, PageIsCurrentOnlyForItsDocumentQueryAndNoPendingRequest) {
  const domain::Document doc = progression();
  const engine::RecommendationPage page = page_for(doc);
  domain::Document edited = doc;
  edited.bpm = 97;
  app::HarmonyQuery root;
  root.root = 4;
  app::HarmonyQuery replace;
  replace.target_mode = 1;
  app::HarmonyQuery paged;
  paged.page = 1;
  // After the first row, which is current, each row changes one thing: the document, the root, the
  // target mode, the page or the pending flag. Any one of them makes the page stale, and a tempo
  // edit is enough for the document. A stale page disables both buttons.
  const struct {
    const domain::Document* current;
    app::HarmonyQuery query;
    bool pending, expected;
  } cases[] = {
      {&doc, {}, false, true},     {&edited, {}, false, false}, {&doc, root, false, false},
      {&doc, replace, false, false}, {&doc, paged, false, false}, {&doc, {}, true, false},
  };
  for (const auto& c : cases) {
    const bool current = hv::page_is_current(page, *c.current, c.query, c.pending);
    EXPECT_EQ(current, c.expected);
    const hv::ActionRow row = hv::action_row(ctx, page, page.entries[0], current);
    EXPECT_EQ(row.primary_enabled, c.expected);
    EXPECT_EQ(row.new_chord_enabled, c.expected);
  }
}

TEST_F(HarmonyView, QueryChangeAndPagingRestartTheSelection) {
  app::ViewState view;
  view.harmony_query.page = 2;
  view.harmony_selection = 3;
  view.harmony_preview = progression();
  const app::HarmonyQuery before = view.harmony_query;
  // The query still equals before, so nothing is touched, not even the page number 2.
  EXPECT_FALSE(hv::reset_on_query_change(view, before));
  EXPECT_EQ(view.harmony_query.page, 2u);
  EXPECT_TRUE(view.harmony_selection);

  view.harmony_query.family = 1;
  // The change itself is kept and what depended on the old results goes: page 2 of the old query
  // may not exist in the new one, and the selection was an index into the old entries.
  EXPECT_TRUE(hv::reset_on_query_change(view, before));
  EXPECT_EQ(view.harmony_query.page, 0u);
  EXPECT_EQ(view.harmony_query.family, 1);
  EXPECT_FALSE(view.harmony_selection);
  EXPECT_FALSE(view.harmony_preview);
  EXPECT_TRUE(view.harmony_selection_changed);

  // Index 0 is a real selection. The checks on this field ask whether it holds a value, not
  // whether the value is zero.
  view.harmony_selection = 0;
  view.harmony_selection_changed = false;
  hv::take_page(view, 1);
  EXPECT_EQ(view.harmony_query.page, 1u);
  EXPECT_FALSE(view.harmony_selection);
  EXPECT_TRUE(view.harmony_selection_changed);

  engine::RecommendationPage page = page_for(progression());
  const struct {
    std::uint64_t index;
    std::size_t pages;
    const char* label;
    bool previous, next;
  } cases[] = {
      {0, 3, "40 harmonic targets · page 1 of 3", false, true},
      {2, 3, "40 harmonic targets · page 3 of 3", true, false},
      {1, 3, "40 harmonic targets · page 2 of 3", true, true},
      {0, 1, "40 harmonic targets · page 1 of 1", false, false},
  };
  // Previous needs an index above 0 and next an index below pages - 1. With one page both are off.
  for (const auto& c : cases) {
    page.query.page = c.index;
    page.pages = c.pages;
    const hv::Paging p = hv::paging(ctx, page);
    EXPECT_EQ(p.label, c.label);
    EXPECT_EQ(p.previous_enabled, c.previous) << c.label;
    EXPECT_EQ(p.next_enabled, c.next) << c.label;
  }
}

TEST_F(HarmonyView, ContextLines) {
  const domain::Document doc = progression();
  engine::RecommendationPage page = page_for(doc);
  page.target.replace = true;
  // When replacing, position is the index of the step itself, so 1 is worded "step 2". When
  // inserting, it is the number of steps in front, so 3 is worded "after step 3".
  page.target.position = 1;
  EXPECT_EQ(hv::context_line(ctx, page), "Replacing step 2 · its beat count stays the same");
  page.target.replace = false;
  page.target.position = 3;
  page.target.next.reset();
  EXPECT_EQ(hv::context_line(ctx, page), "Insert after step 3");
  page.target.next = 3;
  EXPECT_EQ(hv::context_line(ctx, page), "Insert after step 3 and connect to the following step");
  // This flag wins over the position and the next step, which are both still set from the case
  // above.
  page.target.empty_progression = true;
  page.document.steps.clear();
  EXPECT_EQ(hv::context_line(ctx, page), "Start with your " + app::i18n::shape_label(ctx, doc, doc.draft) +
                                             " sketch, then the chosen harmony");
}

TEST_F(HarmonyView, ActionsByPlacement) {
  domain::Document doc = progression();
  engine::RecommendationPage page = page_for(doc);
  // Refers into page.entries. The test changes page.target and page.document later but not the
  // entries, so the reference stays good.
  const engine::RecommendationEntry& am = page.entries[0];

  hv::ActionRow row = hv::action_row(ctx, page, am, true);
  EXPECT_EQ(row.primary_label, "Insert harmony");
  EXPECT_TRUE(row.primary_enabled);
  // The mode tells the placements apart: 0 inserts, 1 replaces, 2 starts a progression and 3,
  // tested further down, opens a new chord.
  EXPECT_EQ(row.primary.mode, 0u);
  EXPECT_EQ(row.primary.position, 2u);
  EXPECT_EQ(row.primary.shape, am.realization->shape);
  EXPECT_EQ(row.primary.intent, am.intent);
  EXPECT_EQ(row.primary.document, doc);

  page.target.replace = true;
  page.target.position = 1;
  row = hv::action_row(ctx, page, am, true);
  EXPECT_EQ(row.primary_label, "Use replacement");
  EXPECT_EQ(row.primary.mode, 1u);
  EXPECT_EQ(row.primary.position, 1u);

  // Start: needs a concrete sketch.
  page.target.replace = false;
  page.target.empty_progression = true;
  page.document.steps.clear();
  page.document.cursor.reset();
  // Starting would put the sketch in front of the chosen harmony, which can't be done without
  // frets. Exploring the candidate as a new chord doesn't need them and stays enabled.
  page.document.draft.frets.reset();
  row = hv::action_row(ctx, page, am, true);
  EXPECT_EQ(row.primary_label, "Start progression");
  EXPECT_FALSE(row.primary_enabled);
  EXPECT_EQ(row.primary.mode, 2u);
  EXPECT_TRUE(row.new_chord_enabled);
  EXPECT_EQ(hv::notes_after_list(ctx, page, std::nullopt),
            std::vector<std::string>{"Choose a concrete starting shape before starting a progression, or explore this "
                                     "candidate as a new sketch."});
}

TEST_F(HarmonyView, InsertAtSixtyFourStepsOnlyOffersANewChord) {
  domain::Document doc = progression();
  while (doc.steps.size() < domain::kMaxSteps) doc.steps.push_back(doc.steps[0]);
  engine::RecommendationPage page = page_for(doc);
  // The page still asks for an insertion, which would exceed kMaxSteps, so the primary button is
  // off although the page is current.
  const hv::ActionRow row = hv::action_row(ctx, page, page.entries[0], true);
  EXPECT_FALSE(row.primary_enabled);
  EXPECT_TRUE(row.new_chord_enabled);
  EXPECT_EQ(row.new_chord.mode, 3u);
  EXPECT_EQ(hv::notes_after_list(ctx, page, std::nullopt),
            std::vector<std::string>{"The progression has 64 steps. Select a step and choose Replace selected, or "
                                     "explore this harmony as a sketch."});
  // A replacement adds no step, so the limit no longer matters and the note goes away.
  page.target.replace = true;
  EXPECT_TRUE(hv::notes_after_list(ctx, page, std::nullopt).empty());
}

TEST_F(HarmonyView, NewChordKeepsTheSketchHandOnlyForTheSameFrets) {
  domain::Document doc = progression();
  // Must be set before page_for copies the document; the hand is read from the page's copy.
  doc.draft.authored_fingering = some_hand();
  engine::RecommendationPage page = page_for(doc);
  engine::RecommendationEntry e = page.entries[0];
  const struct {
    std::optional<std::array<int, 6>> draft, realized;
    bool keeps;
  } cases[] = {
      {std::array{-1, 0, 2, 2, 1, 0}, std::array{-1, 0, 2, 2, 1, 0}, true},
      {std::array{-1, 0, 2, 2, 1, 0}, std::array{-1, 0, 2, 2, 1, 1}, false},
      {std::array{-1, 0, 2, 2, 1, 0}, std::array{0, 0, 2, 2, 1, 0}, false},
      {std::nullopt, std::array{-1, 0, 2, 2, 1, 0}, false},
      {std::nullopt, std::nullopt, true},
  };
  // The hand is kept when both fret sets are equal, and two missing sets count as equal. One
  // string is enough to lose it: fret 0 against 1, or muted against open.
  for (const auto& c : cases) {
    page.document.draft.frets = c.draft ? std::optional(frets_of(*c.draft)) : std::nullopt;
    e.realization->shape.frets = c.realized ? std::optional(frets_of(*c.realized)) : std::nullopt;
    // With the realization's own hand removed, a hand in the new chord can only come from the
    // sketch.
    e.realization->shape.authored_fingering.reset();
    const hv::ActionRow row = hv::action_row(ctx, page, e, true);
    EXPECT_EQ(row.new_chord.shape.authored_fingering.has_value(), c.keeps);
    EXPECT_FALSE(row.primary.shape.authored_fingering);
  }
}

TEST_F(HarmonyView, CardClicks) {
  const domain::Document doc = progression();
  const engine::RecommendationPage page = page_for(doc);
  app::ViewState view;

  // Pending (not current): selected, no preview.
  view.harmony_preview = doc;
  hv::click_card(view, page, 0, false);
  EXPECT_EQ(view.harmony_selection, 0u);
  EXPECT_TRUE(view.harmony_selection_changed);
  EXPECT_FALSE(view.harmony_preview);

  hv::click_card(view, page, 0, true);
  ASSERT_TRUE(view.harmony_preview);
  // Refers into view, so it must not be read after the next click replaces or clears the preview.
  const domain::Document& preview = *view.harmony_preview;
  // Without a cursor the preview is about the sketch, which now holds the candidate's shape and
  // intent, while the progression stays as it was.
  EXPECT_FALSE(preview.cursor);
  EXPECT_EQ(preview.draft, page.entries[0].realization->shape);
  EXPECT_EQ(preview.draft_intent, page.entries[0].intent);
  for (domain::StringAction a : preview.draft_performance) EXPECT_EQ(a, domain::StringAction::Repluck);
  EXPECT_EQ(preview.steps, doc.steps);

  // Without a realization: selected, preview cleared, no panel.
  hv::click_card(view, page, 1, true);
  EXPECT_EQ(view.harmony_selection, 1u);
  EXPECT_FALSE(view.harmony_preview);
  EXPECT_EQ(hv::panel_entry(page, view.harmony_selection), nullptr);
  EXPECT_EQ(hv::panel_entry(page, 0), &page.entries[0]);
  // An index past the two entries gives null instead of reading out of range.
  EXPECT_EQ(hv::panel_entry(page, 9), nullptr);
  const hv::Card c = hv::card(ctx, page.entries[1], 1, view.harmony_selection);
  EXPECT_EQ(c.summary, "No fingering found in this search");
  EXPECT_FALSE(c.realized);
  EXPECT_TRUE(c.selected);
}

TEST_F(HarmonyView, CardLines) {
  engine::RecommendationEntry e = entry("Am", true);
  e.degree = "vi";
  // The card has index 0 and the selection is 1, so it is not marked as selected.
  hv::Card c = hv::card(ctx, e, 0, 1);
  EXPECT_EQ(c.button_label, "vi  Am");
  EXPECT_FALSE(c.selected);
  EXPECT_EQ(c.summary, "31 shapes · 7 semitones · 1 entering / 2 leaving voices");
  EXPECT_FALSE(c.outside_key);
  EXPECT_FALSE(c.shared_tones);

  e.target_outside_key = {PitchClass::Fs};
  // One filled list is enough for the line to appear; the empty side is shown as a dash.
  e.shared_next = {PitchClass::A, PitchClass::C};
  c = hv::card(ctx, e, 0, 0);
  EXPECT_EQ(c.outside_key, "Target outside key: F#");
  EXPECT_EQ(c.shared_tones, "Target tones shared with previous: — · following: A · C");
}

TEST_F(HarmonyView, ListWarningsAndSearchMessage) {
  domain::Document doc = progression();
  // The step being replaced has an authored hand, which the realized shape lacks. That causes the
  // second warning, and the step without a shape at index 2 causes the first.
  doc.steps[1].shape.authored_fingering = some_hand();
  engine::RecommendationPage page = page_for(doc);
  page.target.replace = true;
  page.target.position = 1;
  page.target.shapeless_neighbours = {2};
  page.entries[0].realization_error = "Other fingerings may exist";
  EXPECT_EQ(hv::list_warnings(ctx, page, 0),
            (std::vector<std::string>{
                "A neighboring step has no chosen shape; its physical connection cannot yet be compared.",
                "Choosing a different shape clears the authored hand. The same fret positions keep it."}));
  // Once the realization carries the hand nothing would be lost, and just the neighbour warning is
  // left.
  page.entries[0].realization->shape.authored_fingering = some_hand();
  EXPECT_EQ(hv::list_warnings(ctx, page, 0).size(), 1u);
  page.target.shapeless_neighbours.clear();
  EXPECT_TRUE(hv::list_warnings(ctx, page, std::nullopt).empty());
  // The realization error is a note after the list and is not counted among the warnings.
  EXPECT_EQ(hv::notes_after_list(ctx, page, 0), std::vector<std::string>{"Other fingerings may exist"});
}

TEST_F(HarmonyView, Explanation) {
  engine::RecommendationPage page = page_for(progression());
  const hv::Explanation none = hv::explanation(ctx, page, std::nullopt);
  ASSERT_EQ(none.lines.size(), 3u);
  EXPECT_EQ(none.lines[0], app::i18n::tr_ui(ctx, "recommendation.ordering"));
  // An entry without a realization has nothing to explain, so the text is the same as with no
  // selection.
  EXPECT_EQ(hv::explanation(ctx, page, 1).lines, none.lines);

  page.entries[0].realization->limit_reached = true;
  page.entries[0].realization->bounded_error = "The kept shape needs its hand";
  const hv::Explanation e = hv::explanation(ctx, page, 0);
  // The bounded error, the limit notice, two transitions and the weights make five lines; the
  // other three match the number shown without a selection.
  ASSERT_EQ(e.lines.size(), 8u);
  EXPECT_EQ(e.lines[0], "The kept shape needs its hand");
  EXPECT_EQ(e.lines[1], "A finite, neck-diverse candidate pool was compared; more fingerings may exist.");
  EXPECT_EQ(e.lines[2], "step 2 → candidate: bass — · highest +2 · hand -1 · 2 unchanged positions · 1 entering / 0 "
                        "leaving voices");
  EXPECT_EQ(e.lines[3], "candidate → step 3: bass -3 · highest +2 · hand -1 · 2 unchanged positions · 0 entering / 2 "
                        "leaving voices");
  EXPECT_EQ(e.lines[4], "Fingering comparison weights: voice semitone ×4, entering/leaving voice ×48, bass semitone "
                        "×2, highest-note semitone ×3, hand fret ×6, pressed-fret movement ×2, changed press positions "
                        "×2, changed strings ×2; static span ×1, assigned fingers ×1, barre ×1.");
  EXPECT_FALSE(e.hand);
}

TEST_F(HarmonyView, SoundingPitchesAndHeader) {
  const domain::Document doc = progression();
  // Fret 3 on string 5 is C3 and the open string 3 is G3; the muted string keeps its place as ×.
  EXPECT_EQ(hv::sounding_pitches_line(doc, frets_of({-1, 3, 2, 0, 1, 0})), "×  C3  E3  G3  C4  E4");
  EXPECT_EQ(hv::header_label(ctx, doc), "C " + std::string(app::i18n::mode_label(ctx, 0)) +
                                             " · compare the sound and the change of fingering");
}

TEST_F(HarmonyView, DialogDrawsAPageWithoutPushingIntents) {
  const domain::Document doc = progression();
  const engine::RecommendationPage page = page_for(doc);
  app::ViewState view;
  view.harmony_open = true;
  view.harmony_selection = 0;
  std::vector<app::Intent> intents;
  // Holds pointers to doc and page, so both have to outlive the frames drawn below.
  hv::ShowInputs in{&doc, &page, nullptr, false};
  for (int i = 0; i < 3; ++i) harness.frame([&] { hv::show(ctx, in, view, intents); });
  EXPECT_TRUE(view.harmony_open);
  EXPECT_TRUE(intents.empty());
  EXPECT_EQ(view.harmony_selection, 0u);
  // ImGui takes a window's identity from the part after "###", so the title in front can change
  // with the language. Finding the window proves that the dialog was really drawn.
  EXPECT_NE(ImGui::FindWindowByName("Harmony in context###contextual-harmony"), nullptr);
}

} // namespace
