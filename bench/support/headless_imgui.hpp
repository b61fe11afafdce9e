#pragma once
// A Dear ImGui context with the kit attached, a 1400x900 display and the
// default font atlas built, for benchmarks that draw frames without a window.
#include <cstdint>

#include <imgui.h>

#include "kit/layer.hpp"

namespace bench_support {

struct HeadlessImGui {
  ImGuiContext* ctx;
  HeadlessImGui() {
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
  ~HeadlessImGui() { ImGui::DestroyContext(ctx); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;
};

} // namespace bench_support
