/*
 * Tests the chord stage from two sides. The first group calls its window, text, menu and header
 * functions directly with small documents and compares exact results. The later group draws the
 * whole workspace in a harness, moves a simulated mouse over it and looks at the intents, view
 * state and accessibility reports that come back. Drawing returns intents instead of editing the
 * document, so those tests can keep it const. View state does carry over from frame to frame, and
 * a click needs several frames, so each of those tests keeps one ViewState for its whole run.
 */
#include "app/views/stage.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "views/view_fixtures.hpp"

namespace app::stage {
namespace {

using fret::StringFret;
using engine::domain::Document;

using viewtest::frets_of;

// An open C chord, low string first: index 0 is string 6, muted as -1, and index 5 is string 1.
// The string number in a label is therefore 6 minus the index.
Document c_major() {
  Document d;
  d.draft.chord = "C";
  d.draft.frets = frets_of({-1, 3, 2, 0, 1, 0});
  return d;
}

// The window starts no later than 24 − capo − frets + 1, so that it is full. With capo 5 and 8
// columns that is 12, so a stored 20 becomes 12; a stored 0 is raised to 1, and a stored 3 is
// already in range and stays.
TEST(StageWindow, FirstFretKeepsToTheLastFullWindow) {
  struct Case {
    int stored, capo, frets, first;
  } cases[] = {{0, 0, 12, 1},  {20, 0, 12, 13}, {13, 0, 12, 13}, {20, 5, 8, 12}, {1, 5, 8, 1},
               {20, 12, 8, 5}, {20, 12, 12, 1}, {255, 0, 8, 17}, {3, 0, 8, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(first_fret(std::uint8_t(c.stored), std::uint8_t(c.capo), std::uint8_t(c.frets)), c.first)
        << c.stored << " capo " << c.capo << " frets " << c.frets;
  // The column count switches exactly at a width of 1000: just below it there are 8 columns, from
  // it on 12.
  EXPECT_EQ(fret_count(999.0f), 8);
  EXPECT_EQ(fret_count(1000.0f), 12);
}

// Paging steps by the number of columns and stops at the first and the last full window. From 13
// with 8 columns a step would reach 21, but the last start is 17.
TEST(StageWindow, PagingMovesByWholeWindowsAndNeverWraps) {
  EXPECT_EQ(page_forward(13, 8, 0), 17);
  EXPECT_EQ(page_forward(17, 8, 0), 17);
  EXPECT_EQ(page_back(17, 8), 9);
  EXPECT_EQ(page_back(9, 8), 1);
  EXPECT_EQ(page_back(1, 8), 1);
  // Below one window back the result is fret 1, not a wrapped byte.
  for (int f0 = 1; f0 <= 8; ++f0) EXPECT_EQ(page_back(std::uint8_t(f0), 8), 1) << f0;
  EXPECT_EQ(page_back(5, 12), 1);
  // Capo 3 leaves 21 frets, so twelve columns can start at 10 at the latest, not at 13.
  EXPECT_EQ(page_forward(1, 12, 3), 10);
}

// The height is what the first argument leaves after the second, the third and a fixed 264, held
// between 202 and an upper limit. For 300 that is −8, raised to 202; for 2000 it is 1692, cut to
// 380, or to 300 with the flag set; 600 gives 292, inside the limits.
TEST(StageWindow, CanvasHeightIsBounded) {
  EXPECT_EQ(canvas_height(2000, 40, 4, false), 380);
  EXPECT_EQ(canvas_height(2000, 40, 4, true), 300);
  EXPECT_EQ(canvas_height(300, 40, 4, false), 202);
  EXPECT_EQ(canvas_height(600, 40, 4, false), 600 - 40 - 4 - 264);
}

// With a first argument of 0 the second decides, as a distance from the root in semitones: 3 and 4
// are thirds, 7 is the fifth. In the other cases the first argument wins, so 4 gives the third
// with 0, but the root with 12 and the fifth with 9.
TEST(StagePalette, IntervalColours) {
  const StagePalette p = StagePalette::of(true);
  EXPECT_EQ(p.interval_colour(12, 4), p.root);
  EXPECT_EQ(p.interval_colour(0, 0), p.root);
  EXPECT_EQ(p.interval_colour(0, 4), p.third);
  EXPECT_EQ(p.interval_colour(0, 3), p.third);
  EXPECT_EQ(p.interval_colour(0, 7), p.fifth);
  EXPECT_EQ(p.interval_colour(9, 4), p.fifth);
  for (int pc : {1, 2, 5, 6, 8, 9, 10, 11}) EXPECT_EQ(p.interval_colour(0, std::uint8_t(pc)), p.other) << pc;
}

TEST(StageTexts, IntentSummary) {
  kit::test::Harness h;
  Document d = c_major();
  // A draft without constraints has no summary at all, rather than one that says nothing is held.
  EXPECT_EQ(intent_summary(h.ctx(), d), std::nullopt);
  d.draft_intent.fixed[1] = StringFret::at(3);
  // A string held muted counts as held, so this one and the fixed fret above make two.
  d.draft_intent.fixed[4] = StringFret::mute();
  d.draft_intent.top_midi = 60;
  // Omitted intervals are semitones above the chord's root; on C, 0 and 7 are named C and G.
  d.draft_intent.omitted_intervals = {0, 7};
  EXPECT_EQ(intent_summary(h.ctx(), d), "2 held strings · melody C4 · omit C (root), G (fifth)");
  Document free = c_major();
  // A melody given only as a pitch class is shown without an octave, where MIDI 60 above was C4.
  // This one constraint is enough for the full line, with the unused parts as 0 and none.
  free.draft_intent.top = harmony::PitchClass::E;
  EXPECT_EQ(intent_summary(h.ctx(), free), "0 held strings · melody E · omit none");
}

TEST(StageTexts, StringPerformanceHover) {
  kit::test::Harness h;
  const Document d = c_major();
  EXPECT_EQ(describe_string_performance(h.ctx(), d, 0),
            "String 6: Repluck · No sounding source\nUse the selected style's original strokes on this string.\n"
            "Right-click the string name to edit performance.");
  // The 26 counts bytes, not characters: the middle dot takes two in UTF-8, so the cut falls just
  // after "Us".
  EXPECT_EQ(describe_string_performance(h.ctx(), d, 1).substr(0, 26), "String 5: Repluck · C3\nUs");
}

TEST(StringMenu, HoldEntriesReturnTieAndStaleness) {
  kit::test::Harness h;
  const TokenRef token = std::make_shared<const DocumentToken>();
  // Only a string held open gets the release entry, with kind 3. One that is held muted, or not
  // held, is offered to be kept open, with kind 1.
  struct Case {
    std::optional<StringFret> hold;
    const char* first;
    std::uint8_t kind;
  } cases[] = {{StringFret::open(), "Release held string", 3},
               {StringFret::mute(), "Keep this string open", 1},
               {std::nullopt, "Keep this string open", 1}};
  for (const auto& c : cases) {
    Document d = c_major();
    d.draft_intent.fixed[2] = c.hold;
    ViewState v = ViewState::create();
    // The target is taken from the document and token the menu was opened on; string_menu is then
    // given the current ones and can tell whether they still match.
    v.string_menu = ViewState::StringMenu{2, AuthoringTarget::for_progression(d, token), false};
    const auto m = string_menu(h.ctx(), v, 2, d, token);
    EXPECT_FALSE(m.close);
    EXPECT_FALSE(m.stale);
    EXPECT_EQ(m.hold.label, c.first);
    EXPECT_EQ(m.hold.intent, Intent(intent::PinString{2, c.kind, 0}));
    EXPECT_EQ(m.mute.label, "Keep this string muted");
    EXPECT_EQ(m.heading, "String 4 performance");
    ASSERT_EQ(m.actions.size(), 3u);
    EXPECT_TRUE(m.actions[0].selected);
    EXPECT_FALSE(m.return_tie) << "no steps, no return tie";
    EXPECT_TRUE(string_menu(h.ctx(), v, 3, d, token).close) << "another string's menu";
  }
  // With a step the return tie is offered; an undo that changes the cells makes everything stale.
  Document d = c_major();
  d.steps.emplace_back();
  d.steps.back().shape = d.draft;
  ViewState v = ViewState::create();
  v.string_menu = ViewState::StringMenu{1, AuthoringTarget::for_progression(d, token), false};
  const auto fresh = string_menu(h.ctx(), v, 1, d, token);
  ASSERT_TRUE(fresh.return_tie);
  EXPECT_EQ(fresh.return_tie->label, "Tie this string across returns…");
  Document changed = d;
  // The token stays the same, so the changed cells alone must make the menu stale. The change is
  // on string 1 while the menu is open on string 5: a change on another string is enough.
  changed.draft.frets = frets_of({-1, 3, 2, 0, 1, 3});
  const auto stale = string_menu(h.ctx(), v, 1, changed, token);
  EXPECT_TRUE(stale.stale);
  EXPECT_FALSE(stale.hold.enabled);
  EXPECT_FALSE(stale.mute.enabled);
  for (const auto& e : stale.actions) EXPECT_FALSE(e.enabled);
  // The return tie stays in a stale menu and is only disabled, like the other entries.
  ASSERT_TRUE(stale.return_tie);
  EXPECT_FALSE(stale.return_tie->enabled);
  // A new view state has no menu open, and the model then asks to be closed.
  ViewState none = ViewState::create();
  EXPECT_TRUE(string_menu(h.ctx(), none, 1, d, token).close);
}

// The first entry depends on whether the cell is the held one. Fret 3 is held, so it offers the
// release; fret 5 on the same string offers to hold that fret instead, with kind 2 and the fret
// number.
TEST(StringMenu, FretMenu) {
  kit::test::Harness h;
  Document d = c_major();
  d.draft_intent.fixed[1] = StringFret::at(3);
  auto held = fret_menu(h.ctx(), d, 1, 3);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].label, "Release held string");
  EXPECT_EQ(held[0].intent, Intent(intent::PinString{1, 3, 0}));
  EXPECT_EQ(held[1].intent, Intent(intent::PinString{1, 0, 0}));
  auto other = fret_menu(h.ctx(), d, 1, 5);
  EXPECT_EQ(other[0].label, "Keep this fret");
  EXPECT_EQ(other[0].intent, Intent(intent::PinString{1, 2, 5}));
}

TEST(StageHeader, ChipTonesBadgeAndStatus) {
  kit::test::Harness h;
  Document d = c_major();
  auto m = header(h.ctx(), d, false);
  EXPECT_EQ(m.tones, "C · E · G");
  EXPECT_EQ(m.badge, std::nullopt);
  EXPECT_EQ(m.status, "New chord · not added");
  EXPECT_TRUE(m.new_chord_selected);
  EXPECT_TRUE(m.hand_enabled);

  // D major contains F#, which F major lacks, so the badge must appear. The draft has no frets,
  // and its hand control is expected to be off.
  Document dmaj;
  dmaj.draft.chord = "D";
  dmaj.key = {harmony::PitchClass::F, harmony::KeyMode::Major};
  EXPECT_EQ(header(h.ctx(), dmaj, false).badge, "Contains notes outside the selected key");
  // The last argument selects the short form of the header: a shorter badge and no chord tones.
  EXPECT_EQ(header(h.ctx(), dmaj, true).badge, "outside key");
  EXPECT_EQ(header(h.ctx(), dmaj, true).tones, std::nullopt);
  EXPECT_EQ(header(h.ctx(), dmaj, false).tones, "D · F# · A");
  EXPECT_FALSE(header(h.ctx(), dmaj, false).hand_enabled);

  Document bad = c_major();
  // A chord name that cannot be read gives neither tones nor a badge, as there are no notes to
  // compare with the key.
  bad.draft.chord = "Hzz";
  EXPECT_EQ(header(h.ctx(), bad, false).tones, std::nullopt);
  EXPECT_EQ(header(h.ctx(), bad, false).badge, std::nullopt);

  Document step = c_major();
  step.steps.resize(3);
  // The cursor counts from 0 and the label from 1, so cursor 2 is step 3.
  step.cursor = 2;
  EXPECT_EQ(header(h.ctx(), step, false).status, "Modify step 3");
  EXPECT_FALSE(header(h.ctx(), step, false).new_chord_selected);
}

// A fixed string, a bass, an omitted interval or a melody marks the voicing intent as selected.
// The string minimum, the material, keep shape and inner mutes leave it unmarked when set alone.
TEST(StageHeader, VoicingIntentSelectionAndKeepShape) {
  kit::test::Harness h;
  using engine::domain::VoicingIntent;
  std::vector<std::pair<std::function<void(VoicingIntent&)>, bool>> cases = {
      {[](VoicingIntent&) {}, false},
      {[](VoicingIntent& i) { i.min_strings = 5; }, false},
      {[](VoicingIntent& i) { i.material = {harmony::PitchClass::D}; }, false},
      {[](VoicingIntent& i) { i.keep_shape = true; }, false},
      {[](VoicingIntent& i) { i.allow_inner_mutes = true; }, false},
      {[](VoicingIntent& i) { i.fixed[0] = StringFret::mute(); }, true},
      {[](VoicingIntent& i) { i.bass = harmony::PitchClass::E; }, true},
      {[](VoicingIntent& i) { i.omitted_intervals = {7}; }, true},
      {[](VoicingIntent& i) { i.top_midi = 64; }, true},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Document d = c_major();
    cases[k].first(d.draft_intent);
    EXPECT_EQ(header(h.ctx(), d, false).voicing_intent_selected, cases[k].second) << k;
  }
  Document d = c_major();
  d.draft_intent.bass = harmony::PitchClass::E;
  d.draft_intent.min_strings = 4;
  // The pushed intent holds the complete value, so switching keep shape must carry the bass and
  // the string minimum along; otherwise the switch would wipe them.
  const auto pushed = keep_shape_intent(d, true);
  auto expected = d.draft_intent;
  expected.keep_shape = true;
  EXPECT_EQ(pushed.intent, expected);
}

TEST(StageRow, TextsOfTheShapeRowAndSearchWindow) {
  kit::test::Harness h;
  // Twelve columns from 13 would end at 24, but capo 3 leaves 21 frets, so the label stops there.
  EXPECT_EQ(window_label(h.ctx(), 13, 12, 3), "Frets 13–21 · open strings always available");
  EXPECT_EQ(window_label(h.ctx(), 1, 12, 3), "Frets 1–12 · open strings always available");
  const Document d = c_major();
  // The span is the highest fretted position minus the lowest, here 3 − 1 = 2. Open strings do not
  // enter it, or it would be 3.
  EXPECT_EQ(shape_stats(h.ctx(), *d.draft.frets), "2 open · 1 muted · 2 fret span");
  EXPECT_EQ(sounding_notes(d, *d.draft.frets), "×  C3  E3  G3  C4  E4");
  engine::SearchOptions o;
  // A first fret of 0 means that the search has no window.
  o.first = 0;
  EXPECT_EQ(window_choice_text(h.ctx(), o), "Whole neck");
  o.first = window_choices()[1].first;
  o.last = window_choices()[1].last;
  EXPECT_EQ(window_choice_text(h.ctx(), o), "Hand at 1–5");
}

// The result is a half-open range of card indexes and the offset of its first card. With cards 120
// wide, 1000 / 120 is 8.33, so nine cards are touched and the end is 10, one card further. The
// start rounds down: 119999 falls in card 999 at offset 119880, and the end is cut to the card
// count.
TEST(StageStrip, OnlyVisibleCardsAreBuilt) {
  const float w = 120.0f;
  struct Case {
    float a, b;
    std::size_t n;
    VisibleCards expect;
  } cases[] = {
      {0, 1000, 1000, {0, 10, 0}},
      {6000, 7000, 1000, {50, 60, 6000}},
      {119999, 121000, 1000, {999, 1000, 119880}},
      {0, 1000, 3, {0, 3, 0}},
      {0, 1000, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_cards(c.a, c.b, w, c.n), c.expect) << c.a;
}

TEST(StageStrip, CardHover) {
  kit::test::Harness h;
  engine::search::Candidate c;
  c.tier = 1;
  // The notes are listed in the order they are added here, not sorted.
  c.pitch_classes.push_back(harmony::PitchClass::F);
  c.pitch_classes.push_back(harmony::PitchClass::C);
  c.pitch_classes.push_back(harmony::PitchClass::A);
  EXPECT_EQ(card_hover(h.ctx(), c), "Medium · F · C · A");
  c.barre = fret::HandBarre{1, 6, 1, 1};
  EXPECT_EQ(card_hover(h.ctx(), c), "Medium · F · C · A\nBarre: fret 1, strings 6–1");
}

// There is one slot: a second set replaces the first action, and take empties it, so an action is
// handed out once.
TEST(StagePending, TheLaterGestureWins) {
  PendingAction p;
  EXPECT_TRUE(p.empty());
  p.set(intent::SetStringState{0, 2, 3});
  p.set(intent::SetStringState{5, 1, 0});
  EXPECT_EQ(p.take(), Intent(intent::SetStringState{5, 1, 0}));
  EXPECT_EQ(p.take(), std::nullopt);
}

// Draws the workspace for one frame and returns the intents it pushed. Mouse changes made on the
// harness before the call are what this frame sees.
std::vector<Intent> frame(kit::test::Harness& h, const workspace::Input& in, ViewState& v) {
  std::vector<Intent> out;
  h.frame([&] {
    // If a window named "harness" exists it goes to the back, so that it cannot cover the
    // workspace and take the hover.
    if (ImGuiWindow* w = ImGui::FindWindowByName("harness")) ImGui::BringWindowToDisplayBack(w);
    out = workspace::show(in, v, {});
  });
  return out;
}

// A ready workspace showing d under a fresh token.
workspace::Input ready_input(const Document& d) {
  workspace::Input in;
  in.ready = true;
  // Only the address is kept, so the document must outlive the input; a temporary must not be
  // passed.
  in.document = &d;
  // Each call makes a new token, so a test builds its input once and reuses it for its frames.
  in.token = std::make_shared<const DocumentToken>();
  return in;
}

// ImGui puts the parent's name and an ID into a child window's name, hence the search for a part
// of it. The result is null until the workspace has been drawn.
ImGuiWindow* scroll_window(kit::test::Harness& h) {
  for (ImGuiWindow* w : h.ctx()->Windows)
    if (std::string_view(w->Name).find("workspace-scroll") != std::string_view::npos) return w;
  return nullptr;
}

TEST(StageCanvas, ClickingAFretCellPushesOneSetStringState) {
  kit::test::Harness h({1400, 900});
  const Document d = c_major();
  const workspace::Input in = ready_input(d);
  ViewState v = ViewState::create();
  v.stage_first_fret = 0;
  // The layout is read only after two frames, once the windows exist and have their sizes. The
  // first fret of 0 set above is also brought to 1 by drawing.
  frame(h, in, v);
  frame(h, in, v);
  EXPECT_EQ(v.stage_fret_count, 12);
  EXPECT_EQ(v.stage_first_fret, 1);
  ImGuiWindow* scroll = scroll_window(h);
  ASSERT_NE(scroll, nullptr);
  // Column 3 (fret 3) of the canvas: x0 = L + 64, dx = (width - 78) / 12.
  const float L = scroll->InnerRect.Min.x + scroll->WindowPadding.x;
  const float width = scroll->InnerRect.GetWidth() - 2 * scroll->WindowPadding.x;
  // Column 3 lies between two and three column widths from the start, so 2.5 hits its middle.
  const float x = L + 64 + 2.5f * (width - 78) / 12;
  std::vector<Intent> got;
  for (float y = scroll->InnerRect.Min.y; y < scroll->InnerRect.Min.y + 300 && got.empty(); y += 3) {
    h.mouse_move(ImVec2(x, y));
    frame(h, in, v);
    // Hover is found while drawing, so it is read after the frame; with nothing under the mouse
    // there is nothing to click.
    if (h.ctx()->HoveredId == 0) continue;
    h.mouse_button(0, true);
    frame(h, in, v);
    h.mouse_button(0, false);
    // The scan may also click controls above the canvas at this x, so other intents are passed
    // over. The press and the release each get a frame, and the intents are taken from the
    // release.
    for (auto& i : frame(h, in, v))
      if (std::holds_alternative<intent::SetStringState>(i)) got.push_back(i);
  }
  // The first cell met from the top is string 1 (index 5) at fret 3.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Intent(intent::SetStringState{5, 2, 3}));
}

// Presses and releases a button at the current mouse position, with a frame after each, and
// appends the intents of both frames, so an action counts whichever of the two triggers it.
void click(kit::test::Harness& h, const workspace::Input& in, ViewState& v, int button,
           std::vector<Intent>& intents) {
  h.mouse_button(button, true);
  for (auto& i : frame(h, in, v)) intents.push_back(i);
  h.mouse_button(button, false);
  for (auto& i : frame(h, in, v)) intents.push_back(i);
}

TEST(StageCanvas, RightClickOnAStringNameTargetsItsMenu) {
  kit::test::Harness h({1400, 900});
  const Document d = c_major();
  const workspace::Input in = ready_input(d);
  ViewState v = ViewState::create();
  frame(h, in, v);
  frame(h, in, v);
  ImGuiWindow* scroll = scroll_window(h);
  ASSERT_NE(scroll, nullptr);
  // 20 is left of the first column, which starts at 64, so the mouse moves down over the string
  // names.
  const float x = scroll->InnerRect.Min.x + scroll->WindowPadding.x + 20;
  std::vector<std::size_t> opened;
  ImGuiID last = 0;
  for (float y = scroll->InnerRect.Min.y; y < scroll->InnerRect.Min.y + 300 && opened.size() < 2; y += 3) {
    h.mouse_move(ImVec2(x, y));
    frame(h, in, v);
    const ImGuiID id = h.ctx()->HoveredId;
    // The scan moves 3 pixels at a time and meets the same item repeatedly; the last ID keeps it
    // from being clicked again.
    if (id == 0 || id == last) continue;
    last = id;
    std::vector<Intent> intents;
    click(h, in, v, 1, intents);
    EXPECT_TRUE(intents.empty());
    // Items above the canvas set no menu, so they add nothing here.
    if (v.string_menu) opened.push_back(v.string_menu->string);
    // Close the menu again before moving on.
    h.mouse_move(ImVec2(700, 890));
    frame(h, in, v);
    std::vector<Intent> ignored;
    click(h, in, v, 0, ignored);
  }
  // String 1 first, then string 2 replaces its target.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], 5u);
  EXPECT_EQ(opened[1], 4u);
  ASSERT_TRUE(v.string_menu);
  EXPECT_EQ(v.string_menu->string, 4u);
  // Right-clicking pushed no intents, so the target must still match the unchanged document and
  // its token.
  EXPECT_TRUE(v.string_menu->target.matches_cells(d, in.token));
}

TEST(StageCanvas, CellsAreReportedAsLabelledButtons) {
  kit::test::Harness h({1400, 900});
  Document d = c_major();
  d.capo = 12;
  const workspace::Input in = ready_input(d);
  ViewState v = ViewState::create();
  // With capo 12 and 12 columns the only full window starts at 1, so drawing must bring this 20
  // down.
  v.stage_first_fret = 20;
  // Recording has to be on before the frame, as the reports are made while it is drawn.
  kit::set_access_recording(true, h.ctx());
  frame(h, in, v);
  std::vector<std::string> labels;
  for (const auto& r : kit::access_reports(h.ctx()))
    if (r.role == kit::Role::Button && r.label.rfind("String ", 0) == 0) labels.push_back(r.label);
  // Capo 12 and 12 columns: frets 0 to 12 on six strings, none beyond 24 − capo.
  EXPECT_EQ(labels.size(), 6u * 13u);
  EXPECT_EQ(v.stage_first_fret, 1);
  auto has = [&](const char* l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  // Sounding pitch classes count the capo: string 6 open is E + 12 = E.
  EXPECT_TRUE(has("String 6, fret 0, E"));
  EXPECT_TRUE(has("String 5, fret 3, C, selected"));
  EXPECT_TRUE(has("String 3, fret 0, G, selected"));
  EXPECT_TRUE(has("String 4, fret 0, D"));
  // Fret 13 above capo 12 would be fret 25, past the end of the neck.
  EXPECT_FALSE(has("String 5, fret 13, A#"));
}

TEST(StageHeaderRow, KeepShapePushesOneDraftIntent) {
  kit::test::Harness h({1400, 900});
  Document d = c_major();
  d.draft_intent.bass = harmony::PitchClass::E;
  const workspace::Input in = ready_input(d);
  ViewState v = ViewState::create();
  frame(h, in, v);
  frame(h, in, v);
  ImGuiWindow* scroll = scroll_window(h);
  ASSERT_NE(scroll, nullptr);
  // The ID is computed from the scroll window's own ID, so it matches only while the button is
  // drawn directly in that window with this label.
  const ImGuiID keep = scroll->GetID("Keep shape");
  bool found = false;
  // The button's place is not known in advance, so the top 60 pixels are searched in steps of 6
  // until it is hovered.
  for (float y = scroll->InnerRect.Min.y + 4; y < scroll->InnerRect.Min.y + 60 && !found; y += 6)
    for (float x = scroll->InnerRect.Min.x; x < scroll->InnerRect.Max.x && !found; x += 6) {
      h.mouse_move(ImVec2(x, y));
      frame(h, in, v);
      found = h.ctx()->HoveredId == keep;
    }
  ASSERT_TRUE(found);
  EXPECT_TRUE(frame(h, in, v).empty()) << "no click, no intent";
  std::vector<Intent> intents;
  click(h, in, v, 0, intents);
  ASSERT_EQ(intents.size(), 1u);
  // The intent must carry the bass set above as well, not just the changed flag.
  auto expected = d.draft_intent;
  expected.keep_shape = true;
  EXPECT_EQ(intents[0], Intent(intent::SetDraftIntent{expected}));
}

} // namespace
} // namespace app::stage
