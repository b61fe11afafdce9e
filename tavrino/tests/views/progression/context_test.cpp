/*
 * Checks the musical context bar: tuning, capo, key, open string roles and quick chords. Most
 * tests call the functions that compute labels, colours or intents from a Document, without
 * drawing the bar; those that need a language or a frame use the harness. Changes come back as
 * intents or optional values, so the document is never edited here by the code being tested. The
 * last test draws the bar and the quick chords in both layouts and expects no intent.
 */
#include "app/views/progression/context.hpp"

#include <gtest/gtest.h>

#include "../view_fixtures.hpp"
#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "engine/domain/model/pitch.hpp"

namespace {

using engine::domain::Document;
using harmony::KeyMode;
using harmony::PitchClass;

// The third entry is the base that highlighted chords are mixed from; its 100s and its alpha of
// 255 are repeated as numbers in the quick chord test and must change together with it.
const app::context::ContextColours kColours{{1, 1, 1, 255}, {2, 2, 2, 255}, {100, 100, 100, 255}, {4, 4, 4, 255},
                                            {5, 5, 5, 255}};

// Custom pitches take priority over the stored name and are compared with the presets: E Standard
// with Open G pitches is shown as Open G. Raising the lowest string from 40 to 41 matches no
// preset and gives the custom label.
TEST(MusicalContext, ATuningIsNamedByThePresetItEquals) {
  kit::test::Harness h;
  const auto pitches = [](std::string_view name) { return *engine::domain::tuning::named_tuning_pitches(name); };
  fret::OpenPitches odd = pitches("E Standard");
  odd[0] = 41;
  const struct {
    std::string_view tuning;
    std::optional<fret::OpenPitches> custom;
    const char* english;
    const char* chinese;
  } cases[] = {
      // Tuning names stay as they are in Chinese too; "Custom tuning" is translated.
      {"E Standard", std::nullopt, "E Standard", "E Standard"},
      {"Drop D", std::nullopt, "Drop D", "Drop D"},
      {"E Standard", pitches("E Standard"), "E Standard", "E Standard"},
      {"E Standard", pitches("Open G"), "Open G", "Open G"},
      {"E Standard", odd, "Custom tuning", "自定义调弦"},
  };
  for (const auto& c : cases) {
    // The language is stored in the context and persists, so it is set before each check instead
    // of once per test.
    app::i18n::store_language(h.ctx(), kit::KitLanguage::En);
    EXPECT_EQ(app::i18n::tuning_label(h.ctx(), c.tuning, c.custom), c.english);
    app::i18n::store_language(h.ctx(), kit::KitLanguage::ZhCn);
    EXPECT_EQ(app::i18n::tuning_label(h.ctx(), c.tuning, c.custom), c.chinese);
  }
}

// The capo is added before the key is consulted. With capo 2 the strings sound F#, B, E, A, C# and
// F#, all in D major. F# major contains only the open B, and C# major none of the six, which is
// the one case that raises the warning.
TEST(MusicalContext, OpenStringsInKey) {
  kit::test::Harness h;
  struct Case {
    PitchClass tonic;
    std::uint8_t capo;
    int count;
    const char* label;
  } cases[] = {
      {PitchClass::C, 0, 6, "6/6 open strings in key"},
      {PitchClass::Fs, 0, 1, "1/6 open strings in key"},
      {PitchClass::Cs, 0, 0, "0/6 open strings in key"},
      {PitchClass::D, 2, 6, "6/6 open strings in key"},
  };
  h.frame([&] {
    for (const auto& c : cases) {
      Document doc;
      doc.key = {c.tonic, KeyMode::Major};
      doc.capo = c.capo;
      const auto roles = app::context::open_strings(h.ctx(), doc);
      EXPECT_EQ(roles.count, c.count) << c.label;
      EXPECT_EQ(roles.label, c.label);
      EXPECT_EQ(roles.warning, c.count == 0) << c.label;
    }
  });
}

TEST(MusicalContext, HoverLinesLowestStringFirst) {
  kit::test::Harness h;
  Document doc;
  doc.draft.chord.reset();
  h.frame([&] {
    const auto hover = app::context::open_strings(h.ctx(), doc).hover;
    // Cutting at the first line break proves that string 6 leads the list; the search for a break
    // before string 1 proves that it comes later.
    EXPECT_EQ(hover.substr(0, hover.find('\n')), "String 6: E2 · in key · custom harmony");
    EXPECT_NE(hover.find("\nString 1: E4 · in key · custom harmony"), std::string::npos);
    doc.draft.chord = "C";
    doc.key = {PitchClass::Cs, KeyMode::Major};
    const auto with_chord = app::context::open_strings(h.ctx(), doc).hover;
    // Key and chord are judged separately: in C# major with a C chord, E is outside the key yet a
    // chord tone, while A is neither.
    EXPECT_EQ(with_chord.substr(0, with_chord.find('\n')), "String 6: E2 · outside key · chord tone");
    EXPECT_NE(with_chord.find("String 5: A2 · outside key · outside current harmony"), std::string::npos);
  });
}

// A tuning choice and a capo change in the same frame become one intent that carries both.
// Choosing the current tuning again still yields an intent, while no choice and an unchanged capo
// yield none. A capo of 20 is limited to 12, and a capo change on a custom tuning keeps its
// pitches.
TEST(MusicalContext, OneTuningIntentPerFrame) {
  Document named;
  named.tuning = "Drop D";
  named.capo = 3;
  Document custom;
  custom.custom_tuning = fret::OpenPitches{38, 45, 50, 55, 59, 62};
  custom.capo = 1;
  struct Case {
    const char* name;
    const Document* doc;
    std::optional<std::string_view> chosen;
    int capo;
    std::optional<app::Intent> expected;
  } cases[] = {
      {"nothing changed", &named, {}, 3, {}},
      {"named chosen with a capo change", &named, "Open G", 5, app::intent::SetTuning{"Open G", 5}},
      {"current tuning chosen again", &named, "Drop D", 3, app::intent::SetTuning{"Drop D", 3}},
      {"capo change, named", &named, {}, 4, app::intent::SetTuning{"Drop D", 4}},
      {"capo past 12", &named, {}, 20, app::intent::SetTuning{"Drop D", 12}},
      {"capo change, custom", &custom, {}, 2, app::intent::SetCustomTuning{{38, 45, 50, 55, 59, 62}, 2}},
      {"named chosen under custom", &custom, "E Standard", 1, app::intent::SetTuning{"E Standard", 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::context::tuning_intent(*c.doc, c.chosen, c.capo), c.expected) << c.name;
}

// A default document is in C major, so passing those values back counts as no change.
TEST(MusicalContext, KeyChangeOnlyWhenTheCopiesDiffer) {
  Document doc;
  EXPECT_FALSE(app::context::key_change(doc, PitchClass::C, KeyMode::Major));
  const auto change = app::context::key_change(doc, PitchClass::A, KeyMode::NaturalMinor);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->key.tonic, PitchClass::A);
  EXPECT_EQ(change->key.mode, KeyMode::NaturalMinor);
}

TEST(MusicalContext, CustomTuningOpensTheEditorOnTheOpenPitches) {
  Document doc;
  doc.tuning = "Drop D";
  auto view = app::ViewState::create();
  // The editor starts with leftover state, so the checks show that opening it clears the flag and
  // replaces the old target.
  view.editors.tuning.force_stale = true;
  view.editors.tuning.target = app::AuthoringTarget{};
  const auto token = std::make_shared<const app::DocumentToken>();
  app::context::open_custom_tuning(view, doc, token);
  EXPECT_TRUE(view.editors.tuning.open);
  EXPECT_FALSE(view.editors.tuning.force_stale);
  ASSERT_TRUE(view.editors.tuning.target) << "the target is taken from the document";
  EXPECT_TRUE(view.editors.tuning.target->matches(doc, token));
  const auto pitches = doc.open_pitches();
  EXPECT_TRUE(std::equal(pitches.begin(), pitches.end(), view.editors.tuning.pitches.begin()));
  // Drop D lowers the bottom string by two semitones, from 40 to 38.
  EXPECT_EQ(view.editors.tuning.pitches[0], 38);
}

TEST(MusicalContext, QuickChordsHighlightTheDraftsChord) {
  const auto palette = app::AppPalette::create(true);
  Document doc;
  doc.draft.chord = "G7";
  const auto triads = app::context::quick_chords(doc, false, palette, kColours, true);
  ASSERT_EQ(triads.size(), 7u);
  EXPECT_EQ(triads[0].symbol, "C");
  EXPECT_EQ(triads[0].numeral, "I");
  EXPECT_EQ(triads[0].hover, "C · C · E · G");
  // A G7 draft does not highlight the plain G triad; only the list with sevenths contains a
  // matching chord.
  for (const auto& q : triads) EXPECT_FALSE(q.current) << q.symbol;
  const auto sevenths = app::context::quick_chords(doc, true, palette, kColours, true);
  ASSERT_EQ(sevenths.size(), 7u);
  const auto& g7 = sevenths[4];
  EXPECT_EQ(g7.symbol, "G7");
  EXPECT_TRUE(g7.current);
  EXPECT_FLOAT_EQ(g7.border, 1.5f);
  EXPECT_EQ(g7.border_colour, app::AppPalette::degree_colour(palette, g7.numeral));
  const auto d = g7.degree;
  // Repeats the expected blend with the same rounding. For a degree channel of 200 the dark fill
  // is 100 + 100 × 0.24 = 124 and the light one 116. The float conversion keeps the difference
  // signed when the target is darker than the base.
  const auto mixed = [&](std::uint8_t from, std::uint8_t to, float p) {
    return static_cast<std::uint8_t>(std::lround(from + (float(to) - from) * p));
  };
  EXPECT_EQ(g7.fill, (kit::Colour{mixed(100, d.r, 0.24f), mixed(100, d.g, 0.24f), mixed(100, d.b, 0.24f),
                                  mixed(255, d.a, 0.24f)}));
  const auto light = app::context::quick_chords(doc, true, palette, kColours, false);
  EXPECT_EQ(light[4].fill.r, mixed(100, d.r, 0.16f));
  // Chords that are not current keep the plain raised fill and the normal border.
  EXPECT_EQ(sevenths[0].fill, kColours.raised);
  EXPECT_EQ(sevenths[0].border_colour, kColours.border);
}

TEST(MusicalContext, DrawingWithoutInputPushesNothing) {
  kit::test::Harness h({1400, 200});
  Document doc;
  auto view = app::ViewState::create();
  const auto palette = app::AppPalette::create(true);
  std::vector<app::Intent> intents;
  for (bool compact : {false, true})
    h.frame([&] {
      // The token is null here, so drawing without input has to work before a token exists.
      app::context::show(h.ctx(), doc, nullptr, view, kColours, compact, intents);
      app::context::show_quick_chords(h.ctx(), doc, view.sevenths, palette, kColours, true, compact, intents);
    });
  EXPECT_TRUE(intents.empty());
  EXPECT_FALSE(view.editors.tuning.open);
}

} // namespace
