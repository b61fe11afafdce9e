// Preferences saved by the older output path name its system device
// ("pulse", "default"). With a PulseAudio server answering (scripts/test.sh
// starts it), Play sounds on the server's default sink from its first frame
// on, and the preference file is left exactly as it was.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/frame_loop/app.hpp"
#include "app_fakes.hpp"
#include "engine/settings/settings.hpp"
#include "test_support/sink_monitor.hpp"
#include "views/view_fixtures.hpp"

namespace {

using app::test::HarnessHost;
using namespace std::chrono_literals;

// The scripted services with the live audio session.
class LiveAudioServices : public app::test::FakeServices {
public:
  std::unique_ptr<app::AudioSession> start_audio() override { return app::ServiceFactory::start_audio(); }
};

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
bool run_frames_until(HarnessHost& host, app::App& state, F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    host.harness.frame([&] { state.update(host); });
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(PulseNullApp, ASavedNameOfTheOlderPathsDevicePlaysOnTheDefaultSinkAndStaysSaved) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PulseAudio test server not running";
  for (const char* name : {"pulse", "default"}) {
    SCOPED_TRACE(name);
    LiveAudioServices services;
    engine::AppPreferences saved;
    saved.audition.output.device = name;
    const auto encoded = engine::preferences::encode(saved);
    ASSERT_TRUE(encoded) << encoded.error();
    const std::filesystem::path file = *services.preferences_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *encoded;
    const std::string before = file_bytes(file);

    // The recording hears the sink before anything plays, so nothing played
    // is missed at its start.
    test_support::MonitorRecording recording;
    ASSERT_TRUE(recording.started());
    const auto heard = std::chrono::steady_clock::now() + 120s;
    while (recording.frames() == 0 && std::chrono::steady_clock::now() < heard) std::this_thread::sleep_for(5ms);
    ASSERT_GT(recording.frames(), 0u);
    {
      HarnessHost host;
      auto state = app::App::create(host, services, std::nullopt);
      ASSERT_TRUE(run_frames_until(host, *state, [&] { return state->preferences.loaded; }, 120s));
      EXPECT_EQ(state->view.output.device, name);
      state->model.commit(viewtest::SmallProject().document);
      host.harness.frame([&] { state->update(host); });
      state->play(app::PlaybackScope::WholeProgression, 0, app::PlayStyle::Strum);
      ASSERT_TRUE(run_frames_until(
          host, *state, [&] { return state->audio->status().playing || state->audio->status().message; }, 120s));
      ASSERT_FALSE(state->audio->status().message) << *state->audio->status().message;
      // Half a second of it on the sink.
      const std::size_t from = recording.frames();
      ASSERT_TRUE(run_frames_until(host, *state, [&] { return recording.frames() >= from + 24000; }, 120s));
      EXPECT_TRUE(state->audio->status().playing);
      EXPECT_FALSE(state->view.audio_notice);
      state->audio->stop_playback();
      ASSERT_TRUE(run_frames_until(host, *state, [&] { return !state->audio->status().playing; }, 120s));
    }
    const std::vector<float> samples = recording.stop();
    std::size_t first = 0;
    while (first < samples.size() && samples[first] == 0.0f) ++first;
    ASSERT_LT(first, samples.size()) << "nothing sounded";
    // From its first frame, the first quarter second has no gap.
    const std::size_t start = first - first % 2;
    const std::size_t end = std::min(samples.size(), start + 2 * 12000);
    const std::vector<float> opening(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                     samples.begin() + static_cast<std::ptrdiff_t>(end));
    EXPECT_TRUE(test_support::silent_runs_inside(opening, 2, 4).empty());
    EXPECT_EQ(file_bytes(file), before) << "the preference file was rewritten";
  }
}

} // namespace
