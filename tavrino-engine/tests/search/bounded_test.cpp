/*
 * Exercises the fretboard search from the choice of hand windows, through the generation of
 * voicings inside one window, to the ranked candidates for a shape and the realization of a
 * document's steps. Requests are checked first, then the windows are searched, and results come
 * back as a value or an error text, so the tests assert success before they dereference. Lower
 * scores are better throughout. Cancellation is a question asked repeatedly along the way; the
 * tests count those questions to place a yes at a chosen point and expect an error in place of
 * partial results.
 */
#include "engine/service/search/bounded.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/invariant.hpp"
#include "engine/service/search/playability.hpp"
#include "search_fixture.hpp"

namespace engine::search {
namespace {

using testing::frets;
using testing::text;

using testing::never;

domain::Shape chord_shape(std::string symbol) { return domain::Shape{std::move(symbol), std::nullopt, std::nullopt}; }

// Supplies a cancel check that does not fire, plus default intent, options and candidate check, so
// a test passes just what it varies. Tests about cancellation call bounded::realize_in_window
// directly with their own probe.
std::expected<BoundedRealization, std::string> realize(const domain::Document& document, const domain::Shape& shape,
                                                       const domain::VoicingIntent& intent = {},
                                                       const SearchOptions& options = {},
                                                       const CandidateCheck& check = {}) {
  return bounded::realize_in_window(document, shape, intent, options, fret::CancelCheck(never), check);
}

// A range from fret 0 that is longer than one window is cut into windows of twelve frets whose
// starts lie four apart, each clipped at the end of the range. A range that starts higher, such as
// 3 to 24, or is short, such as 0 to 9, stays one window.
TEST(HandWindows, AutomaticAndSingleWindows) {
  using W = std::vector<HandWindow>;
  struct Case {
    std::uint8_t first, last, capo;
    W windows;
  };
  // The capo shortens the neck: with capo 5 the last fret is 24 - 5 = 19, so the window starting
  // at 12 ends at 19 instead of 23, and a start at 20 no longer exists. With capo 12 the range
  // ends at 12 and gives the same four windows as 0 to 12 without a capo.
  const std::vector<Case> cases{
      {0, 24, 0, W{{0, 11}, {4, 15}, {8, 19}, {12, 23}, {16, 24}, {20, 24}, {24, 24}}},
      {0, 24, 5, W{{0, 11}, {4, 15}, {8, 19}, {12, 19}, {16, 19}}},
      {0, 9, 0, W{{0, 9}}},
      {3, 24, 0, W{{3, 24}}},
      {0, 12, 0, W{{0, 11}, {4, 12}, {8, 12}, {12, 12}}},
      {0, 24, 12, W{{0, 11}, {4, 12}, {8, 12}, {12, 12}}},
  };
  for (const Case& c : cases) {
    SearchOptions options;
    options.first = c.first;
    options.last = c.last;
    const auto windows = bounded::hand_windows(options, c.capo);
    ASSERT_TRUE(windows) << int(c.first) << "-" << int(c.last) << " capo " << int(c.capo);
    EXPECT_EQ(*windows, c.windows) << int(c.first) << "-" << int(c.last) << " capo " << int(c.capo);
    EXPECT_LE(windows->size(), kMaxAutomaticWindows);
  }
}

// Three different mistakes share one error text: a span of 6, a last fret of 25, and a first fret
// the capo has pushed off the neck.
TEST(HandWindows, RangesBeyondTheNeckFail) {
  struct Case {
    std::uint8_t first, last, span, capo;
  };
  // In the third case capo 12 leaves 24 - 12 = 12 as the last usable fret, so a range starting at
  // 14 has nothing to cover.
  for (const Case c : {Case{0, 24, 6, 0}, Case{0, 25, 4, 0}, Case{14, 24, 4, 12}}) {
    SearchOptions options;
    options.first = c.first;
    options.last = c.last;
    options.span = c.span;
    const auto windows = bounded::hand_windows(options, c.capo);
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error(), kWindowBeyondNeckText);
  }
}

// A window is kept when the pinned pressed frets all lie inside it. An open string pins no
// position: (4, 15) does not contain fret 0 and is still kept.
TEST(HandWindows, PinnedFretsKeepOnlyTheWindowsHoldingThem) {
  const auto all = *bounded::hand_windows(SearchOptions{}, 0);
  std::array<std::optional<fret::StringFret>, fret::kStringCount> fixed{};
  // Fret 9 lies in the windows starting at 0, 4 and 8; the next one starts at 12 and is dropped.
  fixed[1] = fret::StringFret::at(9);
  fixed[5] = fret::StringFret::open();
  EXPECT_EQ(bounded::windows_holding(all, fixed), (std::vector<HandWindow>{{0, 11}, {4, 15}, {8, 19}}));
  // Fret 2 leaves just (0, 11), which ends before fret 14. Windows span twelve frets, so frets 2
  // and 14 can't share one, and the result is empty instead of an error.
  fixed[2] = fret::StringFret::at(2);
  fixed[3] = fret::StringFret::at(14);
  EXPECT_TRUE(bounded::windows_holding(all, fixed).empty());
}

// The first failing check decides the message. Several rows break more than one rule at once, so
// the text they expect shows which check runs earlier: capo before tuning, tuning before span,
// span before intent, intent before chord.
TEST(RealizeInWindow, ChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(domain::Document&, domain::Shape&, domain::VoicingIntent&, SearchOptions&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"capo before everything",
       [](domain::Document& d, domain::Shape&, domain::VoicingIntent& i, SearchOptions& o) {
         d.capo = 13;
         d.tuning = "Nonsense";
         o.span = 6;
         i.min_strings = 0;
       },
       "Capo must be 0\u201312"},
      {"tuning", [](domain::Document& d, domain::Shape&, domain::VoicingIntent&, SearchOptions& o) {
         d.tuning = "Nonsense";
         o.span = 6;
       }, "unsupported tuning: Nonsense"},
      {"open pitches", [](domain::Document& d, domain::Shape&, domain::VoicingIntent&, SearchOptions&) {
         // The pitches are MIDI note numbers, where C1 is 24, so a lowest string of 20 falls below
         // the accepted range.
         d.custom_tuning = fret::OpenPitches{20, 45, 50, 55, 59, 64};
       }, "Open-string pitches must be between C1 and C7"},
      {"span", [](domain::Document&, domain::Shape&, domain::VoicingIntent& i, SearchOptions& o) {
         o.span = 6;
         i.min_strings = 0;
       }, std::string(kWindowBeyondNeckText)},
      {"last", [](domain::Document&, domain::Shape&, domain::VoicingIntent&, SearchOptions& o) { o.last = 25; },
       std::string(kWindowBeyondNeckText)},
      {"intent", [](domain::Document&, domain::Shape& s, domain::VoicingIntent& i, SearchOptions&) {
         i.min_strings = 0;
         s.chord = "H7";
       }, "Invalid voicing intent"},
      {"chord", [](domain::Document&, domain::Shape& s, domain::VoicingIntent&, SearchOptions&) { s.chord = "H7"; },
       "invalid root: H7"},
      {"held frets", [](domain::Document&, domain::Shape&, domain::VoicingIntent& i, SearchOptions&) {
         // Both frets are on the neck, yet no automatic window holds 2 and 14 together, so the
         // request fails before any fingering is tried.
         i.fixed[0] = fret::StringFret::at(2);
         i.fixed[5] = fret::StringFret::at(14);
       }, std::string(kHeldFretsOutsideText)},
  };
  for (const Case& c : cases) {
    // Document, shape, intent and options are rebuilt for each row, so one row's changes can't
    // reach the next.
    domain::Document document;
    domain::Shape shape = chord_shape("Am");
    domain::VoicingIntent intent;
    SearchOptions options;
    c.change(document, shape, intent, options);
    const auto result = realize(document, shape, intent, options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

// Six muted strings without a symbol are answered directly: a single candidate with score 0 and no
// fingers, whose root is the key's tonic because no note sounds. The zero counters show that the
// search did not run.
TEST(RealizeInWindow, AnExplicitRestIsOneCandidateWithoutSearching) {
  domain::Document document;
  document.key.tonic = harmony::PitchClass::D;
  const domain::Shape rest{std::nullopt, frets("xxxxxx"), std::nullopt};
  const auto result = realize(document, rest);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->candidates.size(), 1u);
  const Candidate& c = result->candidates[0];
  EXPECT_EQ(c.label, "Rest");
  EXPECT_EQ(c.score, 0.0f);
  EXPECT_EQ(c.frets, frets("xxxxxx"));
  EXPECT_TRUE(c.pitch_classes.empty());
  EXPECT_TRUE(c.fingers.empty());
  EXPECT_EQ(c.root, harmony::PitchClass::D);
  EXPECT_EQ(result->examined, 0u);
  EXPECT_EQ(result->nodes, 0u);
  EXPECT_FALSE(result->limit_reached);

  // The caller's check still applies on this shortcut. Refusing the rest gives the same error as a
  // search that finds nothing.
  const CandidateCheck refuse([](const fret::Frets&) { return false; });
  const auto refused = realize(document, rest, {}, {}, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoFingeringText);
}

// Neither a symbol nor a sounding note says what to look for, so the request fails.
TEST(RealizeInWindow, WithoutAnyTargetThereIsNothingToSearch) {
  domain::Document document;
  domain::VoicingIntent pinned_open;
  // The pin is what separates this case from an explicit rest: the same muted shape with a default
  // intent is accepted as a rest, but a pinned string asks for a sound and so for a search.
  pinned_open.fixed[5] = fret::StringFret::open();
  const domain::Shape rest{std::nullopt, frets("xxxxxx"), std::nullopt};
  const domain::Shape empty{std::nullopt, std::nullopt, std::nullopt};
  for (const auto& [shape, intent] : {std::pair{rest, pinned_open}, std::pair{empty, domain::VoicingIntent{}}}) {
    const auto result = realize(document, shape, intent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNoMaterialText);
  }
}

// Without a symbol, the pitch classes of the placed frets become the target, and other fingerings
// of the same notes are found under the label "Notes".
TEST(RealizeInWindow, PlacedNotesWithoutASymbolAreTheMaterial) {
  domain::Document document;
  const domain::Shape notes{std::nullopt, frets("x32010"), std::nullopt}; // C E G
  const auto result = realize(document, notes);
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(result->candidates.empty());
  // In standard tuning x32010 sounds 48, 52, 55, 60 and 64, which modulo 12 gives 0, 4, 7, 0 and
  // 4.
  const std::set<std::uint8_t> expected{0, 4, 7};
  for (const Candidate& c : result->candidates) {
    EXPECT_EQ(c.label, "Notes");
    // A set ignores order and doubled notes, so the comparison asks that each candidate sound the
    // three classes and nothing else.
    std::set<std::uint8_t> sounding;
    for (const auto pc : c.pitch_classes) sounding.insert(pc.value());
    EXPECT_EQ(sounding, expected) << text(c.frets);
    EXPECT_EQ(c.root, 0); // the key's tonic
  }
}

// Neighbouring windows overlap, for example (0, 11) and (4, 15) on frets 4 to 11, so the same
// fingering can turn up in more than one of them. The merged list must hold it once.
TEST(RealizeInWindow, EveryFingeringOnceAndEveryOneAValidShape) {
  domain::Document document;
  const auto result = realize(document, chord_shape("Am"));
  ASSERT_TRUE(result) << result.error();
  std::set<std::string> seen;
  bool high = false;
  for (const Candidate& c : result->candidates) {
    // The insertion reports false for a text that is already in the set, which is how a repeated
    // fingering shows up.
    EXPECT_TRUE(seen.insert(text(c.frets)).second) << text(c.frets);
    EXPECT_TRUE(document.check_shape(domain::Shape{std::string("Am"), c.frets, std::nullopt}, {}));
    EXPECT_EQ(c.label, "Am");
    EXPECT_EQ(c.root, harmony::PitchClass::A);
    // The first window ends at fret 11, so a shape whose lowest pressed fret is 12 or more must
    // come from a later window.
    high = high || playability::lowest_pressed_fret(c.frets) >= 12;
  }
  EXPECT_TRUE(high); // the upper windows were searched too
  EXPECT_EQ(text(result->candidates.front().frets), "x02210");
  EXPECT_GT(result->nodes, 0u);
  EXPECT_GT(result->examined, 0u);
}

// The bonus is a subtraction of 8, since lower is better. Setting custom_tuning turns it off even
// when the pitches equal the standard ones, which makes the second run a baseline for the first.
TEST(RealizeInWindow, FamiliarAmLosesExactlyEightInStandardTuning) {
  domain::Document standard;
  domain::Document custom; // the same pitches, but a custom tuning earns no bonus
  custom.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 64};
  const auto a = realize(standard, chord_shape("Am"));
  const auto b = realize(custom, chord_shape("Am"));
  ASSERT_TRUE(a && b);
  // A missing shape is recorded as a test failure, and the 0 returned then just lets the test go
  // on.
  auto score = [](const BoundedRealization& r, std::string_view shape) {
    for (const Candidate& c : r.candidates) {
      if (c.frets == frets(shape)) return c.score;
    }
    ADD_FAILURE() << shape;
    return 0.0f;
  };
  EXPECT_EQ(score(*a, "x02210"), score(*b, "x02210") - 8.0f);
  // 577555 is no familiar shape for Am, so both runs give it the same score.
  EXPECT_EQ(score(*a, "577555"), score(*b, "577555"));
}

// With a symbol present the muted frets do not make the shape a rest: the chord is searched and
// names the candidates.
TEST(RealizeInWindow, ASoundingLabelEvenWhenTheSearchedShapeIsMuted) {
  domain::Document document;
  const domain::Shape muted_c{std::string("C"), frets("xxxxxx"), std::nullopt};
  const auto result = realize(document, muted_c);
  ASSERT_TRUE(result) << result.error();
  for (const Candidate& c : result->candidates) EXPECT_EQ(c.label, "C");
}

TEST(RealizeInWindow, TheCallersCheckFiltersCandidates) {
  domain::Document document;
  const CandidateCheck low_muted([](const fret::Frets& f) { return f[0].is_mute(); });
  const auto result = realize(document, chord_shape("C"), {}, {}, low_muted);
  ASSERT_TRUE(result);
  for (const Candidate& c : result->candidates) EXPECT_TRUE(c.frets[0].is_mute()) << text(c.frets);
}

// A first run that answers no throughout counts the questions. Later runs repeat the same request
// and say yes at one chosen question, which relies on the search asking the same number each time.
TEST(RealizeInWindow, CancellationAtAnyCheckpointReturnsNothingPartial) {
  domain::Document document;
  SearchOptions options;
  std::uint64_t calls = 0;
  auto counting = [&calls] {
    ++calls;
    return false;
  };
  ASSERT_TRUE(bounded::realize_in_window(document, chord_shape("G7"), {}, options, fret::CancelCheck(counting), {}));
  const std::uint64_t total = calls;
  ASSERT_GT(total, 20u);
  // Turning true at the k-th question, across every window including the
  // third and the final question after the ranking.
  for (std::uint64_t k = 1; k <= total; k += std::max<std::uint64_t>(1, total / 23)) {
    // The last question is tested explicitly because the steps of k may jump over it. It is the
    // one where a finished, ranked result would have to be thrown away.
    for (const std::uint64_t at : {k, total}) {
      std::uint64_t asked = 0;
      // The comparison is >= and not ==, so the probe goes on saying yes after its first yes, like
      // a real cancellation.
      auto probe = [&asked, at] { return ++asked >= at; };
      const auto result =
          bounded::realize_in_window(document, chord_shape("G7"), {}, options, fret::CancelCheck(probe), {});
      ASSERT_FALSE(result) << at;
      EXPECT_EQ(result.error(), kSearchCancelledText) << at;
    }
  }
}

TEST(RealizeInWindow, ACancellationInTheThirdWindowStopsAtOnce) {
  // Windows (0, 11) and (4, 15) are searched alone as single windows to learn
  // how many questions the first two windows of the automatic search ask:
  // one before the material, then per window one at its start, one at the
  // start of its search and one per 128 nodes; a single-window run adds one
  // after the ranking.
  domain::Document document;
  auto questions = [&](std::uint8_t first, std::uint8_t last) {
    SearchOptions options;
    options.first = first;
    options.last = last;
    std::uint64_t asked = 0;
    auto counting = [&asked] {
      ++asked;
      return false;
    };
    EXPECT_TRUE(bounded::realize_in_window(document, chord_shape("G7"), {}, options, fret::CancelCheck(counting), {}));
    return asked;
  };
  // Taking 2 from each single-window run removes the question before the material and the one
  // after the ranking, which leaves the questions that belong to the window itself.
  const std::uint64_t first_two = (questions(0, 11) - 2) + (questions(4, 15) - 2);
  for (const std::uint64_t into_third : {1u, 2u, 3u}) {
    // The leading 1 is the question before the material. If the two windows asked 10 and 12
    // questions, the values of at would be 24, 25 and 26: the third window's start, the start of
    // its search and the next question inside it.
    const std::uint64_t at = 1 + first_two + into_third;
    std::uint64_t asked = 0;
    auto probe = [&asked, at] { return ++asked >= at; };
    const auto result =
        bounded::realize_in_window(document, chord_shape("G7"), {}, SearchOptions{}, fret::CancelCheck(probe), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kSearchCancelledText);
    // The probe counts each call, so even one more question after the yes would make asked larger
    // than at.
    EXPECT_EQ(asked, at); // nothing ran after the first yes
  }
}

// An open string counts when its pitch, raised by the capo, belongs to the key's scale. With
// open_first off the answer is false for the six strings whatever the key.
TEST(OpenStringInKey, ScaleOfTheKeyWithTheCapo) {
  struct Case {
    bool open_first;
    harmony::PitchClass tonic;
    std::uint8_t capo;
    std::array<bool, 6> expected;
  };
  using P = harmony::PitchClass;
  // The open strings have the pitch classes 4, 9, 2, 7, 11 and 4. D sharp major holds 3, 5, 7, 8,
  // 10, 0 and 2, so just D and G pass. In C with capo 1 they become 5, 10, 3, 8, 0 and 5, of which
  // the two Fs and the C pass.
  const std::vector<Case> cases{
      {false, P::C, 0, {false, false, false, false, false, false}},
      {true, P::C, 0, {true, true, true, true, true, true}},
      {true, P::Ds, 0, {false, false, true, true, false, false}},
      {true, P::C, 1, {true, false, false, false, true, true}},
  };
  for (const Case& c : cases) {
    domain::Document document;
    document.key.tonic = c.tonic;
    document.capo = c.capo;
    for (std::size_t s = 0; s < 6; ++s) {
      EXPECT_EQ(bounded::open_string_in_key(c.open_first, document, s), c.expected[s]) << s;
    }
  }
  domain::Document document;
  // Valid string indices are 0 to 5; index 6 is treated as a broken invariant, not as a false
  // answer.
  EXPECT_THROW(bounded::open_string_in_key(true, document, 6), base::InvariantFailure);
}

// The base request is valid and each row spoils one field, so the error can be traced to that
// field. Numeric limits share one text, while a pin outside the window and an unreachable required
// note have their own.
TEST(GenerateCandidates, RefusesRequestsOutsideItsBounds) {
  VoicingSearch base;
  base.allowed = {0, 4, 7};
  base.required = {0, 4, 7};
  base.open_pitches = {40, 45, 50, 55, 59, 64};
  base.window = {0, 12};
  struct Case {
    const char* name;
    std::function<void(VoicingSearch&)> change;
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {"window", [](VoicingSearch& s) { s.window = {5, 4}; }, kInvalidBoundsText},
      {"last", [](VoicingSearch& s) { s.window = {0, 25}; }, kInvalidBoundsText},
      {"span", [](VoicingSearch& s) { s.span = 9; }, kInvalidBoundsText},
      {"strings", [](VoicingSearch& s) { s.min_strings = 7; }, kInvalidBoundsText},
      {"limit", [](VoicingSearch& s) { s.limit = 257; }, kInvalidBoundsText},
      {"pitch", [](VoicingSearch& s) { s.open_pitches[5] = 116; }, kInvalidBoundsText},
      {"pinned", [](VoicingSearch& s) { s.fixed[2] = fret::StringFret::at(14); }, kPinnedOutsideText},
      {"required", [](VoicingSearch& s) { s.required = {0, 4, 7, 10}; }, kRequiredOutsideText},
  };
  for (const Case& c : cases) {
    // The change is applied to a copy, so base stays valid for the following rows and for the
    // checks after the loop.
    VoicingSearch search = base;
    c.change(search);
    const auto result = generate_candidates(search, fret::CancelCheck(never));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // Pitch class 10 is required but not in allowed, which the last row refuses. Naming it as the
  // top note makes the same request acceptable.
  VoicingSearch reachable = base;
  reachable.required = {0, 4, 7, 10};
  reachable.top = 10; // a target makes the note reachable
  EXPECT_TRUE(generate_candidates(reachable, fret::CancelCheck(never)));

  // A yes from the first question on must produce the cancel error even for a valid request.
  auto always = [] { return true; };
  const auto cancelled = generate_candidates(base, fret::CancelCheck(always));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kSearchCancelledText);
}

// Neighbours must be strictly ordered by score and, on equal scores, by their strings. Two
// identical entries would compare equal on both and fail, so this also rules out adjacent
// duplicates.
TEST(GenerateCandidates, VoicingsComeBestFirst) {
  VoicingSearch search;
  search.allowed = {0, 4, 7};
  search.required = {0, 4, 7};
  search.open_pitches = {40, 45, 50, 55, 59, 64};
  search.window = {0, 12};
  const auto result = generate_candidates(search, fret::CancelCheck(never));
  ASSERT_TRUE(result);
  ASSERT_GT(result->voicings.size(), 10u);
  EXPECT_LE(result->voicings.size(), kWindowVoicingLimit);
  // Writing i + 1 < size() avoids size() - 1, which would wrap round for an empty list.
  for (std::size_t i = 0; i + 1 < result->voicings.size(); ++i) {
    const auto& a = result->voicings[i];
    const auto& b = result->voicings[i + 1];
    EXPECT_TRUE(total_order(a.score, b.score) < 0 ||
                (total_order(a.score, b.score) == 0 && string_key_order(a.frets, b.frets) < 0));
  }
}

// Steps 0 and 2 have a symbol but no frets and are realized. Step 3 already has frets, and step 1
// is the selected one, which is covered by the draft.
TEST(SearchShapes, RealizesTheDraftAndTheUnfrettedStepsButNotTheSelectedOne) {
  domain::Document document;
  document.steps.resize(4);
  document.steps[0].shape = chord_shape("Am");
  document.steps[1].shape = chord_shape("C");
  document.steps[2].shape = chord_shape("G");
  document.steps[3].shape = domain::Shape{std::string("E"), frets("022100"), std::nullopt};
  // Selecting the step loads its shape into the draft; that is why the draft's candidates are
  // labelled "C" although the test sets no draft shape.
  document.select_step(1);
  document.draft_intent.min_strings = 3;
  const ShapeSearchResult result = run::search_shapes(document, SearchOptions{}, fret::CancelCheck(never));
  ASSERT_TRUE(result.draft) << result.draft.error();
  EXPECT_EQ(result.draft->candidates.front().label, "C");
  ASSERT_EQ(result.step_realizations.size(), 2u);
  EXPECT_EQ(result.step_realizations[0].step, 0u);
  EXPECT_EQ(result.step_realizations[0].shape, document.steps[0].shape);
  EXPECT_EQ(text(result.step_realizations[0].frets), "x02210");
  EXPECT_EQ(result.step_realizations[1].step, 2u);
  // A step's realization carries the step's own intent, not draft_intent, which was changed above.
  EXPECT_EQ(result.step_realizations[1].intent, document.steps[2].intent);
}

// The draft's error stays in its own result and doesn't stop the steps from being searched.
TEST(SearchShapes, AFailedDraftStillReturnsTheSteps) {
  domain::Document document;
  document.draft = chord_shape("H");
  document.steps.resize(1);
  document.steps[0].shape = chord_shape("Am");
  const ShapeSearchResult result = run::search_shapes(document, SearchOptions{}, fret::CancelCheck(never));
  ASSERT_FALSE(result.draft);
  EXPECT_EQ(result.draft.error(), "invalid root: H");
  EXPECT_EQ(result.step_realizations.size(), 1u);
}

} // namespace
} // namespace engine::search
