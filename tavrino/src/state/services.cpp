/*
 * Starts the services the app runs on and hands them out through owning pointers or std::expected.
 * Search and recommendations are wrapped in adapters that forward each port call to an engine
 * service, and the remaining calls go to the platform adapter, the file worker or the engine.
 * Where starting can fail, the error comes back as text and nothing is thrown here on purpose.
 */
#include "app/state/services.hpp"

#include "app/platform/adapter.hpp"
#include "engine/infra/recovery/state.hpp"
#include "engine/paths.hpp"

namespace app {
namespace {

// Holds the engine service by value and starts it in the constructor, so an adapter that exists
// has a service behind it and no separate start call is needed.
class EngineSearch final : public SearchPort {
public:
  EngineSearch() : service_(engine::search::SearchService::start()) {}
  void submit(const engine::domain::Document& document, const engine::SearchOptions& options,
              engine::search::SearchJob job) override {
    service_.submit(document, options, job);
  }
  std::optional<engine::search::SearchOutcome> poll() override { return service_.poll(); }
  void cancel() override { service_.cancel(); }
  void set_repaint(std::function<void()> repaint) override { service_.set_repaint(std::move(repaint)); }
  void shutdown() override { service_.shutdown(); }
  bool close() override { return service_.close(); }

private:
  engine::search::SearchService service_;
};

// Same ownership as EngineSearch; the difference is that a submission carries a query and no job.
class EngineRecommendations final : public RecommendationPort {
public:
  EngineRecommendations() : service_(engine::RecommendationService::start()) {}
  void submit(const engine::domain::Document& document, const engine::RecommendationQuery& query,
              const engine::SearchOptions& options) override {
    service_.submit(document, query, options);
  }
  std::optional<engine::RecommendationOutcome> poll() override { return service_.poll(); }
  void cancel() override { service_.cancel(); }
  void set_repaint(std::function<void()> repaint) override { service_.set_repaint(std::move(repaint)); }
  void shutdown() override { service_.shutdown(); }
  bool close() override { return service_.close(); }

private:
  engine::RecommendationService service_;
};

} // namespace

std::unique_ptr<SearchPort> ServiceFactory::start_search() { return std::make_unique<EngineSearch>(); }

std::unique_ptr<RecommendationPort> ServiceFactory::start_recommendations() {
  return std::make_unique<EngineRecommendations>();
}

std::unique_ptr<AudioSession> ServiceFactory::start_audio() { return start_live_audio(); }

std::expected<std::unique_ptr<FileWorker>, std::string> ServiceFactory::spawn_file_worker() {
  std::optional<std::filesystem::path> temporaries;
  // A missing recovery folder does not stop the file worker: the error is dropped and the worker
  // is spawned with an empty temporaries path.
  if (const auto root = recovery_folder()) temporaries = engine::paths::temporaries_record(*root);
  return FileWorker::spawn(desktop_file_dialogs(), {}, std::move(temporaries));
}

std::expected<std::filesystem::path, std::string> ServiceFactory::recovery_folder() {
  return adapter::recovery_folder();
}

std::expected<std::filesystem::path, std::string> ServiceFactory::preferences_path() {
  return adapter::preferences_path();
}

Language ServiceFactory::system_language() { return adapter::system_language(); }

std::expected<std::unique_ptr<engine::PreferencesService>, std::string>
ServiceFactory::start_preferences(const std::filesystem::path& path, std::function<void()> wake) {
  auto started = engine::PreferencesService::start(path, std::move(wake));
  if (!started) return std::unexpected(std::move(started.error()));
  // Moves the started service out of the expected onto the heap, so the caller owns it through a
  // pointer.
  return std::make_unique<engine::PreferencesService>(std::move(*started));
}

std::expected<engine::recovery::RecoveryService, std::string>
ServiceFactory::start_recovery(const std::filesystem::path& root, std::function<void()> wake) {
  // The timing is fixed here; callers choose only the folder and the wake callback.
  return engine::recovery::start_writer(root, engine::recovery::application_timing(), std::move(wake));
}

} // namespace app
