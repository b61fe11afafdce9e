// bench-deps: quelm-kit
// Costs of the kit's components: painting the whole icon set, and one frame
// holding a typical dialog's worth of buttons, menu rows, a text field, a
// notice and a progress bar.
#include <benchmark/benchmark.h>

#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/components/button.hpp"
#include "kit/components/menu.hpp"
#include "kit/components/notice.hpp"
#include "kit/components/text_field.hpp"
#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace {

// Measures drawing cost on an ImGui context that has no window or renderer behind it. Each
// benchmark builds its own context first, since the ImGui calls that follow act on the current
// one, and the destructor removes it at the end. The icon benchmark stays inside a single frame
// and refills one draw list, while the component benchmark runs a whole frame per iteration, from
// theme installation to Render.
struct ComponentsContext {
  ComponentsContext() {
    ctx = ImGui::CreateContext();
    kit::attach(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1024, 768};
    // A null name keeps ImGui from reading or writing a settings file, which would add disk access
    // to the run.
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60.0f;
    io.Fonts->AddFontDefault();
    unsigned char* px;
    int w, h;
    // Asking for the pixels builds the font atlas, which must exist before NewFrame. The pixels
    // themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  ~ComponentsContext() { ImGui::DestroyContext(ctx); }
  ImGuiContext* ctx;
};

void BM_PaintEveryIcon(benchmark::State& state) {
  ComponentsContext c;
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const kit::Colour colour = kit::Colour::hex(0xF4F5FA);
  for (auto _ : state) {
    // Without the reset the vertex buffer would grow with every iteration. It also empties the
    // clip and texture stacks, so both are pushed again before painting.
    dl->_ResetForNewFrame();
    dl->PushClipRectFullScreen();
    dl->PushTextureID(ImGui::GetIO().Fonts->TexID);
    for (int code = 0; code < kit::kIconCount; ++code) {
      // Icons lie on a grid of 20 columns, 30 pixels apart: code 43 falls in column 3, row 2, so x
      // is 90 and y is 60.
      const float x = static_cast<float>(code % 20) * 30.0f, y = static_cast<float>(code / 20) * 30.0f;
      kit::icons::paint(static_cast<kit::IconKind>(code), dl, ImRect(x, y, x + 22, y + 22), colour);
    }
    benchmark::DoNotOptimize(dl->VtxBuffer.Size);
  }
  ImGui::EndFrame();
  state.SetItemsProcessed(state.iterations() * kit::kIconCount);
}
BENCHMARK(BM_PaintEveryIcon);

void BM_ComponentFrame(benchmark::State& state) {
  ComponentsContext c;
  std::string text = "Cmaj9";
  kit::MenuItem row("Save");
  row.icon = kit::IconKind::Save;
  row.shortcut = kit::Shortcut{{.ctrl = true}, kit::Key::S};
  for (auto _ : state) {
    kit::Theme::install(kit::Theme::dark_preset(), c.ctx);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1024, 768});
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
    for (int i = 0; i < 10; ++i) {
      // The ten buttons and rows repeat the same labels, so the pushed index keeps their ImGui IDs
      // apart.
      ImGui::PushID(i);
      kit::Button::ui({.label = "Export", .leading_icon = kit::IconKind::FileExport});
      kit::MenuItem::show(true, row);
      ImGui::PopID();
    }
    kit::TextField::show({.status = kit::FieldStatus::success(), .text = &text, .placeholder = "Chord"});
    kit::Notice::show({.message = "Saved", .tone = kit::Tone::Success});
    kit::ProgressBar::show({.label = "Rendering", .fraction = 0.5f, .show_value = true});
    ImGui::End();
    // Render also ends the frame, and GetDrawData has this frame's result only after it.
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
}
BENCHMARK(BM_ComponentFrame);

}  // namespace
