// bench-deps: tavrino_app
// One headless workspace frame on the 64-step, 256-shape project with 12
// frets, with 10 and with 1,000 found shapes. Targets: the 1,000-shape frame
// within 1.2x the 10-shape one, and a frame under 4 ms on one core.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "app/views/workspace.hpp"
#include "kit/layer.hpp"
#include "support/large_document.hpp"

namespace {

struct Headless {
  ImGuiContext* ctx;
  Headless() {
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    kit::attach(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1400.0f, 900.0f);
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  ~Headless() { ImGui::DestroyContext(ctx); }
};

void workspace_frame(benchmark::State& state) {
  Headless host;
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
