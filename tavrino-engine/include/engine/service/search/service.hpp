#pragma once
// The search service: shape searches and phrase arrangements on the worker
// thread `tavrino-search`, under the latest-request rules of
// engine/service/latest_worker.hpp. The user interface submits a document
// copy with the options and the job, polls once per frame, cancels when the
// user abandons a search and closes the service on exit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/domain/model/document.hpp"
#include "engine/service/latest_worker.hpp"
#include "engine/service/search/arrangement.hpp"
#include "engine/service/search/bounded.hpp"
#include "engine/settings/settings.hpp"

namespace engine::search {

inline constexpr std::string_view kSearchThreadName = "tavrino-search";
inline constexpr std::string_view kSearchSpawnFailure = "start bounded tavrino worker";

// Stored as one byte.
enum class SearchJob : std::uint8_t {
  ArrangePhrase = 0,        // the phrase does not loop
  ArrangePhraseWrapped = 1, // the last step connects back to the first
  ShapeSearch = 2,
};

constexpr SearchJob arrange_phrase_job(bool wrap) noexcept {
  return wrap ? SearchJob::ArrangePhraseWrapped : SearchJob::ArrangePhrase;
}

struct SearchRequest {
  domain::Document document;
  std::uint64_t generation = 0;
  SearchOptions options;
  SearchJob job = SearchJob::ShapeSearch;
};

struct SearchOutcome {
  struct Failed {
    std::string message;
  };
  std::variant<Failed, ShapeSearchResult, PhraseArrangement> value;
};

namespace search_worker {

// The job of one request.
SearchOutcome run_request(SearchRequest& request, const CancelToken& token);

} // namespace search_worker

class SearchService {
public:
  // Spawns `tavrino-search`; failing to spawn it is a broken invariant.
  static SearchService start(LatestWorkerHooks hooks = {});

  void set_repaint(std::function<void()> repaint) { worker_.set_repaint(std::move(repaint)); }
  // Ignored after shutdown; otherwise replaces any pending request.
  void submit(const domain::Document& document, const SearchOptions& options, SearchJob job);
  // The outcome of the current generation, once.
  std::optional<SearchOutcome> poll() { return worker_.poll(); }
  void cancel() { worker_.cancel(); }
  void shutdown() { worker_.shutdown(); }
  // Shuts down; true once the worker has ended and is joined. Never blocks.
  bool close() { return worker_.close(); }

  std::uint64_t current() const noexcept { return worker_.current(); }
  bool finished() const noexcept { return worker_.finished(); }
  std::optional<std::string> failure() const { return worker_.failure(); }
  const std::string& thread_name() const noexcept { return worker_.thread_name(); }

private:
  explicit SearchService(LatestWorkerHooks hooks);

  LatestWorker<SearchRequest, SearchOutcome> worker_;
};

} // namespace engine::search
