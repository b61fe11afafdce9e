#pragma once
// The recommendation service: pages of harmony recommendations computed on
// the worker thread "tavrino-recommendations" under the latest-request rules
// of `LatestWorker` (latest_worker.hpp): one pending request, outcomes handed
// out only for the newest submission, cancel without waking the worker.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/domain/model/document.hpp"
#include "engine/service/latest_worker.hpp"
#include "engine/service/recommendations/records.hpp"
#include "engine/settings/settings.hpp"

namespace engine {

inline constexpr std::string_view kRecommendationThreadName = "tavrino-recommendations";

struct RecommendationRequest {
  domain::Document document;
  RecommendationQuery query;
  std::uint64_t generation = 0;
  SearchOptions options;
};

// A page, or the English text of why there is none.
using RecommendationOutcome = std::expected<RecommendationPage, std::string>;

class RecommendationService {
public:
  // Spawns the worker; a failure to spawn is the broken invariant
  // "start bounded recommendation worker". `hooks` are test seams.
  static RecommendationService start(LatestWorkerHooks hooks = {});

  // Installs the callback and calls it once at once.
  void set_repaint(std::function<void()> repaint) { worker_.set_repaint(std::move(repaint)); }

  // Queues a page for a copy of `document`, replacing a request not yet taken.
  // Ignored after shutdown.
  void submit(const domain::Document& document, const RecommendationQuery& query, const SearchOptions& options);

  // The outcome of the newest submission, once; anything older is dropped.
  std::optional<RecommendationOutcome> poll() { return worker_.poll(); }

  void cancel() { worker_.cancel(); }
  void shutdown() { worker_.shutdown(); }
  // Shuts down; true once the worker has ended and been joined. Never blocks.
  bool close() { return worker_.close(); }

  std::uint64_t current() const noexcept { return worker_.current(); }
  bool finished() const noexcept { return worker_.finished(); }
  std::optional<std::string> failure() const { return worker_.failure(); }
  const std::string& thread_name() const noexcept { return worker_.thread_name(); }

private:
  using Worker = LatestWorker<RecommendationRequest, RecommendationOutcome>;
  explicit RecommendationService(Worker worker) : worker_(std::move(worker)) {}

  Worker worker_;
};

namespace recommendation_worker {

// The job: one page for the request.
RecommendationOutcome run(RecommendationRequest& request, const CancelToken& token);

} // namespace recommendation_worker

} // namespace engine
