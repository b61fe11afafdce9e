/*
 * Checks how a chord shape becomes a diagram: first the fret window, then the texts, sizes and
 * marks that decide works out, and last a drawn widget that takes a click. Shapes list six strings
 * from the lowest to the highest, with -1 for muted and 0 for open. The hand summaries are checked
 * as exact strings, with and without an authored fingering.
 */
#include "app/views/chord_diagram.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "views/view_fixtures.hpp"

namespace app::diagram {
namespace {

using fret::StringFret;

using viewtest::frets_of;

TEST(ChordDiagram, FretWindowStartsAtTheNutForLowShapes) {
  struct Case {
    fret::Frets frets;
    FretWindow window;
  } cases[] = {
      {frets_of({-1, 3, 2, 0, 1, 0}), {1, 1, 4}},
      {frets_of({-1, -1, 2, 3, 3, 2}), {2, 1, 4}},
      {frets_of({-1, 4, 6, 6, 5, 4}), {4, 4, 4}},
      {frets_of({5, 7, 7, 6, 10, 5}), {5, 5, 6}},
      {frets_of({-1, -1, 7, 8, 8, 7}), {7, 7, 4}},
      {frets_of({-1, -1, -1, -1, -1, -1}), {1, 1, 4}},
      {frets_of({0, 0, 0, 0, 0, 0}), {1, 1, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(fret_window(c.frets), c.window) << fret_caption(c.frets);
}

TEST(ChordDiagram, HeaderTextsAndSizes) {
  kit::test::Harness h;
  // With a title the corner reads "Fr 4" and the diagram is 10 wider and 16 taller; without one
  // only the bare number is left.
  const auto low4 = frets_of({-1, 4, 6, 6, 5, 4});
  const auto titled = decide(h.ctx(), std::string("Bm"), low4);
  EXPECT_EQ(titled.corner, "Fr 4");
  EXPECT_EQ(titled.width, 112);
  EXPECT_EQ(titled.height, 114);
  EXPECT_FALSE(titled.nut);
  const auto untitled = decide(h.ctx(), std::nullopt, low4);
  EXPECT_EQ(untitled.corner, "4");
  EXPECT_EQ(untitled.width, 102);
  EXPECT_EQ(untitled.height, 98);
  EXPECT_EQ(decide(h.ctx(), std::string("D"), frets_of({-1, -1, 0, 2, 3, 2})).corner, "Open");
  EXPECT_EQ(decide(h.ctx(), std::nullopt, frets_of({-1, -1, 0, 2, 3, 2})).corner, "");

  // Titles are cut by characters, not bytes: seven fit, and a longer one keeps six plus the
  // ellipsis. The last title has eight characters but more bytes, because its symbols take several
  // each.
  struct Title {
    const char* in;
    const char* shown;
  } titles[] = {{"Cmaj7#11", "Cmaj7#…"}, {"Cmaj7#1", "Cmaj7#1"}, {"C", "C"}, {"Δ7♭9♯11x", "Δ7♭9♯1…"}};
  for (const auto& t : titles) EXPECT_EQ(decide(h.ctx(), std::string(t.in), low4).title, t.shown);
}

TEST(ChordDiagram, MarksNameTheBassAndRows) {
  kit::test::Harness h;
  // The bass is the lowest string that sounds, here the second. Its row counts from zero at the
  // top of the window, so fret 3 in a window starting at 1 is row 2. Muted and open strings carry
  // row 0.
  const auto m = decide(h.ctx(), std::nullopt, frets_of({-1, 3, 2, 0, 1, 0}));
  EXPECT_EQ(m.marks[0], (Mark{MarkKind::Muted, false, 0}));
  EXPECT_EQ(m.marks[1], (Mark{MarkKind::Fretted, true, 2}));
  EXPECT_EQ(m.marks[3], (Mark{MarkKind::Open, false, 0}));
  EXPECT_EQ(m.caption, "x 3 2 0 1 0");
  const auto silent = decide(h.ctx(), std::nullopt, frets_of({-1, -1, -1, -1, -1, -1}));
  for (const auto& mark : silent.marks) EXPECT_FALSE(mark.bass);
  EXPECT_EQ(silent.caption, "x x x x x x");
}

TEST(HandSummary, AuthoredAndAutomatic) {
  kit::test::Harness h;
  fret::AuthoredFingering unknown{};
  EXPECT_EQ(hand_summary(h.ctx(), unknown), "Authored hand S6–S1: ? ? ? ? ? ? · 0 barres");
  fret::AuthoredFingering hand{};
  // Fingers run from string 6 to string 1, so this reads T 3 2 ? 1 4.
  hand.fingers = {fret::Finger::Thumb, fret::Finger::Ring, fret::Finger::Middle, fret::Finger::Unknown,
                  fret::Finger::Index, fret::Finger::Little};
  hand.barres.push_back({1, 6, 1, fret::Finger::Index});
  EXPECT_EQ(hand_summary(h.ctx(), hand), "Authored hand S6–S1: T 3 2 ? 1 4 · 1 barres");
  EXPECT_EQ(hand_summary(h.ctx(), std::nullopt), "Automatic finger suggestions");
}

TEST(HandSummary, DescriptionListsEachBarre) {
  kit::test::Harness h;
  fret::AuthoredFingering hand{};
  hand.barres.push_back({1, 6, 1, fret::Finger::Index});
  // The fields are fret, first string, last string and finger. An unknown finger is spelled out in
  // a barre line but is "?" in the summary.
  hand.barres.push_back({3, 4, 2, fret::Finger::Unknown});
  EXPECT_EQ(i18n::hand_description(h.ctx(), hand),
            "Authored hand S6–S1: ? ? ? ? ? ? · 2 barres\n"
            "Barre 1: finger 1, fret 1, strings 6–1\n"
            "Barre 2: finger Unknown, fret 3, strings 4–2");
  EXPECT_EQ(i18n::hand_description(h.ctx(), std::nullopt), "Automatic finger suggestions");
}

TEST(ChordDiagram, DrawsAndReportsAClick) {
  kit::test::Harness h;
  kit::Response r{};
  const auto frets = frets_of({-1, 3, 2, 0, 1, 0});
  // The first frame only yields the rectangle to aim at. Press and release then each get their own
  // frame with the same id, and r is overwritten every time, so the final check reads the frame
  // after the release.
  h.frame([&] { r = chord_diagram("d", std::string("C"), frets, false); });
  EXPECT_FLOAT_EQ(r.rect.GetWidth(), 112.0f);
  EXPECT_FLOAT_EQ(r.rect.GetHeight(), 114.0f);
  const ImVec2 centre = r.rect.GetCenter();
  h.mouse_move(centre);
  h.frame([&] { r = chord_diagram("d", std::string("C"), frets, false); });
  h.mouse_button(0, true);
  h.frame([&] { r = chord_diagram("d", std::string("C"), frets, false); });
  h.mouse_button(0, false);
  h.frame([&] { r = chord_diagram("d", std::string("C"), frets, false); });
  EXPECT_TRUE(r.clicked);
  EXPECT_GT(h.draw_list()->VtxBuffer.Size, 100);
}

} // namespace
} // namespace app::diagram
