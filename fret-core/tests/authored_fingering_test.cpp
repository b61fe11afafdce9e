/*
 * Tests the validation of hand-written fingerings and the two operations that carry a fingering
 * over to a changed shape. Validation is exercised with accepted hands, one case per kind of
 * failure, and the limit on the number of barres. The edit tests check which fingers and barres
 * survive when a string is opened or the whole shape slides. Shapes and finger lists are written
 * from string 6 to string 1, whereas results and errors use string numbers, so index 0 is string
 * 6.
 */
#include <gtest/gtest.h>

#include "fret/authored/cells/edited.hpp"
#include "fret/authored/validation/checks.hpp"
#include "support/frets.hpp"

namespace fret {
namespace {

using E = AuthoredFingeringError;
using testing::X;
using testing::O;
using testing::F;
constexpr Finger U = Finger::Unknown;
constexpr Finger I = Finger::Index;
constexpr Finger M = Finger::Middle;
constexpr Finger R = Finger::Ring;
constexpr Finger L = Finger::Little;

// E-form F major barre: index across fret 1, ring on string 5, little on 4, middle on 3.
const Frets kFBarre{F(1), F(3), F(3), F(2), F(1), F(1)};
// A barre is written as fret, first string, last string and finger, with the higher string number
// first. Here the index finger covers strings 6 to 1 at fret 1.
AuthoredFingering f_barre_hand() { return {{I, R, L, M, I, I}, {{1, 6, 1, I}}}; }

// Returns nullopt when the fingering is accepted and the error otherwise, so that both outcomes
// can be compared in one expression.
std::optional<AuthoredFingeringError> failure(const AuthoredFingering& hand, const Frets& frets,
                                              std::uint8_t limit = 24) {
  auto r = checks::check_fingering(hand, frets, limit);
  if (r) return std::nullopt;
  return r.error();
}

TEST(CheckFingering, AcceptsRealHands) {
  EXPECT_EQ(failure(f_barre_hand(), kFBarre), std::nullopt);
  // Open C with its usual fingers; a finger on a muted string is allowed.
  EXPECT_EQ(failure({{M, R, M, U, I, U}, {}}, {X, F(3), F(2), O, F(1), O}), std::nullopt);
  // A-form barre at 5 (D major) with a ring-finger barre on strings 4 to 2.
  EXPECT_EQ(failure({{U, I, R, R, R, I}, {{5, 5, 1, I}, {7, 4, 2, R}}},
                    {X, F(5), F(7), F(7), F(7), F(5)}),
            std::nullopt);
}

// Each case names the one error expected. String numbers are 6 minus the array index, so F(0) in
// second place is reported as string 5, while barre errors first give the barre's index in the
// list. The first case breaks several rules at once to show that the neck range is reported ahead
// of them. In the last, string 3 sounds at fret 2 beneath a barre at fret 3, which gives barre 0
// and string 3.
TEST(CheckFingering, ReportsEachFailure) {
  struct Case {
    const char* name;
    AuthoredFingering hand;
    Frets frets;
    std::uint8_t limit;
    AuthoredFingeringError error;
  };
  const std::vector<Case> cases{
      {"neck range wins over everything", {{I, I, I, I, I, I}, {{0, 3, 3, U}}}, {F(0), O, O, O, O, O},
       25, E::InvalidNeckRange{}},
      {"fret zero", {}, {O, F(0), O, O, O, O}, 24, E::InvalidShapeFret{5, 0}},
      {"capo 5 limit 19", {}, {O, O, O, O, O, F(20)}, 19, E::InvalidShapeFret{1, 20}},
      {"finger on open string 2", {{U, U, U, U, I, U}, {}}, {X, F(3), F(2), O, O, O}, 24,
       E::FingerOnOpenString{2}},
      {"single-string barre", {{}, {{3, 3, 3, I}}}, {X, X, X, F(3), X, X}, 24,
       E::InvalidBarreRange{0}},
      {"string number 7", {{}, {{3, 7, 1, I}}}, {X, X, X, F(3), X, X}, 24, E::InvalidBarreRange{0}},
      {"reversed range", {{}, {{3, 1, 6, I}}}, {X, X, X, F(3), X, X}, 24, E::InvalidBarreRange{0}},
      {"barre fret zero", {{}, {{0, 6, 1, I}}}, {X, X, X, X, X, X}, 24, E::InvalidBarreFret{0}},
      {"barre above limit", {{}, {{20, 6, 1, I}}}, {X, X, X, X, X, X}, 19, E::InvalidBarreFret{0}},
      {"duplicate", {{}, {{1, 6, 1, I}, {3, 5, 4, R}, {1, 6, 1, I}}}, kFBarre, 24,
       E::DuplicateBarre{0, 2}},
      {"over open string 1", {{}, {{1, 6, 1, I}}}, {X, F(3), F(3), F(2), F(1), O}, 24,
       E::BarreOverOpen{0, 1}},
      {"above a lower stopped fret", {{}, {{3, 4, 1, I}}}, {X, X, F(5), F(2), F(5), F(5)}, 24,
       E::BarreAboveSoundingFret{0, 3}},
  };
  for (const auto& c : cases) {
    // An accepted hand gives nullopt, which can't equal a wrapped error, so a case that wrongly
    // passes also fails here and is identified by its name.
    EXPECT_EQ(failure(c.hand, c.frets, c.limit), std::optional(c.error)) << c.name;
  }
}

TEST(CheckFingering, BarreLimits) {
  // A barre over a muted bass string passes; over fret 5 with a barre at 3 passes.
  EXPECT_EQ(failure({{}, {{1, 6, 1, I}}}, {X, F(3), F(3), F(2), F(1), F(1)}), std::nullopt);
  // The same barre as in the last failure case, but string 3 is now at fret 5. Fretting above a
  // barre is allowed; only a lower stopped fret under it is refused.
  EXPECT_EQ(failure({{}, {{3, 4, 1, I}}}, {X, X, F(5), F(5), F(5), F(5)}), std::nullopt);

  AuthoredFingering many;
  // All strings sit at fret 24, so none of the barres at frets 1 to 16 lies above a sounding fret.
  const Frets high{F(24), F(24), F(24), F(24), F(24), F(24)};
  // Two barres per fret over 16 frets make exactly 32. Their different string ranges keep them
  // from counting as duplicates.
  for (std::uint8_t fret = 1; fret <= 16 && many.barres.size() < 32; ++fret) {
    many.barres.push_back({fret, 6, 1, I});
    many.barres.push_back({fret, 5, 2, M});
  }
  ASSERT_EQ(many.barres.size(), 32u);
  EXPECT_EQ(failure(many, high), std::nullopt);
  // The 33rd barre is refused before any barre is looked at, even an invalid one.
  many.barres.push_back({0, 1, 6, U});
  // The added barre has fret 0 and a reversed range, so either of those errors would appear if the
  // barres were examined before they were counted.
  EXPECT_EQ(failure(many, high), std::optional<AuthoredFingeringError>(E::TooManyBarres{}));
}

// Fixes the exact debug wording: errors with data list their named fields in braces, while an
// error without data prints only its name.
TEST(AuthoredFingeringError, DebugText) {
  EXPECT_EQ(debug_text(E::FingerOnOpenString{2}), "FingerOnOpenString { string: 2 }");
  EXPECT_EQ(debug_text(E::TooManyBarres{}), "TooManyBarres");
  EXPECT_EQ(debug_text(E::InvalidShapeFret{1, 20}), "InvalidShapeFret { string: 1, fret: 20 }");
  EXPECT_EQ(debug_text(E::DuplicateBarre{0, 3}), "DuplicateBarre { first: 0, second: 3 }");
  EXPECT_EQ(debug_text(E::BarreAboveSoundingFret{1, 4}),
            "BarreAboveSoundingFret { barre: 1, string: 4 }");
}

// String 1 lies under the full barre but outside the one on strings 5 to 4, so only the full barre
// goes. String 1 loses its finger, and the other strings keep theirs, including the index on
// strings 6 and 2 that had belonged to the removed barre.
TEST(EditCell, OpeningAStringReleasesItsFingerAndTheBarresOverIt) {
  // Two barres: the full one at fret 1 and a short one at fret 3 on strings 5 to 4.
  AuthoredFingering hand = f_barre_hand();
  hand.barres.push_back({3, 5, 4, R});
  const Frets after{F(1), F(3), F(3), F(2), F(1), O}; // string 1 clicked open
  const auto r = edited::edit_cell(hand, kFBarre, after, 24);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->released_strings, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(r->removed_barres, (std::vector<AuthoredBarre>{{1, 6, 1, I}}));
  EXPECT_EQ(r->fingering.barres, (std::vector<AuthoredBarre>{{3, 5, 4, R}}));
  EXPECT_EQ(r->fingering.fingers, (std::array<Finger, 6>{I, R, L, M, I, U}));
  // Rebuilds the starting hand from scratch, because comparing with a copy of hand would prove
  // nothing if the copy were taken after the edit.
  EXPECT_EQ(hand, [] {
    AuthoredFingering h = f_barre_hand();
    h.barres.push_back({3, 5, 4, R});
    return h;
  }()) << "the input is not changed";
}

TEST(EditCell, ErrorsComeFromTheOldThenTheNewShape) {
  // The index finger on string 1 is wrong for the all-open old shape but would fit fret 1 of the
  // new one, so this error can only come from checking the old shape.
  const AuthoredFingering bad{{U, U, U, U, U, I}, {}};
  EXPECT_EQ(edited::edit_cell(bad, {O, O, O, O, O, O}, kFBarre, 24).error(),
            AuthoredFingeringError(E::FingerOnOpenString{1}));
  // Here the old shape and hand are valid, so the error must come from the fret 0 on string 1 of
  // the new shape.
  EXPECT_EQ(edited::edit_cell(f_barre_hand(), kFBarre, {F(1), F(3), F(3), F(2), F(1), F(0)}, 24)
                .error(),
            AuthoredFingeringError(E::InvalidShapeFret{1, 0}));
}

// Moving down by 1 takes the strings at fret 1 to the nut, where they are open and can't hold a
// finger. Strings 6, 2 and 1 are released and the barre, which would land on fret 0, is removed.
// Strings 5, 4 and 3 stay pressed and keep their fingers.
TEST(FollowStringMovement, SlidingDownToTheNutRemovesTheBarre) {
  const Frets after{O, F(2), F(2), F(1), O, O}; // F barre moved down by 1: open E
  const auto r = edited::follow_string_movement(f_barre_hand(), kFBarre, after, -1, 24);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->released_strings, (std::vector<std::uint8_t>{6, 2, 1}));
  EXPECT_EQ(r->removed_barres, (std::vector<AuthoredBarre>{{1, 6, 1, I}}));
  EXPECT_TRUE(r->fingering.barres.empty());
  EXPECT_EQ(r->fingering.fingers, (std::array<Finger, 6>{U, R, L, M, U, U}));
  EXPECT_TRUE(r->stopped_strings.empty());
}

// The reverse case: sliding up by 2 puts the open strings 6, 2 and 1 at fret 2, so they are
// reported as newly stopped and nothing is released.
TEST(FollowStringMovement, SlidingUpStopsOpenStringsAndMovesBarres) {
  const AuthoredFingering open_e{{U, M, R, I, U, U}, {}};
  const Frets before{O, F(2), F(2), F(1), O, O};
  const Frets after{F(2), F(4), F(4), F(3), F(2), F(2)};
  const auto r = edited::follow_string_movement(open_e, before, after, 2, 24);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stopped_strings, (std::vector<std::uint8_t>{6, 2, 1}));
  EXPECT_TRUE(r->released_strings.empty());

  // A barre moves with the shape and keeps its string range and finger, going from fret 1 to fret
  // 3.
  const auto moved = edited::follow_string_movement(
      f_barre_hand(), kFBarre, {F(3), F(5), F(5), F(4), F(3), F(3)}, 2, 24);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->fingering.barres, (std::vector<AuthoredBarre>{{3, 6, 1, I}}));

  // String 4 moved by 1 instead of 2.
  EXPECT_EQ(edited::follow_string_movement(open_e, before, {F(2), F(4), F(3), F(3), F(2), F(2)}, 2,
                                           24)
                .error(),
            AuthoredFingeringError(E::InconsistentShift{4}));
  // A muted string must stay muted.
  EXPECT_EQ(edited::follow_string_movement({}, {X, O, O, O, O, O}, {F(2), F(2), F(2), F(2), F(2),
                                                                    F(2)},
                                           2, 24)
                .error(),
            AuthoredFingeringError(E::InconsistentShift{6}));
}

// The old shape at fret 18 passes a limit of 18, but its move to fret 19 doesn't. Strings 6 and 1
// both exceed the limit, and string 6 is the one reported.
TEST(FollowStringMovement, MovedShapeMustStayWithinTheLimit) {
  const AuthoredFingering hand{{I, U, U, U, U, I}, {{18, 6, 1, I}}};
  const Frets before{F(18), X, X, X, X, F(18)};
  const Frets after{F(19), X, X, X, X, F(19)};
  const auto r = edited::follow_string_movement(hand, before, after, 1, 18);
  // The new shape's fret 19 is beyond the limit of 18.
  EXPECT_EQ(r.error(), AuthoredFingeringError(E::InvalidShapeFret{6, 19}));
  // The same move with the limit raised to 19 succeeds, which shows that the limit is inclusive
  // and was the sole reason for the refusal. The barre follows to fret 19 although the strings
  // between its ends are muted.
  const auto ok = edited::follow_string_movement(hand, before, after, 1, 19);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->fingering.barres, (std::vector<AuthoredBarre>{{19, 6, 1, I}}));
}

} // namespace
} // namespace fret
