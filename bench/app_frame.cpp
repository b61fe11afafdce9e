// bench-deps: tavrino_app
// One frame of the application with a headless host on the 64-step,
// 256-shape project: an idle frame (target under 1 ms) and a frame applying
// 50 intents (target under 50 ms).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "app/frame_loop/app.hpp"
#include "support/headless_imgui.hpp"
#include "support/large_document.hpp"

namespace {

// Supplies the host calls with fixed answers: focused, not maximised, no dropped files and no
// close request. No window or graphics device is involved, so the measured time excludes them.
class HeadlessHost final : public app::Host {
public:
  ImGuiContext* context() override { return imgui_.ctx; }
  ImTextureID create_texture(std::string_view, const app::adapter::Icon&) override {
    // The handle is an arbitrary non-zero value. No texture stands behind it, which is why
    // destroy_texture has nothing to release.
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(2));
  }
  void destroy_texture(ImTextureID) override {}
  void install_fonts(std::span<const std::string_view>) override {}
  std::function<void()> repaint_hook() override {
    return [] {};
  }
  bool close_requested() const override { return false; }
  void cancel_close() override {}
  void close() override {}
  std::span<const std::filesystem::path> dropped_files() const override { return {}; }
  bool maximised() const override { return false; }
  bool focused() const override { return true; }
  int pass() const override { return 0; }

private:
  // Owns the ImGui context that context() hands out, so the host must outlive whatever uses that
  // pointer.
  bench_support::HeadlessImGui imgui_;
};

// Accepts a search and drops it. Since poll() stays empty, no frame spends time taking in a
// result.
class QuietSearch final : public app::SearchPort {
public:
  void submit(const engine::domain::Document&, const engine::SearchOptions&, engine::search::SearchJob) override {}
  std::optional<engine::search::SearchOutcome> poll() override { return std::nullopt; }
  void cancel() override {}
  void set_repaint(std::function<void()>) override {}
};

class QuietRecommendations final : public app::RecommendationPort {
public:
  void submit(const engine::domain::Document&, const engine::RecommendationQuery&,
              const engine::SearchOptions&) override {}
  std::optional<engine::RecommendationOutcome> poll() override { return std::nullopt; }
  void cancel() override {}
  void set_repaint(std::function<void()>) override {}
};

// No workers beyond the frame's own work.
class QuietServices final : public app::ServiceFactory {
public:
  std::unique_ptr<app::SearchPort> start_search() override { return std::make_unique<QuietSearch>(); }
  std::unique_ptr<app::RecommendationPort> start_recommendations() override {
    return std::make_unique<QuietRecommendations>();
  }
  // Returning an error keeps file work out of the benchmark. The recovery folder and preferences
  // path are refused in the same way, so neither service supplies a location on disk.
  std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
    return std::unexpected(std::string("none"));
  }
  std::expected<std::filesystem::path, std::string> recovery_folder() override {
    return std::unexpected(std::string("none"));
  }
  std::expected<std::filesystem::path, std::string> preferences_path() override {
    return std::unexpected(std::string("none"));
  }
  app::Language system_language() override { return app::Language::English; }
};

// Setup happens before the timed loop, so creating the app and opening the document are not
// counted. One app serves all iterations, and its state carries over from frame to frame. The host
// and services are declared first and are therefore destroyed after it.
void run_frame(benchmark::State& state, int intents) {
  HeadlessHost host;
  QuietServices services;
  auto app = app::App::create(host, services, std::nullopt);
  app->model.open_document(bench_support::large_document());
  // The callback stays installed for the whole run and captures the count by value. With 50
  // intents it pushes tempos 60 to 109 in each call; with 0 it pushes nothing.
  app->extra_views = [intents](app::FrameSnapshot&, std::vector<app::Intent>& pushed) {
    for (int i = 0; i < intents; ++i)
      pushed.emplace_back(app::intent::SetTempo{static_cast<std::uint16_t>(60 + i)});
  };
  for (auto _ : state) {
    // NewFrame must precede update so that widgets have an open frame to go into.
    ImGui::NewFrame();
    app->update(host);
    // EndFrame closes the frame without building draw data, which ImGui::Render would do, so that
    // cost is outside the measurement.
    ImGui::EndFrame();
  }
}

void BM_IdleFrame(benchmark::State& state) { run_frame(state, 0); }
void BM_FrameWith50Intents(benchmark::State& state) { run_frame(state, 50); }
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWith50Intents)->Unit(benchmark::kMillisecond);

} // namespace
