/*
 * Checks how a draft chord shape gets a name on its way into the personal library, and how the
 * stored shapes are then listed. The naming tests call the decision functions directly with a
 * built Document, while the rest draw through a test harness because text entry and widget ids
 * need real frames. One helper supplies the starting Document, so each test changes only the
 * fields it is about. Drawing code reports requests by pushing into an intents vector, which has
 * to stay empty in these tests because they press no button.
 */
#include "app/views/authoring/personal_shapes.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/layer.hpp"
#include "views/view_fixtures.hpp"

namespace {

using engine::domain::Document;
using engine::domain::SavedShape;
using fret::StringFret;

using viewtest::open_c;

// Ids start at 10 so that they differ from list positions: a card reporting its index instead of
// its id would fail. The chord is left at the Document's default, which the naming test expects to
// read as C.
Document draft_c_with_library(std::size_t saved) {
  Document d;
  d.draft.frets = open_c();
  for (std::size_t i = 0; i < saved; ++i) {
    SavedShape s;
    s.id = 10 + i;
    s.name = "Saved " + std::to_string(i + 1);
    s.shape = d.draft;
    s.tuning = d.tuning;
    d.library.push_back(s);
  }
  return d;
}

// Counts pieces, not bytes, so a multi-byte character can be repeated whole.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(PersonalShapes, SavePressChoosesTheName) {
  Document rest = draft_c_with_library(0);
  // The chord is still set here, so "Rest 1" shows that the frets are looked at before the chord
  // name.
  rest.draft.frets = fret::Frets{};
  Document notes = draft_c_with_library(1);
  notes.draft.chord.reset();
  // A generated name ends in the library size plus one: two saved shapes give "C 3", and one shape
  // without a chord gives "Notes 2". A typed name is trimmed at both ends and gets no number, and
  // a field holding only blanks counts as empty.
  const struct {
    Document document;
    std::string field;
    std::string expected;
  } cases[] = {
      {draft_c_with_library(2), "", "C 3"},
      {draft_c_with_library(2), "  My C  ", "My C"},
      {draft_c_with_library(2), " \t ", "C 3"},
      {rest, "", "Rest 1"},
      {notes, "", "Notes 2"},
  };
  for (const auto& c : cases) {
    const auto pushed = app::personal_shapes::decide_save(c.document, c.field, true);
    // Stops before an empty optional is dereferenced below.
    ASSERT_TRUE(pushed.has_value()) << c.field;
    EXPECT_EQ(*pushed, app::Intent{app::intent::SavePersonalShape{c.expected}});
  }
}

// A typed name makes up neither for missing frets nor for a button that was not pressed.
TEST(PersonalShapes, NothingIsSavedWithoutConcreteFretsOrPress) {
  Document no_frets;
  EXPECT_FALSE(app::personal_shapes::can_save(no_frets));
  EXPECT_FALSE(app::personal_shapes::decide_save(no_frets, "Name", true).has_value());
  EXPECT_FALSE(app::personal_shapes::decide_save(draft_c_with_library(0), "Name", false).has_value());
}

TEST(PersonalShapes, NameLimitCountsCharacters) {
  // In UTF-8 "é" takes two bytes, so 80 of them are 160 bytes. The function returns a byte offset
  // but counts characters: 160 for both 80 and 81 of them. A limit counted in bytes would stop
  // after 40.
  const std::string eighty = repeated("é", 80);
  EXPECT_EQ(app::personal_shapes::prefix_of_chars(eighty, 80), eighty.size());
  EXPECT_EQ(app::personal_shapes::prefix_of_chars(eighty + "é", 80), eighty.size());
  EXPECT_EQ(app::personal_shapes::prefix_of_chars(repeated("a", 81), 80), 80u);
}

TEST(PersonalShapes, TypedNameStopsAtEightyCharacters) {
  kit::test::Harness h;
  app::ViewState state;
  const Document document = draft_c_with_library(0);
  std::vector<app::Intent> intents;
  const auto frame = [&](bool focus) {
    h.frame([&] {
      // Focus goes to the next widget submitted, so this has to come right before the row.
      if (focus) ImGui::SetKeyboardFocusHere();
      app::personal_shapes::save_row(state, document, intents);
    });
  };
  // The focus request takes effect a frame later, hence the second frame before any text is
  // queued. Text typed earlier would reach no field.
  frame(true);
  frame(false);
  h.type_text(repeated("é", 81).c_str());
  frame(false);
  frame(false);
  EXPECT_EQ(state.personal_shape_name, repeated("é", 80));
  EXPECT_TRUE(intents.empty());
}

TEST(PersonalShapes, CardsNameTheShapeInItsOwnContext) {
  kit::test::Harness h;
  Document document = draft_c_with_library(2);
  // MIDI pitches from the low string up: 38 is D2, two semitones under the usual E2 at 40, and the
  // other five are standard.
  document.library[1].custom_tuning = fret::OpenPitches{38, 45, 50, 55, 59, 64};
  document.library[1].tuning = "Drop D";
  document.library[0].capo = 2;
  // A default fingering assigns no finger, so each of the six strings prints as "?". The barre
  // reads as fret 3, from string 5 to string 1, with the index finger shown as 1.
  document.library[0].shape.authored_fingering = fret::AuthoredFingering{};
  document.library[0].shape.authored_fingering->barres.push_back({3, 5, 1, fret::Finger::Index});
  h.frame([&] {
    const auto cards = app::personal_shapes::cards(h.ctx(), document);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].id, 10u);
    // Compares from the first separator on, leaving the text before it open. A line with no
    // separator would make substr throw.
    EXPECT_EQ(cards[0].context_line.substr(cards[0].context_line.find(" · ")), " · E Standard · capo 2");
    ASSERT_TRUE(cards[0].hand_line.has_value());
    EXPECT_EQ(*cards[0].hand_line, "Authored hand S6–S1: ? ? ? ? ? ? · 1 barres");
    EXPECT_EQ(cards[0].barre_lines, "Barre 1: finger 1, fret 3, strings 5–1");
    // Custom pitches that equal a preset's are named by the preset.
    EXPECT_EQ(cards[1].context_line.substr(cards[1].context_line.find(" · ")), " · Drop D · capo 0");
    EXPECT_FALSE(cards[1].hand_line.has_value());
  });
}

// The cards' widgets keep their ids when another card goes away.
TEST(PersonalShapes, RemovingAShapeKeepsTheOtherCardsIds) {
  kit::test::Harness h;
  // Has to be on before the list is drawn, since the reports are read right after the frame.
  kit::set_access_recording(true, h.ctx());
  std::vector<app::Intent> intents;
  const auto remove_ids = [&](const Document& document) {
    h.frame([&] { app::personal_shapes::shape_list(document, intents); });
    std::vector<kit::Id> ids;
    for (const kit::AccessReport& report : kit::access_reports(h.ctx()))
      if (report.label == "Remove") ids.push_back(report.id);
    return ids;
  };
  Document three = draft_c_with_library(3);
  const auto before = remove_ids(three);
  ASSERT_EQ(before.size(), 3u);
  // The third shape moves from position 2 to 1. A widget id built from the position would now
  // equal before[1], whereas one tied to the shape still equals before[2].
  three.library.erase(three.library.begin() + 1);
  const auto after = remove_ids(three);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[2]);
  EXPECT_TRUE(intents.empty());
}

} // namespace
