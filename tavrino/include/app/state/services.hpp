#pragma once
// Where the application gets its workers and per-user locations. The default
// factory starts the real services; tests replace any of them.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/i18n/language.hpp"
#include "app/state/audio.hpp"
#include "app/state/file_worker.hpp"
#include "engine/infra/recovery/service.hpp"
#include "engine/service/preferences/service.hpp"
#include "engine/service/recommendations/worker.hpp"
#include "engine/service/search/service.hpp"

namespace app {

class SearchPort {
public:
  virtual ~SearchPort() = default;
  virtual void submit(const engine::domain::Document& document, const engine::SearchOptions& options,
                      engine::search::SearchJob job) = 0;
  virtual std::optional<engine::search::SearchOutcome> poll() = 0;
  virtual void cancel() = 0;
  virtual void set_repaint(std::function<void()> repaint) = 0;
  // Marks shutdown and wakes the worker.
  virtual void shutdown() {}
  // Shuts down; true once the worker has ended and was joined.
  virtual bool close() { return true; }
};

class RecommendationPort {
public:
  virtual ~RecommendationPort() = default;
  virtual void submit(const engine::domain::Document& document, const engine::RecommendationQuery& query,
                      const engine::SearchOptions& options) = 0;
  virtual std::optional<engine::RecommendationOutcome> poll() = 0;
  virtual void cancel() = 0;
  virtual void set_repaint(std::function<void()> repaint) = 0;
  virtual void shutdown() {}
  virtual bool close() { return true; }
};

class ServiceFactory {
public:
  virtual ~ServiceFactory() = default;
  virtual std::unique_ptr<SearchPort> start_search();
  virtual std::unique_ptr<RecommendationPort> start_recommendations();
  virtual std::unique_ptr<AudioSession> start_audio();
  virtual std::expected<std::unique_ptr<FileWorker>, std::string> spawn_file_worker();
  virtual std::expected<std::filesystem::path, std::string> recovery_folder();
  virtual std::expected<std::filesystem::path, std::string> preferences_path();
  virtual Language system_language();
  virtual std::expected<std::unique_ptr<engine::PreferencesService>, std::string>
  start_preferences(const std::filesystem::path& path, std::function<void()> wake);
  // The recovery writer on the folder of `recovery_folder`, with the
  // application's timing and the steady clock.
  virtual std::expected<engine::recovery::RecoveryService, std::string>
  start_recovery(const std::filesystem::path& root, std::function<void()> wake);
};

} // namespace app
