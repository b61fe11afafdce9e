// bench-deps: tavrino_app
// One headless workspace frame on the 64-step, 256-shape project with 12
// frets, with 10 and with 1,000 found shapes. Targets: the 1,000-shape frame
// within 1.2x the 10-shape one, and a frame under 4 ms on one core.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "app/views/workspace.hpp"
#include "support/headless_imgui.hpp"
#include "support/large_document.hpp"

namespace {

void workspace_frame(benchmark::State& state) {
  bench_support::HeadlessImGui host;
  const engine::domain::Document document = bench_support::large_document();
  std::vector<engine::search::Candidate> candidates(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].label = "C";
    candidates[i].frets = bench_support::barre_shape(static_cast<std::uint8_t>(1 + i % 12));
  }
  app::workspace::Input in;
  in.ready = true;
  in.document = &document;
  in.token = std::make_shared<const app::DocumentToken>();
  in.shape_candidates = candidates;
  in.status = "Ready";
  app::ViewState view = app::ViewState::create();
  for (auto _ : state) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    auto intents = app::workspace::show(in, view, {});
    ImGui::Render();
    benchmark::DoNotOptimize(intents);
  }
}

BENCHMARK(workspace_frame)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
