/*
 * Checks how a fret pattern is given fingers, how a score and shape map to a difficulty tier, and
 * how a voicing is profiled for its fixed cost. The profile's finger count falls back to the
 * number of stopped strings when no hand fits. Finger assignments number strings 6 to 1 from low
 * to high, but the voices of a profile use indexes 0 to 5, so string 5 in one is index 1 in the
 * other.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fret/material/search/hand.hpp"
#include "fret/phrase/weights.hpp"
#include "support/frets.hpp"

namespace fret {
namespace {

using testing::X;
using testing::O;
using testing::F;

TEST(AssignFingers, OpenC) {
  const auto hand = traversal::assign_fingers({X, F(3), F(2), O, F(1), O}, true);
  ASSERT_TRUE(hand.has_value());
  EXPECT_EQ(hand->assignments, (FingerAssignments{{5, 3, 3}, {4, 2, 2}, {2, 1, 1}}));
  EXPECT_EQ(hand->fingers_used, 3u);
  EXPECT_FALSE(hand->barre.has_value());
}

TEST(AssignFingers, EFormFBarre) {
  const auto hand = traversal::assign_fingers({F(1), F(3), F(3), F(2), F(1), F(1)}, true);
  ASSERT_TRUE(hand.has_value());
  EXPECT_EQ(hand->barre, (HandBarre{1, 6, 1, 1}));
  // The barre puts finger 1 on the three strings stopped at fret 1; the two notes at fret 3 get
  // fingers 3 and 4 from the lower string up.
  EXPECT_EQ(hand->assignments,
            (FingerAssignments{{6, 1, 1}, {5, 3, 3}, {4, 3, 4}, {3, 2, 2}, {2, 1, 1}, {1, 1, 1}}));
  EXPECT_EQ(hand->fingers_used, 4u);
  // Without a barre the same shape needs six fingers.
  EXPECT_FALSE(traversal::assign_fingers({F(1), F(3), F(3), F(2), F(1), F(1)}, false));
}

TEST(AssignFingers, OpenAWithAndWithoutBarre) {
  const Frets a{X, O, F(2), F(2), F(2), O};
  const auto barred = traversal::assign_fingers(a, true);
  ASSERT_TRUE(barred.has_value());
  // The barre ends at string 2, so the open high E beside it can still ring.
  EXPECT_EQ(barred->barre, (HandBarre{2, 4, 2, 1}));
  EXPECT_EQ(barred->fingers_used, 1u);
  const auto plain = traversal::assign_fingers(a, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->assignments, (FingerAssignments{{4, 2, 1}, {3, 2, 2}, {2, 2, 3}}));
  EXPECT_FALSE(plain->barre.has_value());
}

TEST(AssignFingers, BarreRules) {
  struct Case {
    const char* name;
    Frets frets;
    bool playable;
    std::optional<HandBarre> barre;
    std::uint64_t fingers;
  };
  // A barre at the lowest fret needs three adjacent strings or enough reach: 3 5 5 4 3 x joins
  // strings 6 and 2, while 3 5 5 3 x x covers one string less and takes four fingers. An open
  // string inside the range rules it out.
  const std::vector<Case> cases{
      {"no presses", {O, O, O, O, O, O}, true, std::nullopt, 0},
      {"four frets, four fingers", {F(1), F(2), F(3), F(4), X, X}, true, std::nullopt, 4},
      {"a fifth fret is too many", {F(1), F(2), F(3), F(4), F(5), X}, false, std::nullopt, 0},
      {"three adjacent at the lowest fret", {X, F(1), F(1), F(1), F(2), F(3)}, true,
       HandBarre{1, 5, 3, 1}, 3},
      {"strings 6 and 2 are wide enough", {F(3), F(5), F(5), F(4), F(3), X}, true,
       HandBarre{3, 6, 2, 1}, 4},
      {"strings 6 and 3 are not", {F(3), F(5), F(5), F(3), X, X}, true, std::nullopt, 4},
      {"never over an open string", {F(2), O, F(2), F(2), X, X}, true, std::nullopt, 3},
      {"A-form B barre at 2", {X, F(2), F(4), F(4), F(4), F(2)}, true, HandBarre{2, 5, 1, 1}, 4},
      {"drop-D power chord", {F(5), F(5), F(5), X, X, X}, true, HandBarre{5, 6, 4, 1}, 1},
  };
  for (const auto& c : cases) {
    const auto hand = traversal::assign_fingers(c.frets, true);
    ASSERT_EQ(hand.has_value(), c.playable) << c.name;
    if (!hand) continue;
    EXPECT_EQ(hand->barre, c.barre) << c.name;
    EXPECT_EQ(hand->fingers_used, c.fingers) << c.name;
  }
}

TEST(DifficultyTier, Thresholds) {
  const Frets open_c{X, F(3), F(2), O, F(1), O};
  const Frets span3{X, F(3), X, X, F(1), X}; // highest 3, span 2 (the widest below fret 4)
  const Frets span4{F(1), F(5), X, X, X, X};
  // Tier 0 takes a score up to 5.5, no barre and no fret above 3; tier 1 takes a score up to 11.5.
  // Frets 1 and 6 span 5, which gives tier 2 even at 2.0, and NaN falls to tier 2 as well. Both
  // limits are exact in float, so the inclusive edge can be tested.
  EXPECT_EQ(voicing::difficulty_tier(5.45f, open_c, false), 0);
  EXPECT_EQ(voicing::difficulty_tier(5.5f, span3, false), 0);
  EXPECT_EQ(voicing::difficulty_tier(5.5f, {O, O, O, O, O, O}, false), 0);
  EXPECT_EQ(voicing::difficulty_tier(5.5f, span3, true), 1);
  EXPECT_EQ(voicing::difficulty_tier(5.5f, {X, X, F(4), X, X, X}, false), 1);
  EXPECT_EQ(voicing::difficulty_tier(5.5f, span4, false), 1);
  EXPECT_EQ(voicing::difficulty_tier(11.5f, open_c, true), 1);
  EXPECT_EQ(voicing::difficulty_tier(11.6f, open_c, false), 2);
  EXPECT_EQ(voicing::difficulty_tier(2.0f, {F(1), F(6), X, X, X, X}, false), 2);
  EXPECT_EQ(voicing::difficulty_tier(std::nanf(""), open_c, false), 2);
  EXPECT_EQ(voicing::highest_pressed_fret(open_c), 3);
  EXPECT_EQ(voicing::highest_pressed_fret({O, O, X, X, O, O}), 0);
}

TEST(StaticCost, ProfilesRealShapes) {
  const Weights w = Weights::defaults();
  const Voicing c{{std::nullopt, 48, 52, 55, 60, 64}, {X, F(3), F(2), O, F(1), O}};
  const auto pc = voicing::static_cost(c, w.static_span, w.static_fingers, w.static_barre);
  EXPECT_EQ(pc.static_cost, 2u + 3u);
  EXPECT_EQ(pc.fingers, std::optional<std::uint8_t>(3));
  EXPECT_EQ(pc.barre, std::optional<bool>(false));
  EXPECT_EQ(pc.hand_fret, std::optional<std::uint8_t>(1));
  EXPECT_EQ(pc.fretted, 3);
  EXPECT_EQ(pc.span, 2);
  // The profile points at the voicing it was given, so the voicing has to outlive it.
  EXPECT_EQ(pc.voicing, &c);
  EXPECT_EQ(pc.voices.front(), (Voice{1, 48}));
  EXPECT_EQ(pc.voices.back(), (Voice{5, 64}));

  const Voicing f{{41, 48, 53, 57, 60, 65}, {F(1), F(3), F(3), F(2), F(1), F(1)}};
  // Three different weights, so a mix-up would change the total: 6 for the span of 2, 20 for four
  // fingers and 7 for the barre, 33 in all.
  const auto pf = voicing::static_cost(f, 3, 5, 7);
  EXPECT_EQ(pf.static_cost, 3u * 2 + 5u * 4 + 7u * 1);

  // No hand: every stopped string counts as a finger.
  const Voicing stretch{{41, 47, 53, 59, 64, std::nullopt}, {F(1), F(2), F(3), F(4), F(5), X}};
  const auto ps = voicing::static_cost(stretch, 1, 1, 1);
  EXPECT_FALSE(ps.fingers.has_value());
  EXPECT_FALSE(ps.barre.has_value());
  // Span 4 plus five stopped strings; the unknown barre adds nothing.
  EXPECT_EQ(ps.static_cost, 4u + 5u);

  const Voicing open{{40, 45, 50, 55, 59, 64}, {O, O, O, O, O, O}};
  const auto po = voicing::static_cost(open, 1, 1, 1);
  EXPECT_FALSE(po.hand_fret.has_value());
  EXPECT_EQ(po.fingers, std::optional<std::uint8_t>(0));
  EXPECT_EQ(po.static_cost, 0u);
}

TEST(StaticCost, VoicesFollowPitchNotStrings) {
  // A 12th-fret A string (57) above the open D (50) and G (55) strings; unison E on 2 and 1.
  const Voicing crossed{{std::nullopt, 57, 50, 55, 64, 64}, {X, F(12), O, O, F(5), O}};
  const auto p = voicing::static_cost(crossed, 1, 1, 1);
  ASSERT_EQ(p.voices.size(), 5u);
  const std::vector<Voice> got(p.voices.begin(), p.voices.end());
  // Sorted by pitch, so 57 on index 1 follows 55 on index 3; the two 64s are ordered by string
  // index.
  EXPECT_EQ(got, (std::vector<Voice>{{2, 50}, {3, 55}, {1, 57}, {4, 64}, {5, 64}}));
}

} // namespace
} // namespace fret
