#pragma once
// One page of harmony recommendations: the catalogue for the target, cut into
// pages of sixteen, with only the requested page's entries realized on the neck.
#include <cstddef>
#include <expected>
#include <string>

#include "engine/domain/model/document.hpp"
#include "engine/service/latest_worker.hpp"
#include "engine/service/recommendations/records.hpp"
#include "engine/settings/settings.hpp"

namespace engine::recommendations {

inline constexpr std::string_view kCancelledText = "Recommendation search cancelled";

// ceil(entries / 16), and 1 for an empty catalogue.
std::size_t page_count(std::size_t entries) noexcept;

// "Recommendation page 3 is outside 2 pages" for the 0-based `page` 2.
std::string page_range_text(std::uint64_t page, std::size_t pages);

std::expected<RecommendationPage, std::string> build_page(const domain::Document& document,
                                                          const RecommendationQuery& query,
                                                          const SearchOptions& options,
                                                          const CancelToken& token);

// The same page without cancellation (the acceptance self-test).
std::expected<RecommendationPage, std::string> build_page_now(const domain::Document& document,
                                                              const RecommendationQuery& query,
                                                              const SearchOptions& options);

} // namespace engine::recommendations
