/*
 * Checks how a slide or transposition of the chord sketch is previewed, described and offered for
 * applying. Data goes one way: refresh turns settings and a document into either a
 * TransformPreview or a refusal text inside the Cache, and the text and intent helpers read that
 * preview. The cache therefore has to be filled, by refresh or by show, before it is read. The
 * last test draws the whole dialog and learns from the access reports whether the apply button was
 * there.
 */
#include "app/views/authoring/transformation.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/layer.hpp"

namespace {

using app::TransformationMode;
using app::TransformationState;
using app::transformation::Cache;
using engine::domain::Document;
using engine::domain::TransformPreview;
using fret::StringFret;

// The open C shape from string 6 to string 1: muted, C3, E3, G3, C4, E4. Strings 3 and 1 are open.
Document open_c_document() {
  Document d;
  d.draft.frets = fret::Frets{StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(),
                              StringFret::at(1), StringFret::open()};
  return d;
}

const TransformPreview& preview_of(const Cache& cache) {
  const auto* preview = std::get_if<TransformPreview>(&cache.preview);
  if (preview == nullptr) {
    const auto* refusal = std::get_if<std::string>(&cache.preview);
    ADD_FAILURE() << "no preview: " << (refusal != nullptr ? *refusal : std::string("none"));
    // The failure above doesn't stop the caller, so a reference still has to come back; being
    // static, this one outlives the call.
    static const TransformPreview empty;
    return empty;
  }
  return *preview;
}

TEST(Transformation, PreviewIsKeptFreshLazily) {
  Document document = open_c_document();
  document.draft.chord.reset();
  TransformationState settings;
  Cache cache;
  // The first opening: slide by 1, computed in that frame.
  EXPECT_TRUE(app::transformation::refresh(settings, cache, document, false));
  EXPECT_EQ(preview_of(cache).kind, engine::domain::TransformKind::Slide);
  EXPECT_EQ(preview_of(cache).amount, 1);
  // With the same settings and document the cached preview still holds, so refresh reports false.
  EXPECT_FALSE(app::transformation::refresh(settings, cache, document, false));

  settings.amount = 2;
  // The preview for amount 2 isn't read; the check after the next change shows that the cache ends
  // on the latest amount.
  EXPECT_TRUE(app::transformation::refresh(settings, cache, document, true));
  settings.amount = 3;
  EXPECT_TRUE(app::transformation::refresh(settings, cache, document, true));
  EXPECT_EQ(preview_of(cache).amount, 3);

  // An undo hands the dialog another document: the preview follows it.
  Document undone = document;
  undone.draft.frets->at(1) = StringFret::at(5);
  EXPECT_TRUE(app::transformation::refresh(settings, cache, undone, false));
  EXPECT_EQ(preview_of(cache).before, undone);
  EXPECT_EQ(*cache.previewed_document, undone);
}

TEST(Transformation, SlideMovesOnlyFrettedStrings) {
  kit::test::Harness h;
  TransformationState settings{TransformationMode::Slide, 2};
  Cache cache;
  app::transformation::refresh(settings, cache, open_c_document(), false);
  h.frame([&] {
    const auto& preview = preview_of(cache);
    // Two frets up takes string 5 from fret 3 to 5, C3 to D3. Strings 3 and 1 are open and string
    // 6 is muted, so they get no line.
    const std::vector<std::string> expected{"String 5: C3 → D3", "String 4: E3 → F#3", "String 2: C4 → D4"};
    EXPECT_EQ(app::transformation::string_lines(h.ctx(), preview), expected);
    const auto view = app::transformation::comparison(h.ctx(), preview);
    // A slide moves the shape and leaves the key alone. The document has no steps, so there is no
    // step count and no step line.
    EXPECT_EQ(view.key_line, "C Major → C Major");
    EXPECT_FALSE(view.step_count_line.has_value());
    EXPECT_TRUE(view.apply_enabled);
    EXPECT_TRUE(app::transformation::step_pitch_lines(h.ctx(), preview).empty());
    EXPECT_EQ(app::transformation::apply_intent(preview),
              app::Intent{app::intent::ApplyTransformPreview{preview}});
  });
}

TEST(Transformation, ZeroAmountCannotBeApplied) {
  kit::test::Harness h;
  for (TransformationMode mode : {TransformationMode::Slide, TransformationMode::Transpose}) {
    Cache cache;
    app::transformation::refresh({mode, 0}, cache, open_c_document(), false);
    h.frame([&] {
      const auto& preview = preview_of(cache);
      EXPECT_FALSE(app::transformation::comparison(h.ctx(), preview).apply_enabled);
      EXPECT_TRUE(app::transformation::string_lines(h.ctx(), preview).empty());
      EXPECT_EQ(app::transformation::no_change_text(h.ctx(), preview), "No notes or targets change.");
    });
  }
}

TEST(Transformation, OctaveDownTranspositionKeepsTheKey) {
  kit::test::Harness h;
  Document document = open_c_document();
  // The open C shape one octave up. No fret is below 12, so 12 semitones down still lands on the
  // neck: 15 becomes 3 and 12 becomes 0.
  document.draft.frets = fret::Frets{StringFret::mute(), StringFret::at(15), StringFret::at(14), StringFret::at(12),
                                     StringFret::at(13), StringFret::at(12)};
  document = *document.append_chord_step();
  document = *document.append_chord_step();
  Cache cache;
  app::transformation::refresh({TransformationMode::Transpose, -12}, cache, document, false);
  h.frame([&] {
    const auto& preview = preview_of(cache);
    const auto view = app::transformation::comparison(h.ctx(), preview);
    EXPECT_EQ(view.key_line, "C Major → C Major");
    EXPECT_EQ(view.step_count_line, std::optional<std::string>("2 progression steps"));
    const auto steps = app::transformation::step_pitch_lines(h.ctx(), preview);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1], "Step 2: × C4 E4 G4 C5 E5 → × C3 E3 G3 C4 E4");
  });
}

TEST(Transformation, RefusedTranspositionShowsOnlyItsMessage) {
  kit::test::Harness h;
  Document document = open_c_document();
  // An octave above fret 20 would be fret 32 on string 5, so this transposition is refused.
  document.draft.frets->at(1) = StringFret::at(20);
  app::ViewState state;
  state.transformation_open = true;
  state.transformation = {TransformationMode::Transpose, 12};
  Cache cache;
  std::vector<app::Intent> intents;
  kit::set_access_recording(true, h.ctx());
  // Captures by reference, so later changes to document, state and cache count on the next call.
  // True means the button was drawn, whether enabled or not.
  const auto apply_drawn = [&] {
    h.frame([&] { app::transformation::show(state, cache, document, intents); });
    for (const kit::AccessReport& report : kit::access_reports(h.ctx()))
      if (report.label == "Apply transformation") return true;
    return false;
  };
  EXPECT_FALSE(apply_drawn());
  const auto* refusal = std::get_if<std::string>(&cache.preview);
  ASSERT_NE(refusal, nullptr);
  EXPECT_FALSE(refusal->empty());
  EXPECT_TRUE(intents.empty());
  EXPECT_TRUE(state.transformation_open);
  // The same dialog on a transposition that fits shows its comparison.
  document = open_c_document();
  state.transformation.amount = 2;
  // refusal points into the old cache content and must not be read after this assignment.
  cache = {};
  EXPECT_TRUE(apply_drawn());
  EXPECT_TRUE(std::holds_alternative<TransformPreview>(cache.preview));
}

} // namespace
