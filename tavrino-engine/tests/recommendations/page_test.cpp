/*
 * Checks how a chord catalogue is cut into pages of sixteen and what a request gets back: entries
 * with totals, or an error text. The build functions take a document, a query and search options,
 * and build_page also takes a cancel token. Pages are compared with the full list from
 * catalog::build_catalog for the same target, so entry i of page p must be element p * 16 + i.
 * Page numbers count from zero in queries and from one in messages.
 */
#include "engine/service/recommendations/page.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/service/recommendations/catalog.hpp"
#include "engine/service/recommendations/realization.hpp"
#include "recommend_fixture.hpp"

namespace engine::recommendations {
namespace {

using namespace testing;

// The count rounds up and does not drop below one: 17 entries need 2 pages, 972 need 61 because 60
// full pages hold only 960, and 0 entries still give 1.
TEST(RecommendPage, CountOfPagesOfSixteen) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {972, 61}};
  for (const auto& [entries, pages] : cases) EXPECT_EQ(page_count(entries), pages) << entries;
  EXPECT_EQ(page_range_text(1, 1), "Recommendation page 2 is outside 1 pages");
}

TEST(RecommendPage, EmptyCatalogueHasOnePage) {
  // No chord on C# is diatonic in C major.
  const domain::Document d;
  const auto page = build_page_now(d, query(1, kAnyCategory, 0, false), open_position());
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->entries.empty());
  EXPECT_EQ(page->total, 0u);
  EXPECT_EQ(page->pages, 1u);
  EXPECT_EQ(page->document, d);

  // Index 1 lies past the single page, so even an empty catalogue refuses it instead of returning
  // another empty page.
  const auto beyond = build_page_now(d, query(1, kAnyCategory, 0, false, 1), open_position());
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "Recommendation page 2 is outside 1 pages");
}

TEST(RecommendPage, LastPageHoldsTheRemainder) {
  // 81 chords on C: five full pages and one entry on the sixth.
  domain::Document d;
  d.draft = domain::testing::make_shape("G", frets("3 2 0 0 0 3"));
  RecommendationQuery q = query(0, kAnyCategory, 2, false, 5);
  q.reserved = 0xfeedu;
  const auto page = build_page_now(d, q, open_position());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->total, 81u);
  EXPECT_EQ(page->pages, 6u);
  EXPECT_EQ(page->query, q);
  ASSERT_EQ(page->entries.size(), 1u);
  const auto target = catalog::select_target_step(d, false);
  ASSERT_TRUE(target);
  EXPECT_EQ(page->target, *target);
  const auto all = catalog::build_catalog(d, q, *target);
  // Five full pages cover elements 0 to 79, so the one entry on page index 5 is element 80.
  EXPECT_EQ(page->entries[0].chord, all[80].chord);
  const RecommendationEntry& entry = page->entries[0];
  // Comparing the two flags with != is an exclusive or: the entry holds a realization or the
  // reason there is none, but not both and not neither.
  EXPECT_TRUE(entry.realization.has_value() != entry.realization_error.has_value());

  const auto beyond = build_page_now(d, query(0, kAnyCategory, 2, false, 6), open_position());
  EXPECT_EQ(beyond.error(), "Recommendation page 7 is outside 6 pages");
}

TEST(RecommendPage, FullPageRealizesSixteenEntries) {
  domain::Document d = around(step("Am", "x 0 2 2 1 0"));
  const auto page = build_page_now(d, query(kAnyRoot, kAnyCategory, 0, true), open_position());
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->entries.size(), kRecommendationPageSize);
  // Rebuilding the list with the target the page reports makes both sides start from the same
  // step.
  const auto all = catalog::build_catalog(d, query(kAnyRoot, kAnyCategory, 0, true), page->target);
  EXPECT_EQ(page->total, all.size());
  for (std::size_t i = 0; i < page->entries.size(); ++i) {
    const RecommendationEntry& e = page->entries[i];
    EXPECT_EQ(e.chord, all[i].chord);
    ASSERT_TRUE(e.realization.has_value() || e.realization_error.has_value()) << e.chord.symbol();
    // An entry may carry only an error text. One with a shape must be named after its own chord
    // and pass the document's check against the entry's intent.
    if (e.realization) {
      EXPECT_EQ(e.realization->shape.chord, e.chord.symbol());
      EXPECT_TRUE(d.check_shape(e.realization->shape, e.intent)) << e.chord.symbol();
    }
  }
}

TEST(RecommendPage, RefusalsBeforeAnyWork) {
  domain::Document d = around(step("Am", "x 0 2 2 1 0"));
  // Replacing needs a selected step. With the cursor cleared the request fails rather than turning
  // into an insertion.
  d.cursor.reset();
  d.draft_intent = {};
  EXPECT_EQ(build_page_now(d, query(9, 0, 0, true), open_position()).error(),
            "Select a progression step before choosing a replacement");

  domain::Document bad = around(step("Am", "x 0 2 2 1 0"));
  // This tempo makes the document itself invalid, and that error comes back in place of a page.
  bad.bpm = 20;
  EXPECT_EQ(build_page_now(bad, query(9, 0, 0, false), open_position()).error(), "Invalid capo or tempo");

  const std::atomic<std::uint64_t> counter{1};
  // The token holds generation 0 while the counter stands at 1, so it counts as cancelled. The
  // token further down matches the counter, and the same request succeeds.
  const CancelToken stale(counter, 0);
  EXPECT_EQ(build_page(around(step("Am", "x 0 2 2 1 0")), query(9, 0, 0, false), open_position(), stale).error(),
            "Recommendation search cancelled");
  const CancelToken live(counter, 1);
  EXPECT_TRUE(build_page(around(step("Am", "x 0 2 2 1 0")), query(9, 0, 0, false), open_position(), live));
}

TEST(RecommendPage, KeptShapeRealizesOrExplainsWhyNot) {
  domain::Step am = step("Am", "x 0 2 2 1 0");
  am.shape.authored_fingering = am_hand();
  // Keeping the shape leaves the search no choice: the pool is this one voicing, so a chord either
  // realizes with exactly these frets and fingers or is refused.
  am.intent.keep_shape = true;
  const domain::Document d = around(am);
  ASSERT_TRUE(d.validate()) << d.validate().error().text;

  // A triads on A in C major: Am and A5.
  const auto page = build_page_now(d, query(9, 0, 0, true), open_position());
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->entries.size(), 2u);

  const RecommendationEntry& am_entry = page->entries[0];
  EXPECT_EQ(am_entry.chord.symbol(), "Am");
  ASSERT_TRUE(am_entry.realization) << am_entry.realization_error.value_or("");
  EXPECT_EQ(am_entry.realization->shape.frets, frets("x 0 2 2 1 0"));
  EXPECT_EQ(am_entry.realization->shape.authored_fingering, am_hand());
  EXPECT_EQ(am_entry.realization->pool_size, 1u);
  EXPECT_FALSE(am_entry.realization->pool_truncated);

  // A5 is A and E only; the kept shape sounds C as well.
  const RecommendationEntry& a5 = page->entries[1];
  EXPECT_EQ(a5.chord.symbol(), "A5");
  EXPECT_FALSE(a5.realization);
  EXPECT_EQ(a5.realization_error, "The kept shape does not realize this target under its authored voice constraints");
}

} // namespace
} // namespace engine::recommendations
