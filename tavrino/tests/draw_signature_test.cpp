// A frame is rasterized again only when its draw data differs from the last.
#include "app/shell/draw_signature.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "harness.hpp"

namespace {

TEST(DrawSignature, OnlyADifferentFrameCountsAsChanged) {
  kit::test::Harness h;
  app::shell::DrawSignature signature;
  const auto frame = [&](const char* text, ImU32 colour, float x) {
    h.frame([&] {
      ImGui::GetWindowDrawList()->AddRectFilled({x, 10}, {x + 50, 60}, colour);
      ImGui::TextUnformatted(text);
    });
    return signature.unchanged(*h.draw_data());
  };
  EXPECT_FALSE(frame("Ready", IM_COL32(10, 20, 30, 255), 10)); // nothing recorded yet
  EXPECT_TRUE(frame("Ready", IM_COL32(10, 20, 30, 255), 10));
  EXPECT_FALSE(frame("Ready", IM_COL32(10, 20, 31, 255), 10)); // one colour
  EXPECT_FALSE(frame("Ready", IM_COL32(10, 20, 31, 255), 10.5f)); // a position
  EXPECT_FALSE(frame("Readz", IM_COL32(10, 20, 31, 255), 10.5f)); // a glyph
  EXPECT_TRUE(frame("Readz", IM_COL32(10, 20, 31, 255), 10.5f));
  signature.forget();
  EXPECT_FALSE(frame("Readz", IM_COL32(10, 20, 31, 255), 10.5f)); // forgotten: drawn again
  h.io().DisplaySize = {800, 600};
  EXPECT_FALSE(frame("Readz", IM_COL32(10, 20, 31, 255), 10.5f)); // another display size
}

} // namespace
