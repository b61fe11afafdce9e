/*
 * Runs page building on a background worker. submit() wraps document, query and options in a
 * request stamped with the generation the worker supplies, and the worker calls run() with that
 * request and a cancel token.
 */
#include "engine/service/recommendations/worker.hpp"

#include "engine/service/recommendations/page.hpp"

namespace engine {

RecommendationService RecommendationService::start(LatestWorkerHooks hooks) {
  return RecommendationService(Worker(std::string(kRecommendationThreadName),
                                      "start bounded recommendation worker", &recommendation_worker::run,
                                      std::move(hooks)));
}

void RecommendationService::submit(const domain::Document& document, const RecommendationQuery& query,
                                   const SearchOptions& options) {
  worker_.submit([&](std::uint64_t generation) {
    return RecommendationRequest{document, query, generation, options};
  });
}

namespace recommendation_worker {

// Passes the token on to build_page(), which tests it between entries and during searches, so a
// cancelled request can end early with the cancellation text.
RecommendationOutcome run(RecommendationRequest& request, const CancelToken& token) {
  return recommendations::build_page(request.document, request.query, request.options, token);
}

} // namespace recommendation_worker

} // namespace engine
