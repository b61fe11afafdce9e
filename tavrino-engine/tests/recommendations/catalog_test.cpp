/*
 * Checks the list of chord recommendations for one place in a progression. A test first calls
 * select_target_step, which turns the cursor and the replace flag into a position with its
 * neighbours, then passes that target with a query to build_catalog, which returns the candidates
 * filtered and ordered. The order follows the relation to the key first, then deals the roots in
 * rounds, with pitch classes shared with the next and the previous step deciding what comes
 * earlier. The target holds step indices, so it belongs with the document it was made from. Pitch
 * classes are compared as numbers, with C as 0.
 */
#include "engine/service/recommendations/catalog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "domain/fixture.hpp"

namespace engine::recommendations::catalog {
namespace {

using domain::Document;
using domain::testing::frets;
using domain::testing::step;
using harmony::HarmonyRelation;
using harmony::PitchClass;

// C, Am and G, with frets listed from the lowest string up and x for a muted string. No cursor is
// set, so an insertion goes to the end unless a test selects a step.
Document three_steps() {
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0"), step("Am", "x 0 2 2 1 0"), step("G", "3 2 0 0 0 3")};
  return d;
}

std::vector<std::uint8_t> values(const std::vector<PitchClass>& classes) {
  std::vector<std::uint8_t> out;
  for (const PitchClass pc : classes) out.push_back(pc.value());
  return out;
}

struct TargetCase {
  const char* name;
  std::optional<std::size_t> cursor;
  bool replace;
  // Index of the step to replace, or the index the new step would get. previous and next are
  // indices into the progression as it stands before the change.
  std::size_t position;
  std::optional<std::size_t> previous;
  std::optional<std::size_t> next;
};

TEST(RecommendCatalogTarget, FollowsTheCursor) {
  // With the cursor on 0, replacing gives position 0 and next 1. Inserting gives position 1,
  // previous 0 and next 1, because the selected step becomes the neighbour before the new one and
  // step 1 has not moved yet.
  const TargetCase cases[] = {
      {"replace first", 0, true, 0, std::nullopt, 1},
      {"replace middle", 1, true, 1, 0, 2},
      {"replace last", 2, true, 2, 1, std::nullopt},
      {"insert after first", 0, false, 1, 0, 1},
      {"insert after last", 2, false, 3, 2, std::nullopt},
      {"append without selection", std::nullopt, false, 3, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    Document d = three_steps();
    d.cursor = c.cursor;
    const auto target = select_target_step(d, c.replace);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(target->position, c.position) << c.name;
    EXPECT_EQ(target->previous, c.previous) << c.name;
    EXPECT_EQ(target->next, c.next) << c.name;
    EXPECT_EQ(target->replace, c.replace) << c.name;
    EXPECT_FALSE(target->empty_progression) << c.name;
    EXPECT_TRUE(target->shapeless_neighbours.empty()) << c.name;
  }
}

TEST(RecommendCatalogTarget, ReplaceNeedsASelectedStep) {
  const auto target = select_target_step(three_steps(), true);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "Select a progression step before choosing a replacement");
  EXPECT_EQ(select_target_step(Document{}, true).error(),
            "Select a progression step before choosing a replacement");
}

TEST(RecommendCatalogTarget, EmptyProgressionAndShapelessNeighbours) {
  const auto empty = select_target_step(Document{}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty_progression);
  EXPECT_EQ(empty->position, 0u);
  EXPECT_FALSE(empty->previous);
  EXPECT_FALSE(empty->next);

  Document d = three_steps();
  d.steps[0].shape.frets.reset();
  d.steps[2].shape.frets.reset();
  d.cursor = 1;
  const auto target = select_target_step(d, true);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->shapeless_neighbours, (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(step_has_no_shape(d, 0));
  EXPECT_FALSE(step_has_no_shape(d, 1));
  // Index 3 is past the end, which gives false and not an error.
  EXPECT_FALSE(step_has_no_shape(d, 3));
}

TEST(RecommendCatalogShape, PitchClassesOfFretsThenSymbol) {
  // Classes come in the order they first sound, from the lowest string up, without repeats: x 0 2
  // 2 1 0 sounds A E A C E, which gives 9, 4, 0.
  const Document d;
  // x 3 2 0 1 0 sounds C E G C E.
  EXPECT_EQ(values(shape_pitch_classes(d, domain::testing::make_shape("C", frets("x 3 2 0 1 0")))),
            (std::vector<std::uint8_t>{0, 4, 7}));
  // Frets win over the symbol.
  EXPECT_EQ(values(shape_pitch_classes(d, domain::testing::make_shape("G", frets("x 0 2 2 1 0")))),
            (std::vector<std::uint8_t>{9, 4, 0}));
  EXPECT_EQ(values(shape_pitch_classes(d, domain::testing::make_shape("G7", std::nullopt))),
            (std::vector<std::uint8_t>{7, 11, 2, 5}));
  EXPECT_TRUE(shape_pitch_classes(d, domain::testing::make_shape("H7", std::nullopt)).empty());
  EXPECT_TRUE(shape_pitch_classes(d, domain::testing::make_shape(std::nullopt, std::nullopt)).empty());
  // Frets that are all muted still count as frets, so the symbol C is not used as a fallback.
  EXPECT_TRUE(shape_pitch_classes(d, domain::testing::make_shape("C", frets("x x x x x x"))).empty());
}

std::size_t rank(HarmonyRelation::Kind kind) {
  switch (kind) {
    case HarmonyRelation::Diatonic: return 0;
    case HarmonyRelation::SecondaryDominant: return 1;
    case HarmonyRelation::Borrowed: return 2;
    case HarmonyRelation::Chromatic: return 3;
  }
  return 4;
}

// Within one role, a root may follow itself only when no other root of the
// role has entries left for the round; and each root's entries keep the
// sorted order (shared with the next context, then the previous, descending).
void expect_dealt(const std::vector<RecommendationEntry>& entries) {
  // Entries are walked in runs [begin, end) of equal rank. This relies on the roles being grouped
  // already, which the calling test checks first.
  std::size_t begin = 0;
  while (begin < entries.size()) {
    std::size_t end = begin;
    while (end < entries.size() && rank(entries[end].relation.kind) == rank(entries[begin].relation.kind)) ++end;
    // Roots in order of first appearance, which is the order of the first round. It is taken from
    // the entries themselves, so this check covers the dealing pattern and not which root leads.
    std::vector<std::uint8_t> root_order;
    std::map<std::uint8_t, std::size_t> count;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t r = entries[i].chord.root().value();
      if (count[r]++ == 0) root_order.push_back(r);
    }
    // Rebuild the expected root sequence from the counts alone.
    std::vector<std::uint8_t> expected;
    std::map<std::uint8_t, std::size_t> used;
    // Each round takes one entry from every root that has some left, and a round that takes
    // nothing ends the loop. Counts of 3 for A, 1 for E and 2 for C give A E C A C A.
    for (bool took = true; took;) {
      took = false;
      for (const std::uint8_t r : root_order) {
        if (used[r] < count[r]) {
          ++used[r];
          expected.push_back(r);
          took = true;
        }
      }
    }
    std::map<std::uint8_t, std::pair<std::size_t, std::size_t>> last;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t r = entries[i].chord.root().value();
      ASSERT_EQ(r, expected[i - begin]) << "entry " << i;
      // Pairs compare the next count first and the previous count on a tie, so (2, 1) may follow
      // (2, 3) for the same root but (3, 0) may not.
      const std::pair<std::size_t, std::size_t> shared{entries[i].shared_next.size(),
                                                       entries[i].shared_previous.size()};
      if (last.contains(r)) {
        EXPECT_LE(shared, last[r]) << "entry " << i;
      }
      last[r] = shared;
    }
    begin = end;
  }
}

TEST(RecommendCatalogOrder, RolesInOrderAndRootsDealtInRounds) {
  Document d = three_steps();
  d.cursor = 0; // insert between C and Am: a secondary dominant of Am is E7
  const auto target = select_target_step(d, false);
  ASSERT_TRUE(target);
  const auto entries = build_catalog(d, RecommendationQuery{}, *target);
  // A default query filters nothing out, so the twelve roots each appear with the full chord
  // catalogue.
  ASSERT_EQ(entries.size(), 12u * harmony::kChordCatalogueSize);
  std::set<std::size_t> roles;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LE(rank(entries[i - 1].relation.kind), rank(entries[i].relation.kind)) << i;
    roles.insert(rank(entries[i].relation.kind));
  }
  EXPECT_EQ(roles.size(), 4u);
  expect_dealt(entries);

  // The first round of the diatonic group favours what the following Am shares.
  EXPECT_EQ(entries[0].relation.kind, HarmonyRelation::Diatonic);
  EXPECT_EQ(entries[0].shared_next.size(), 3u);
  std::set<std::uint8_t> first_round;
  // Inserting a root a second time fails, which marks the end of the first round. Within that
  // round the shared counts may not rise from one entry to the next.
  for (std::size_t i = 0; i < entries.size() && entries[i].relation.kind == HarmonyRelation::Diatonic; ++i) {
    if (!first_round.insert(entries[i].chord.root().value()).second) break;
    if (i > 0) {
      const auto prior = std::pair{entries[i - 1].shared_next.size(), entries[i - 1].shared_previous.size()};
      EXPECT_GE(prior, (std::pair{entries[i].shared_next.size(), entries[i].shared_previous.size()}));
    }
  }
  EXPECT_EQ(first_round.size(), 7u); // the seven scale roots

  const auto e7 = std::find_if(entries.begin(), entries.end(),
                               [](const RecommendationEntry& e) { return e.chord.symbol() == "E7"; });
  ASSERT_NE(e7, entries.end());
  EXPECT_EQ(e7->relation.kind, HarmonyRelation::SecondaryDominant);
  EXPECT_EQ(e7->degree, "III7");
  EXPECT_EQ(values(e7->target_outside_key), std::vector<std::uint8_t>{8});
  // E7 is E G# B D; C (x32010) sounds C E G, Am (x02210) A E C.
  EXPECT_EQ(values(e7->shared_previous), std::vector<std::uint8_t>{4});
  EXPECT_EQ(values(e7->shared_next), std::vector<std::uint8_t>{4});
}

TEST(RecommendCatalogFilter, RootCategoryAndScope) {
  Document d = three_steps();
  const auto target = select_target_step(d, false);
  ASSERT_TRUE(target);

  RecommendationQuery query;
  // Scope 0 lets diatonic chords through; scope 1 adds other relations but leaves out chromatic
  // ones.
  query.scope = 0;
  const auto diatonic = build_catalog(d, query, *target);
  ASSERT_FALSE(diatonic.empty());
  for (const auto& e : diatonic) EXPECT_EQ(e.relation.kind, HarmonyRelation::Diatonic) << e.chord.symbol();

  query.scope = 1;
  const auto related = build_catalog(d, query, *target);
  EXPECT_GT(related.size(), diatonic.size());
  for (const auto& e : related) EXPECT_NE(e.relation.kind, HarmonyRelation::Chromatic) << e.chord.symbol();

  query.scope = 7;
  query.root = 2;     // D
  query.category = 0; // triads
  const auto d_triads = build_catalog(d, query, *target);
  std::vector<std::string> symbols;
  for (const auto& e : d_triads) symbols.push_back(e.chord.symbol());
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"D", "D5", "Daug", "Ddim", "Dm"}));

  query.root = 2;
  query.category = 0;
  query.scope = 0; // only Dm and D5 are diatonic in C major
  EXPECT_EQ(build_catalog(d, query, *target).size(), 2u);
}

TEST(RecommendCatalogIntent, SlashBassAndKeptShape) {
  Document d = three_steps();
  d.steps[1].shape.chord = "Am/G";
  d.steps[1].shape.frets = frets("3 0 2 2 1 0");
  // Replacing carries over part of the step's intent: keep_shape and min_strings stay, while
  // author_fingering and material are cleared in the candidates.
  d.steps[1].intent.keep_shape = true;
  d.steps[1].intent.author_fingering = true;
  d.steps[1].intent.material = {PitchClass::A};
  d.steps[1].intent.min_strings = 4;
  // Gives the insertion further down a set flag to drop.
  d.draft_intent.keep_shape = true;
  d.cursor = 1;

  const auto replace = select_target_step(d, true);
  ASSERT_TRUE(replace);
  const auto replaced = build_catalog(d, RecommendationQuery{}, *replace);
  ASSERT_EQ(replaced.size(), 12u * harmony::kChordCatalogueSize);
  for (const auto& e : replaced) {
    ASSERT_TRUE(e.chord.symbol().ends_with("/G")) << e.chord.symbol();
    EXPECT_EQ(e.intent.bass, PitchClass::G);
    EXPECT_TRUE(e.intent.keep_shape);
    EXPECT_FALSE(e.intent.author_fingering);
    EXPECT_TRUE(e.intent.material.empty());
    EXPECT_EQ(e.intent.min_strings, 4);
    EXPECT_FALSE(e.realization);
    EXPECT_FALSE(e.realization_error);
  }

  // An insertion starts from the draft intent and never keeps the shape.
  const auto insert = select_target_step(d, false);
  ASSERT_TRUE(insert);
  const auto inserted = build_catalog(d, RecommendationQuery{}, *insert);
  ASSERT_FALSE(inserted.empty());
  EXPECT_FALSE(inserted.front().intent.keep_shape);
  EXPECT_EQ(inserted.front().intent.bass, std::nullopt);

  // A bass target of the intent wins over the slash bass.
  d.steps[1].intent.bass = PitchClass::E;
  // The target holds step indices, so it can be used again after the intent changes, and
  // build_catalog reads the new bass from the document. E from the intent then beats G from the
  // symbol.
  const auto with_bass = build_catalog(d, RecommendationQuery{}, *replace);
  EXPECT_TRUE(with_bass.front().chord.symbol().ends_with("/E"));
}

TEST(RecommendCatalogContext, EmptyProgressionUsesTheDraft) {
  Document d;
  // With no steps, the draft stands in as the previous step and there is no next one.
  d.draft = domain::testing::make_shape("G", frets("3 2 0 0 0 3"));
  const auto target = select_target_step(d, false);
  ASSERT_TRUE(target);
  RecommendationQuery query;
  query.root = 4;
  query.category = 0;
  query.scope = 0;
  const auto entries = build_catalog(d, query, *target);
  // Root 4 is E. Neither chord has a next step to share with, so the previous count decides their
  // order, 2 against 1.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].chord.symbol(), "Em"); // shares G and B, E5 only B
  EXPECT_EQ(entries[1].chord.symbol(), "E5");
  EXPECT_EQ(values(entries[0].shared_previous), (std::vector<std::uint8_t>{7, 11}));
  EXPECT_TRUE(entries[0].shared_next.empty());
}

} // namespace
} // namespace engine::recommendations::catalog
