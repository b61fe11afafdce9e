// Saved output devices on the PulseAudio test server (scripts/test.sh starts
// it). Preferences saved by the older output path name its system device
// ("pulse", "default"): Play sounds on the server's default sink from its
// first frame on, and the preference file is left exactly as it was. Two
// sinks of one description are listed apart, a choice saved as the bare
// description plays on the first, and a choice from the list plays on its
// own sink and is saved by the name listed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/frame_loop/app.hpp"
#include "app_fakes.hpp"
#include "test_support/deadline.hpp"
#include "engine/settings/settings.hpp"
#include "test_support/gap_claims.hpp"
#include "test_support/sink_monitor.hpp"
#include "test_support/stall_watch.hpp"
#include "test_support/twin_sink.hpp"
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

// Writes `saved` as the services' preference file; its bytes.
std::string save_preferences(LiveAudioServices& services, const engine::AppPreferences& saved) {
  const auto encoded = engine::preferences::encode(saved);
  EXPECT_TRUE(encoded) << encoded.error();
  const std::filesystem::path file = *services.preferences_path();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << encoded.value_or("");
  return file_bytes(file);
}

// Whether the recordings hear their sinks, waited for before anything
// plays so that nothing played is missed at its start.
bool hearing(std::initializer_list<const test_support::MonitorRecording*> recordings) {
  for (const auto* recording : recordings) {
    if (!recording->hears(test_support::wait_end(120s))) {
      ADD_FAILURE() << "a recorder did not hear its sink: " << recording->said();
      return false;
    }
  }
  return true;
}

// The small project's progression played from the loaded preferences until
// `recording` holds half a second more of it, then stopped.
void play_half_a_second(HarnessHost& host, app::App& state, const test_support::MonitorRecording& recording) {
  state.model.commit(viewtest::SmallProject().document);
  host.harness.frame([&] { state.update(host); });
  state.play(app::PlaybackScope::WholeProgression, 0, app::PlayStyle::Strum);
  ASSERT_TRUE(run_frames_until(
      host, state, [&] { return state.audio->status().playing || state.audio->status().message; }, 120s));
  ASSERT_FALSE(state.audio->status().message) << *state.audio->status().message;
  const std::size_t from = recording.frames();
  ASSERT_TRUE(run_frames_until(host, state, [&] { return recording.frames() >= from + 24000; }, 120s));
  EXPECT_TRUE(state.audio->status().playing);
  EXPECT_FALSE(state.view.audio_notice);
  state.audio->stop_playback();
  ASSERT_TRUE(run_frames_until(host, state, [&] { return !state.audio->status().playing; }, 120s));
}

TEST(PulseNullApp, ASavedNameOfTheOlderPathsDevicePlaysOnTheDefaultSinkAndStaysSaved) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PulseAudio test server not running";
  for (const char* name : {"pulse", "default"}) {
    SCOPED_TRACE(name);
    LiveAudioServices services;
    engine::AppPreferences saved;
    saved.audition.output.device = name;
    const std::string before = save_preferences(services, saved);
    const std::filesystem::path file = *services.preferences_path();

    test_support::MonitorRecording recording;
    ASSERT_TRUE(hearing({&recording}));
    test_support::StallWatch stalls(
        test_support::audio_threads(test_support::test_server(test_support::ServerKind::PulseAudio), {recording.pid()}));
    {
      HarnessHost host;
      auto state = app::App::create(host, services, std::nullopt);
      ASSERT_TRUE(run_frames_until(host, *state, [&] { return state->preferences.loaded; }, 120s));
      EXPECT_EQ(state->view.output.device, name);
      play_half_a_second(host, *state, recording);
      if (::testing::Test::HasFatalFailure()) return;
    }
    stalls.stop();
    const std::vector<float> samples = recording.stop();
    std::size_t first = 0;
    while (first < samples.size() && samples[first] == 0.0f) ++first;
    ASSERT_LT(first, samples.size()) << "nothing sounded";
    // From its first frame, the first quarter second has no gap, unless a
    // stall of the audio's cores overlapped it (and then none longer than
    // that stall and a buffer of the saved settings).
    const std::size_t start = first - first % 2;
    const std::size_t end = std::min(samples.size(), start + 2 * 12000);
    const std::vector<float> opening(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                     samples.begin() + static_cast<std::ptrdiff_t>(end));
    test_support::StallExcuses excuses(stalls.stalls(), test_support::kMonitorRate,
                                       saved.audition.output.buffer_frames);
    const auto gaps = test_support::silent_runs_inside(opening, 2, 4);
    test_support::expect_gaps_within(excuses, gaps, recording.played_over(gaps, start / 2), 0, stalls.describe());
    EXPECT_EQ(file_bytes(file), before) << "the preference file was rewritten";
  }
}

std::size_t sounding_frames(const std::vector<float>& interleaved) {
  std::size_t frames = 0;
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    if (interleaved[i] != 0.0f || interleaved[i + 1] != 0.0f) ++frames;
  }
  return frames;
}

TEST(PulseNullApp, TwoSinksOfOneDescriptionAreChosenApartAndTheChoiceIsSavedByItsListedName) {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr) GTEST_SKIP() << "PulseAudio test server not running";
  test_support::TwinSink twin(server);
  ASSERT_TRUE(twin.loaded()) << "module-null-sink did not load";
  const std::string first = "Null Output (tavrino_null)";
  const std::string second = "Null Output (tavrino_null_2)";

  LiveAudioServices services;
  engine::AppPreferences saved;
  saved.audition.output.device = "Null Output"; // saved before sinks were told apart
  const std::string before = save_preferences(services, saved);
  const std::filesystem::path file = *services.preferences_path();
  HarnessHost host;
  auto state = app::App::create(host, services, std::nullopt);
  ASSERT_TRUE(run_frames_until(host, *state, [&] { return state->preferences.loaded; }, 120s));

  struct Phase {
    const char* what;
    bool on_twin;
  };
  for (const Phase phase : {Phase{"the bare description", false}, Phase{"the twin chosen from the list", true}}) {
    SCOPED_TRACE(phase.what);
    if (phase.on_twin) {
      // The settings view lists what the session found; its entry for the
      // twin is what choosing it stores, and the preference file keeps it.
      ASSERT_FALSE(state->audio->refresh_devices());
      ASSERT_TRUE(run_frames_until(
          host, *state,
          [&] { return state->audio->devices().devices == std::vector<std::string>{first, second}; }, 120s));
      state->view.output.device = second;
      ASSERT_TRUE(run_frames_until(
          host, *state,
          [&] {
            const auto read = engine::preferences::decode(file_bytes(file));
            return read && read->audition.output.device == second;
          },
          120s));
    }
    test_support::MonitorRecording on_first("tavrino_null.monitor");
    test_support::MonitorRecording on_twin(std::string(test_support::kTwinSink) + ".monitor");
    ASSERT_TRUE(hearing({&on_first, &on_twin}));
    play_half_a_second(host, *state, phase.on_twin ? on_twin : on_first);
    if (HasFatalFailure()) return;
    const std::size_t first_heard = sounding_frames(on_first.stop());
    const std::size_t twin_heard = sounding_frames(on_twin.stop());
    std::cout << phase.what << ": " << first_heard << " frames sounded on tavrino_null, " << twin_heard << " on "
              << test_support::kTwinSink << "\n";
    EXPECT_GE(phase.on_twin ? twin_heard : first_heard, 12000u);
    EXPECT_EQ(phase.on_twin ? first_heard : twin_heard, 0u);
    if (!phase.on_twin) {
      EXPECT_EQ(file_bytes(file), before) << "the preference file was rewritten";
    }
  }
}

} // namespace
