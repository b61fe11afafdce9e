// bench-deps: quelm-kit
// Per-frame costs of the kit's base: installing the theme, reading it back,
// a transition, a catalogue lookup and a rounded gradient.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/catalog.hpp"
#include "kit/layer.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"
#include "kit/theme.hpp"

namespace {

// Measures small kit operations that run many times within one ImGui frame. The constructor
// creates the context, prepares the font atlas and opens a frame, and the destructor closes that
// frame before destroying the context, so a benchmark body needs no frame calls of its own. The
// catalogue lookup uses no context at all.
struct Context {
  Context() {
    ctx = ImGui::CreateContext();
    kit::attach(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {800, 600};
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ImGui::NewFrame();
  }
  ~Context() {
    ImGui::EndFrame();
    ImGui::DestroyContext(ctx);
  }
  ImGuiContext* ctx;
};

void BM_ThemeInstallUnchanged(benchmark::State& state) {
  Context c;
  const kit::Theme dark = kit::Theme::dark_preset();
  // The first install happens outside the timing, so the loop measures only installing an equal
  // theme again.
  kit::Theme::install(dark, c.ctx);
  for (auto _ : state) kit::Theme::install(dark, c.ctx);
}
BENCHMARK(BM_ThemeInstallUnchanged);

void BM_ThemeCurrent(benchmark::State& state) {
  Context c;
  kit::Theme::install(kit::Theme::dark_preset(), c.ctx);
  for (auto _ : state) benchmark::DoNotOptimize(kit::Theme::current(c.ctx));
}
BENCHMARK(BM_ThemeCurrent);

void BM_Transition(benchmark::State& state) {
  Context c;
  const kit::Id id = kit::id_of("knob");
  // No new frame starts inside the loop, so ImGui's clock stands still and each call repeats the
  // same id and arguments.
  for (auto _ : state)
    benchmark::DoNotOptimize(kit::motion::transition(0.1f, kit::Easing::EaseOutCubic, c.ctx, id, 1.0f, false, true));
}
BENCHMARK(BM_Transition);

void BM_CatalogLookupLastKey(benchmark::State& state) {
  const kit::Catalog& zh = kit::i18n::kit_chinese();
  for (auto _ : state) benchmark::DoNotOptimize(zh.lookup("roll.strip"));
}
BENCHMARK(BM_CatalogLookupLastKey);

void BM_VerticalGradientRounded(benchmark::State& state) {
  Context c;
  // This list borrows the context's shared data. It is declared after the context and so is
  // destroyed before it.
  ImDrawList list(ImGui::GetDrawListSharedData());
  for (auto _ : state) {
    // The reset drops the previous pass's vertices and the clip and texture stacks, which must be
    // pushed again before drawing.
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    kit::paint::vertical_gradient(&list, ImRect(10, 10, 210, 60), kit::CornerRadius::same(10),
                                  kit::Colour::hex(0x1D202A), kit::Colour::hex(0x15171E));
  }
}
BENCHMARK(BM_VerticalGradientRounded);

}  // namespace
