/*
 * Runs search requests on a latest-request worker and packs the answer into one outcome.
 * Submitting builds a request with the generation number that the worker supplies; the worker then
 * calls run_request, which picks the shape search or the phrase arrangement by job.
 */
#include "engine/service/search/service.hpp"

namespace engine::search {

namespace search_worker {

SearchOutcome run_request(SearchRequest& request, const CancelToken& token) {
  CancelToken probe = token;
  const fret::CancelCheck cancel(probe);
  SearchOutcome outcome;
  if (request.job == SearchJob::ShapeSearch) {
    // A shape search is stored as a result even if its draft failed, since that error travels
    // inside it. Only an arrangement produces Failed.
    outcome.value.emplace<ShapeSearchResult>(run::search_shapes(request.document, request.options, cancel));
    return outcome;
  }
  auto arranged = run::arrange_phrase(request.document, request.options,
                                      request.job == SearchJob::ArrangePhraseWrapped, cancel);
  if (arranged) {
    outcome.value.emplace<PhraseArrangement>(std::move(*arranged));
  } else {
    outcome.value.emplace<SearchOutcome::Failed>(std::move(arranged.error()));
  }
  return outcome;
}

} // namespace search_worker

SearchService::SearchService(LatestWorkerHooks hooks)
    : worker_(std::string(kSearchThreadName), std::string(kSearchSpawnFailure), search_worker::run_request,
              std::move(hooks)) {}

SearchService SearchService::start(LatestWorkerHooks hooks) { return SearchService(std::move(hooks)); }

void SearchService::submit(const domain::Document& document, const SearchOptions& options, SearchJob job) {
  worker_.submit([&](std::uint64_t generation) { return SearchRequest{document, generation, options, job}; });
}

} // namespace engine::search
