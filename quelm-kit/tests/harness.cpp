/*
 * Runs Dear ImGui frames without a window or renderer. The constructor creates a context, attaches
 * the kit layer and builds the font atlas; frame and frame_at then set the clock and share `run`,
 * which wraps the body in one full-display window.
 */
#include "harness.hpp"

namespace kit::test {

Harness::Harness(ImVec2 display) {
  previous_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  kit::attach(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = display;
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DeltaTime = 1.0f / 60.0f;
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  io.Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

// The earlier context becomes current again, so harnesses can be nested.
Harness::~Harness() {
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(previous_ == ctx_ ? nullptr : previous_);
}

void Harness::frame(const std::function<void()>& body, double dt) {
  ImGui::SetCurrentContext(ctx_);
  io().DeltaTime = static_cast<float>(dt);
  run(body);
}

void Harness::frame_at(double time, const std::function<void()>& body) {
  ImGui::SetCurrentContext(ctx_);
  io().DeltaTime = 1.0f / 60.0f;
  forced_time_ = time;
  run(body);
  forced_time_.reset();
}

void Harness::run(const std::function<void()>& body) {
  ImGui::NewFrame();
  // NewFrame adds DeltaTime to the clock, so the exact time has to be written after it and before
  // the body reads it.
  if (forced_time_) ctx_->Time = *forced_time_;
  ImGui::SetNextWindowPos({0.0f, 0.0f});
  ImGui::SetNextWindowSize(io().DisplaySize);
  ImGui::Begin("harness", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  last_draw_list_ = ImGui::GetWindowDrawList();
  if (body) body();
  ImGui::End();
  ImGui::Render();
}

}  // namespace kit::test
