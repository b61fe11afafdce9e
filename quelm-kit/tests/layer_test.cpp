/*
 * Checks the state that the kit layer keeps for each ImGui context: typed memory, repaint and
 * discard requests, plugins and access reports. Frames run through the harness, whose passes
 * trigger the plugin hooks and mark where one frame's records give way to the next. A final case
 * sends pointer input through the harness to an ordinary button.
 */
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "harness.hpp"
#include "kit/layer.hpp"

namespace {

struct Counter : kit::Plugin {
  int begins = 0, ends = 0;
  void begin_pass(ImGuiContext*) override { ++begins; }
  void end_pass(ImGuiContext*) override { ++ends; }
};

struct Point {
  float x, y;
};

// An id holds one value of one type. Asking for another type returns null instead of converting,
// and storing a double under the id makes the earlier Point unreachable.
TEST(Memory, TypedLookupFindsOnlyTheStoredType) {
  kit::test::Harness h;
  kit::Memory& m = kit::memory(h.ctx());
  const kit::Id id = kit::derive(kit::id_of("widget"), "suffix");
  EXPECT_NE(id, kit::id_of("widget"));
  m.insert_temp(id, Point{1, 2});
  ASSERT_NE(m.get<Point>(id), nullptr);
  EXPECT_EQ(m.get<Point>(id)->y, 2);
  EXPECT_EQ(m.get<double>(id), nullptr);
  m.insert_temp(id, 3.5);  // replacing with another type
  EXPECT_EQ(m.get<Point>(id), nullptr);
  EXPECT_EQ(*m.get<double>(id), 3.5);
  EXPECT_FALSE(m.is_persisted(id));
  m.remove(id);
  EXPECT_FALSE(m.contains(id));
}

// One context writes its settings to text and a second one reads them. The inner scope destroys
// the first harness, so the values found later can only come from `ini`. The newline and the
// backslash in the string must survive a settings format that is made of lines.
TEST(Memory, PersistedEntriesRoundTripThroughTheSettings) {
  std::string ini;
  const kit::Id name = kit::id_of("quelm.language.selection");
  const kit::Id temp = kit::id_of("temporary");
  {
    kit::test::Harness h;
    h.frame({});
    kit::memory(h.ctx()).insert_persisted(name, std::string("zh-CN\nline two \\ end"));
    kit::memory(h.ctx()).insert_persisted(kit::id_of("flag"), true);
    kit::memory(h.ctx()).insert_temp(temp, std::string("not saved"));
    EXPECT_TRUE(h.io().WantSaveIniSettings || h.ctx()->SettingsDirtyTimer > 0.0f);
    ini = ImGui::SaveIniSettingsToMemory();
  }
  EXPECT_NE(ini.find("[QuelmKit][Memory]"), std::string::npos);
  EXPECT_EQ(ini.find("not saved"), std::string::npos);

  kit::test::Harness h;
  ImGui::LoadIniSettingsFromMemory(ini.c_str(), ini.size());
  kit::Memory& m = kit::memory(h.ctx());
  EXPECT_TRUE(m.is_persisted(name));
  // A lookup with the wrong type must leave the stored text intact, because the string is still
  // read from the same entry afterwards.
  EXPECT_EQ(m.get<bool>(name), nullptr);  // text that is not a bool stays unread
  ASSERT_NE(m.get<std::string>(name), nullptr);
  EXPECT_EQ(*m.get<std::string>(name), "zh-CN\nline two \\ end");
  EXPECT_EQ(*m.get<bool>(kit::id_of("flag")), true);
  EXPECT_FALSE(m.contains(temp));
}

// Of several delays asked for in one frame the shortest wins: 0.5 and 0.016 leave 0.016. The
// second frame makes only an immediate request, which shows that the delay and the discard do not
// carry over.
TEST(Layer, PassCounterAndPerFrameRequests) {
  kit::test::Harness h;
  h.frame([&] {
    EXPECT_EQ(kit::pass_number(h.ctx()), 1u);
    kit::request_repaint_after(0.5, h.ctx());
    kit::request_repaint_after(0.016, h.ctx());
    kit::request_discard(h.ctx());
  });
  EXPECT_FALSE(kit::repaint_request(h.ctx()).now);
  EXPECT_DOUBLE_EQ(*kit::repaint_request(h.ctx()).after, 0.016);
  EXPECT_TRUE(kit::discard_requested(h.ctx()));
  h.frame([&] {
    EXPECT_EQ(kit::pass_number(h.ctx()), 2u);
    kit::request_repaint(h.ctx());
  });
  EXPECT_TRUE(kit::repaint_request(h.ctx()).now);
  EXPECT_FALSE(kit::repaint_request(h.ctx()).after);
  EXPECT_FALSE(kit::discard_requested(h.ctx()));
}

// find_plugin only looks, while plugin creates the object on the first call and returns the same
// one later. Two frames give two begins and two ends.
TEST(Layer, PluginsAreFoundByTypePerContext) {
  kit::test::Harness a;
  EXPECT_EQ(kit::find_plugin<Counter>(a.ctx()), nullptr);
  Counter& c = kit::plugin<Counter>(a.ctx());
  EXPECT_EQ(&kit::plugin<Counter>(a.ctx()), &c);
  a.frame({});
  a.frame({});
  EXPECT_EQ(c.begins, 2);
  EXPECT_EQ(c.ends, 2);
  kit::test::Harness b;
  EXPECT_EQ(kit::find_plugin<Counter>(b.ctx()), nullptr);
}

// Reports are dropped until recording is switched on. After that they can be read once the frame
// has ended, and the next frame, even an empty one, clears them.
TEST(Layer, AccessReportsAreKeptForOneFrameWhenRecording) {
  kit::test::Harness h;
  kit::AccessReport button;
  button.role = kit::Role::Button;
  button.label = "ignored";
  h.frame([&] { kit::report_access(button, h.ctx()); });
  EXPECT_TRUE(kit::access_reports(h.ctx()).empty());
  kit::set_access_recording(true, h.ctx());
  kit::AccessReport loop;
  loop.id = 7;
  loop.role = kit::Role::Checkbox;
  loop.label = "Loop";
  loop.selected = true;
  h.frame([&] { kit::report_access(loop, h.ctx()); });
  ASSERT_EQ(kit::access_reports(h.ctx()).size(), 1u);
  EXPECT_EQ(kit::access_reports(h.ctx())[0].label, "Loop");
  EXPECT_EQ(kit::access_reports(h.ctx())[0].selected, true);
  h.frame({});
  EXPECT_TRUE(kit::access_reports(h.ctx()).empty());

  h.frame([&] {
    ImGui::Button("Save");
    // Takes the id and rectangle from the item ImGui handled last, so it has to follow the button
    // directly.
    kit::report_last_item(kit::Role::Button, "Save", false);
  });
  ASSERT_EQ(kit::access_reports(h.ctx()).size(), 1u);
  const kit::AccessReport& r = kit::access_reports(h.ctx())[0];
  EXPECT_NE(r.id, 0u);
  EXPECT_FALSE(r.enabled);
  EXPECT_GT(r.max.x, r.min.x);
}

}  // namespace

namespace {

// The harness feeds input through ImGuiIO like a back end would.
TEST(Harness, PointerInputReachesWidgets) {
  // An ImGui button reports a click on release, so this takes four frames: one to learn the
  // button's place, one to hover, one to press and one to release. `clicked` is overwritten in
  // each frame, so the final check sees the release frame alone.
  kit::test::Harness h;
  bool clicked = false;
  ImVec2 centre;
  auto body = [&] {
    clicked = ImGui::Button("Press", {80, 30});
    centre = {ImGui::GetItemRectMin().x + 40, ImGui::GetItemRectMin().y + 15};
  };
  h.frame(body);
  h.mouse_move(centre);
  h.frame(body);
  h.mouse_button(0, true);
  h.frame(body);
  h.mouse_button(0, false);
  h.frame(body);
  EXPECT_TRUE(clicked);
  EXPECT_GT(h.draw_list()->VtxBuffer.Size, 0);
}

}  // namespace
