#pragma once
// Documents and queries for the recommendation tests.
#include <string>

#include "domain/fixture.hpp"
#include "engine/service/recommendations/records.hpp"
#include "engine/settings/settings.hpp"

namespace engine::recommendations::testing {

using domain::testing::frets;
using domain::testing::step;

// A small hand window keeps the searches of a test cheap.
inline SearchOptions open_position() {
  SearchOptions options;
  options.first = 0;
  options.last = 5;
  return options;
}

inline RecommendationQuery query(std::uint8_t root, std::uint8_t category, std::uint8_t scope, bool replace,
                                 std::uint64_t page = 0) {
  RecommendationQuery q;
  q.root = root;
  q.category = category;
  q.scope = scope;
  q.replace = replace;
  q.page = page;
  return q;
}

// The hand of x 0 2 2 1 0: middle, ring and index fingers.
inline fret::AuthoredFingering am_hand() {
  fret::AuthoredFingering hand;
  hand.fingers = {fret::Finger::Unknown, fret::Finger::Unknown, fret::Finger::Middle,
                  fret::Finger::Ring,    fret::Finger::Index,   fret::Finger::Unknown};
  return hand;
}

// C, a step to replace, and G; the cursor on the middle step, the draft mirroring it.
inline domain::Document around(domain::Step middle) {
  domain::Document d;
  d.steps = {step("C", "x 3 2 0 1 0"), std::move(middle), step("G", "3 2 0 0 0 3")};
  d.select_step(1);
  return d;
}

} // namespace engine::recommendations::testing
