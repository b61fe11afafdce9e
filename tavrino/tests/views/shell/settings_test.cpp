/*
 * Checks the settings dialog's sizes, labels, body and modal, and the About emblem's colours and
 * pixels. Geometry and colour scaling are called directly, while code that needs a context runs
 * inside a harness frame. The body tests turn on access recording, draw one frame and look up
 * controls by label in the copied reports. The modal tests keep one view state and one intent list
 * across several frames, so an intent count covers everything pushed so far.
 */
#include "app/views/shell/settings.hpp"

#include <algorithm>
#include <variant>

#include <gtest/gtest.h>

#include "app/views/shell/about.hpp"
#include "harness.hpp"
#include "kit/layer.hpp"

namespace {

TEST(Settings, ModalGeometry) {
  // All three rows fit the screen height less 48 with a floor of 140: 700 gives 652, while 170
  // would give 122 and is raised to 140.
  const struct {
    float screen, expected;
  } heights[] = {{170.0f, 140.0f}, {700.0f, 652.0f}, {100.0f, 140.0f}};
  for (const auto& c : heights) EXPECT_FLOAT_EQ(app::settings::max_height(c.screen), c.expected) << c.screen;
  // What is left after header and footer loses 33 more when compact and 39 otherwise: 652 - 80 -
  // 54 = 518, giving 485 or 479. The last row leaves only 6, so the result stops at 0 instead of
  // going negative.
  const struct {
    float maximum, header;
    bool compact;
    float footer, expected;
  } bodies[] = {{652.0f, 80.0f, true, 54.0f, 485.0f}, {652.0f, 80.0f, false, 54.0f, 479.0f}, {140.0f, 80.0f, false, 54.0f, 0.0f}};
  for (const auto& c : bodies)
    EXPECT_FLOAT_EQ(app::settings::body_height(c.maximum, c.header, c.compact, c.footer), c.expected);
}

TEST(Settings, TonePresetsAndLabels) {
  kit::test::Harness h;
  h.frame([&] {
    engine::SoundSettings sound;
    // Level and width both start away from their defaults to show which one a preset owns: the
    // width goes from 1.7 back to 1.0, the level stays at -6.
    sound.level_db = -6.0f;
    sound.stereo_width = 1.7f;
    sound.apply_preset(1);
    EXPECT_EQ(app::settings::tone_label(h.ctx(), sound), "Warm");
    EXPECT_FLOAT_EQ(sound.brightness, 0.42f);
    EXPECT_FLOAT_EQ(sound.release_ms, 110.0f);
    EXPECT_FLOAT_EQ(sound.stereo_width, 1.0f);
    EXPECT_FLOAT_EQ(sound.level_db, -6.0f);
    // Level takes no part in matching a preset, so changing it keeps the name, whereas changing
    // the body alone turns the label into "Custom".
    engine::SoundSettings level = sound;
    level.level_db = -20.0f;
    EXPECT_EQ(app::settings::tone_label(h.ctx(), level), "Warm");
    engine::SoundSettings bright = sound;
    bright.body = 0.5f;
    EXPECT_EQ(app::settings::tone_label(h.ctx(), bright), "Custom");
    sound.apply_preset(3);
    EXPECT_EQ(app::settings::tone_label(h.ctx(), sound), "Muted");

    EXPECT_EQ(app::settings::sample_rate_label(h.ctx(), 48000u), "48000 Hz");
    EXPECT_EQ(app::settings::sample_rate_label(h.ctx(), std::nullopt), "Automatic");
    // Even with no devices listed, the choices hold the default entry, so the list is not empty.
    const std::vector<std::string> only_default{"Default device"};
    EXPECT_EQ(app::settings::device_choices(h.ctx(), app::settings::AudioDevices{}), only_default);
  });
}

TEST(Settings, TheOutputLineShowsTheQueueBesideTheBuffer) {
  kit::test::Harness h;
  h.frame([&] {
    app::settings::AudioDevices audio;
    // Without an open output there is no line at all, which is distinct from an empty one; the
    // queue is appended only once a value is set.
    EXPECT_EQ(app::settings::output_line(h.ctx(), audio), std::nullopt);
    audio.open_output = "Null Output \u00B7 48000 Hz \u00B7 128 frames";
    EXPECT_EQ(app::settings::output_line(h.ctx(), audio), "Null Output \u00B7 48000 Hz \u00B7 128 frames");
    audio.queued_ms = 32;
    EXPECT_EQ(app::settings::output_line(h.ctx(), audio),
              "Null Output \u00B7 48000 Hz \u00B7 128 frames \u00B7 32 ms queued");
  });
}

struct Drawn {
  std::vector<kit::AccessReport> reports;
  bool has(std::string_view label) const {
    for (const auto& r : reports)
      if (r.label == label) return true;
    return false;
  }
  // Returns the first report with this label, or nullptr. The pointer refers into this object's
  // own vector, so it must not outlive the Drawn.
  const kit::AccessReport* find(std::string_view label) const {
    for (const auto& r : reports)
      if (r.label == label) return &r;
    return nullptr;
  }
};

Drawn draw_body(kit::test::Harness& h, app::ViewState& state, const app::settings::PreferencesStatus& status,
                std::vector<app::Intent>& intents) {
  // Recording has to be on before the frame is drawn, because the reports read afterwards come
  // from that drawing.
  kit::set_access_recording(true, h.ctx());
  h.frame([&] { app::settings::show_body(state, status, app::settings::AudioDevices{}, intents); });
  const auto reports = kit::access_reports(h.ctx());
  return {{reports.begin(), reports.end()}};
}

TEST(Settings, BodyFollowsThePreferencesStatus) {
  kit::test::Harness h({1024.0f, 1400.0f});
  app::ViewState state = app::ViewState::create();
  std::vector<app::Intent> intents;
  const Drawn loading = draw_body(h, state, {false, false, std::nullopt}, intents);
  const auto* reset = loading.find("Reset saved settings");
  // Stops the test here if the button was not reported, as the next line dereferences the pointer.
  ASSERT_NE(reset, nullptr);
  EXPECT_FALSE(reset->enabled);
  EXPECT_FALSE(loading.find("Refresh devices")->enabled);

  const Drawn loaded = draw_body(h, state, {true, true, std::nullopt}, intents);
  EXPECT_TRUE(loaded.find("Reset saved settings")->enabled);
  // The device list can be refreshed once the preferences are in.
  EXPECT_TRUE(loaded.find("Refresh devices")->enabled);
  // Drawing the body alone asks for nothing, in either state; the device request seen in the tests
  // below comes with opening the modal through show().
  EXPECT_TRUE(intents.empty());
}

// The settings modal may be the first thing shown: it is measured in that
// frame and shown from the next, without ending the program.
TEST(Settings, ModalShownInTheFirstFrame) {
  kit::test::Harness h;
  app::ViewState state = app::ViewState::create();
  state.settings_open = true;
  std::vector<app::Intent> intents;
  // The intents add up over all three frames, so a size of one below also proves that the later
  // frames do not ask again.
  for (int i = 0; i < 3; ++i)
    h.frame([&] {
      app::settings::show(state, {true, false, std::nullopt}, app::settings::AudioDevices{}, intents);
    });
  EXPECT_TRUE(state.settings_open);
  // Opening asks once for the output devices.
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::intent::RefreshAudioDevices>(intents[0]));
}

// Each opening of the settings lists the output devices once, unless a
// listing is already running; the frame does not wait for it.
TEST(Settings, OpeningListsTheOutputDevicesOnce) {
  kit::test::Harness h;
  app::ViewState state = app::ViewState::create();
  std::vector<app::Intent> intents;
  auto frames = [&](int n, const app::settings::AudioDevices& audio) {
    for (int i = 0; i < n; ++i) h.frame([&] { app::settings::show(state, {true, false, std::nullopt}, audio, intents); });
  };
  auto refreshes = [&] {
    return std::count_if(intents.begin(), intents.end(),
                         [](const app::Intent& i) { return std::holds_alternative<app::intent::RefreshAudioDevices>(i); });
  };
  frames(2, {});
  EXPECT_EQ(refreshes(), 0);
  state.settings_open = true;
  frames(3, {});
  EXPECT_EQ(refreshes(), 1);
  state.settings_open = false;
  // One frame must be drawn while closed, or show() would never see the change and the next
  // opening would look like the same one.
  frames(1, {});
  state.settings_open = true;
  frames(2, {});
  EXPECT_EQ(refreshes(), 2);
  state.settings_open = false;
  frames(1, {});
  app::settings::AudioDevices listing;
  // With a listing already under way, a third opening leaves the total at 2.
  listing.discovering = true;
  state.settings_open = true;
  frames(2, listing);
  EXPECT_EQ(refreshes(), 2);
}

TEST(About, EmblemColours) {
  // Every channel, alpha included, is scaled and rounded to nearest: 255 * 0.16 = 40.8 gives 41, 3
  // * 0.16 = 0.48 gives 0, and 10 * 0.16 = 1.6 gives 2.
  const struct {
    kit::Colour accent, fill, lines;
  } cases[] = {
      {{255, 255, 255, 255}, {41, 41, 41, 41}, {153, 153, 153, 153}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{100, 3, 200, 10}, {16, 0, 32, 2}, {60, 2, 120, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::about::scaled(c.accent, 0.16f), c.fill);
    EXPECT_EQ(app::about::scaled(c.accent, 0.6f), c.lines);
  }
  kit::test::Harness h;
  h.frame([&] {
    app::about::emblem(ImGui::GetWindowDrawList(), ImRect({10, 10}, {74, 74}), {255, 255, 255, 255});
  });
  bool fill = false, line = false;
  for (const ImDrawVert& v : h.draw_list()->VtxBuffer) {
    fill |= v.col == kit::Colour{41, 41, 41, 41}.imu32();
    line |= v.col == kit::Colour{153, 153, 153, 153}.imu32();
  }
  EXPECT_TRUE(fill);
  EXPECT_TRUE(line);
}

TEST(About, EmblemImageForTheSheetsMark) {
  const kit::Colour accent = app::about::accent(true);
  const app::adapter::Icon image = app::about::emblem_image(36.0f, 2.0f, accent);
  // 36 points at scale 2 make 72 pixels a side, with four bytes each.
  ASSERT_EQ(image.width, 72u);
  ASSERT_EQ(image.rgba.size(), 72u * 72u * 4u);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // Rows follow one another without padding, so pixel (36, 36) starts at byte (36 * 72 + 36) * 4
    // = 10512.
    const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * 72 + x) * 4];
    return kit::Colour{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(36, 36), accent);                                  // the dot
  EXPECT_EQ(pixel(0, 0), (kit::Colour{0, 0, 0, 0}));                 // outside the rounded corner
  // The image holds unmultiplied channels, so the premultiplied fill is converted before
  // comparing. Row 20 is y = 10 in points at this scale.
  EXPECT_EQ(pixel(36, 20), app::about::scaled(accent, 0.16f).unmultiplied()); // fill between two lines
  EXPECT_GT(pixel(36, 12).a, app::about::scaled(accent, 0.16f).a);   // the first line at y = 6
}

} // namespace
