/*
 * Builds one page of recommendations, optionally cancellable. After validating the document it
 * creates the full catalog to learn the total, then cuts out the requested page and searches
 * fingerings for those entries alone, since that is the costly part. An entry without a playable
 * result keeps its error text and stays on the page, while cancellation discards the whole page.
 */
#include "engine/service/recommendations/page.hpp"

#include <algorithm>
#include <utility>

#include "engine/service/recommendations/catalog.hpp"
#include "engine/service/recommendations/realization.hpp"

namespace engine::recommendations {

namespace {

std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kCancelledText)); }

std::expected<RecommendationPage, std::string> build(const domain::Document& document,
                                                     const RecommendationQuery& query,
                                                     const SearchOptions& options, const fret::CancelProbe& probe) {
  if (probe.cancelled()) return cancelled();
  if (auto valid = document.validate(); !valid) return std::unexpected(valid.error().text);
  auto target = catalog::select_target_step(document, query.replace);
  if (!target) return std::unexpected(std::move(target.error()));

  std::vector<RecommendationEntry> entries = catalog::build_catalog(document, query, *target);
  const std::size_t total = entries.size();
  const std::size_t pages = page_count(total);
  // Must precede the multiplication below: once the page is under the page count, begin stays
  // within the entries. An empty catalog has one page, so page 0 passes with begin and end both 0.
  if (query.page >= pages) return std::unexpected(page_range_text(query.page, pages));

  const std::size_t begin = static_cast<std::size_t>(query.page) * kRecommendationPageSize;
  const std::size_t end = std::min(begin + kRecommendationPageSize, total);
  std::vector<RecommendationEntry> taken(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(begin)),
                                         std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
  entries.clear();

  for (RecommendationEntry& entry : taken) {
    if (probe.cancelled()) return cancelled();
    auto realized = realization::realize_target(document, *target, entry, options, probe);
    if (realized) {
      entry.realization = std::move(*realized);
    } else {
      // A cancelled search also comes back as an error; without this test it would be recorded as
      // the entry's own failure.
      if (probe.cancelled()) return cancelled();
      entry.realization_error = std::move(realized.error());
    }
  }
  if (probe.cancelled()) return cancelled();
  return RecommendationPage{document, std::move(*target), std::move(taken), query, total, pages};
}

} // namespace

std::size_t page_count(std::size_t entries) noexcept {
  // Rounds up, so one entry beyond a full page opens a second page. Zero entries still count as
  // one page, which lets an empty result be shown.
  return entries == 0 ? 1 : (entries + kRecommendationPageSize - 1) / kRecommendationPageSize;
}

// Pages are numbered from 0 but shown from 1: page 3 of 3 reads "Recommendation page 4 is outside
// 3 pages".
std::string page_range_text(std::uint64_t page, std::size_t pages) {
  // page + 1 cannot overflow in practice, but the text should not wrap to 0.
  const std::string shown = page == UINT64_MAX ? "18446744073709551616" : std::to_string(page + 1);
  return "Recommendation page " + shown + " is outside " + std::to_string(pages) + " pages";
}

std::expected<RecommendationPage, std::string> build_page(const domain::Document& document,
                                                          const RecommendationQuery& query,
                                                          const SearchOptions& options, const CancelToken& token) {
  // The probe holds a reference to the token, which is enough because build() finishes before this
  // call returns.
  return build(document, query, options, fret::CancelProbe([&token] { return token.cancelled(); }));
}

std::expected<RecommendationPage, std::string> build_page_now(const domain::Document& document,
                                                              const RecommendationQuery& query,
                                                              const SearchOptions& options) {
  return build(document, query, options, fret::CancelProbe());
}

} // namespace engine::recommendations
