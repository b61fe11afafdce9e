// Real streams: through PortAudio on ALSA's null PCM (unpaced, AlsaNull*)
// and on a PulseAudio null sink reached through ALSA's pulse plugin (paced,
// PulseNull*), and the native PulseAudio stream on that sink
// (PulseNullNative*). The AlsaNull suite makes its own HOME with the null
// PCM as ALSA's default; CMake gives the others the HOME of the pulse
// plugin.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include "audio/device/device_list.hpp"
#include "audio/device/portaudio.hpp"
#include "audio/device/pulse.hpp"
#include "audio/output/start.hpp"
#include "fakes.hpp"
#include "test_support/alloc_counter.hpp"
#include "test_support/command.hpp"
#include "test_support/deadline.hpp"
#include "test_support/sink_monitor.hpp"
#include "test_support/gap_claims.hpp"
#include "test_support/stall_watch.hpp"

namespace {
thread_local bool t_in_callback = false;
std::atomic<std::uint64_t> g_locks_in_callback{0};
using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> g_real_lock{nullptr};
} // namespace

// Every mutex lock of this program passes here; those made while our data
// callback runs are counted.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (t_in_callback) g_locks_in_callback.fetch_add(1, std::memory_order_relaxed);
  LockFn real = g_real_lock.load(std::memory_order_relaxed);
  if (!real) {
    real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_lock.store(real, std::memory_order_relaxed);
  }
  return real(mutex);
}

namespace {

using audio::testing::ScriptedSetup;
using namespace std::chrono_literals;

// Watches the data callbacks of the real backend: how many ran, and what
// they allocated and locked after the first (which takes the hand-off).
struct Watch {
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> underflows{0};
  std::atomic<std::uint64_t> underflow_allocations{0};
};

// Watches the underrun reports: what counting one allocates and locks.
class WatchedErrors final : public audio::StreamErrorHandler {
public:
  WatchedErrors(std::shared_ptr<audio::StreamErrorHandler> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  void on_error(audio::StreamErrorKind kind, const std::string& text) noexcept override { inner_->on_error(kind, text); }
  void on_underflow() noexcept override {
    const auto before = test_support::thread_allocation_count();
    t_in_callback = true;
    inner_->on_underflow();
    t_in_callback = false;
    watch_->underflow_allocations.fetch_add(test_support::thread_allocation_count() - before);
    watch_->underflows.fetch_add(1);
  }

private:
  std::shared_ptr<audio::StreamErrorHandler> inner_;
  std::shared_ptr<Watch> watch_;
};

class WatchedCallback final : public audio::DataCallback {
public:
  WatchedCallback(std::unique_ptr<audio::DataCallback> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  void on_data(void* buffer, std::size_t samples, const audio::CallbackTimes& times) noexcept override {
    const bool first = watch_->callbacks.load(std::memory_order_relaxed) == 0;
    const auto before = test_support::thread_allocation_count();
    if (!first) t_in_callback = true;
    inner_->on_data(buffer, samples, times);
    t_in_callback = false;
    if (!first) watch_->allocations.fetch_add(test_support::thread_allocation_count() - before);
    watch_->callbacks.fetch_add(1, std::memory_order_release);
  }

private:
  std::unique_ptr<audio::DataCallback> inner_;
  std::shared_ptr<Watch> watch_;
};

class WatchedDevice final : public audio::Device {
public:
  WatchedDevice(std::unique_ptr<audio::Device> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  std::expected<std::string, std::string> name() const override { return inner_->name(); }
  std::expected<std::vector<audio::OutputConfigRange>, std::string> supported_output_configs() const override {
    return inner_->supported_output_configs();
  }
  std::expected<audio::OutputConfig, std::string> default_output_config() const override {
    return inner_->default_output_config();
  }
  std::expected<std::unique_ptr<audio::Stream>, std::string> build_output_stream(
      const audio::StreamConfig& config, std::unique_ptr<audio::DataCallback> data,
      std::shared_ptr<audio::StreamErrorHandler> errors) override {
    return inner_->build_output_stream(config, std::make_unique<WatchedCallback>(std::move(data), watch_),
                                       std::make_shared<WatchedErrors>(std::move(errors), watch_));
  }

private:
  std::unique_ptr<audio::Device> inner_;
  std::shared_ptr<Watch> watch_;
};

class WatchedBackend final : public audio::Backend {
public:
  explicit WatchedBackend(std::shared_ptr<Watch> watch, std::shared_ptr<audio::Backend> inner = audio::portaudio_backend())
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  std::unique_ptr<audio::Device> default_output_device() override {
    auto d = inner_->default_output_device();
    if (!d) return nullptr;
    return std::make_unique<WatchedDevice>(std::move(d), watch_);
  }
  std::expected<std::vector<std::unique_ptr<audio::Device>>, std::string> output_devices() override {
    auto list = inner_->output_devices();
    if (!list) return list;
    for (auto& d : *list) d = std::make_unique<WatchedDevice>(std::move(d), watch_);
    return list;
  }

private:
  std::shared_ptr<audio::Backend> inner_;
  std::shared_ptr<Watch> watch_;
};

// A stream request and the scripted engine set-up to launch it with.
struct ScriptedPlan {
  std::shared_ptr<ScriptedSetup::Script> script;
  audio::OutputStreamRequest stream;
};

ScriptedPlan scripted_plan(std::shared_ptr<ScriptedSetup::Script> script, std::uint32_t buffer_frames = 0) {
  ScriptedPlan plan{std::move(script), {}};
  plan.stream.buffer_frames = buffer_frames;
  plan.stream.promote_callback_thread = true;
  return plan;
}

std::expected<audio::DesktopOutput, audio::AudioCoreError> start_scripted(std::shared_ptr<audio::Backend> backend,
                                                                          ScriptedPlan plan, bool waveform) {
  return audio::output::launch_output(std::move(backend), std::move(plan.stream), waveform,
                                      std::make_unique<ScriptedSetup>(std::move(plan.script)));
}

// A limit for a hang only: what the tests wait for comes within seconds.
constexpr std::chrono::milliseconds kHangLimit = 2min;

// Polls `done` until it holds or `limit` has passed.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = kHangLimit) {
  const auto end = test_support::wait_end(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ALSA's null PCM as the default device: a HOME of the suite's own whose
// .asoundrc says so, and PULSE_SERVER naming a socket that is not there, so
// that neither a running sound server nor ALSA's pulse hook takes its
// place. ALSA reads its configuration once; it is read again for the new
// HOME and again once the suite has put the old one back.
class AlsaNull : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    home_ = std::filesystem::path(::testing::TempDir()) / ("tavrino-alsa-null." + std::to_string(::getpid()));
    std::filesystem::create_directories(*home_);
    std::ofstream(*home_ / ".asoundrc") << "pcm.!default { type null }\n";
    saved_home_ = saved("HOME");
    saved_server_ = saved("PULSE_SERVER");
    ::setenv("HOME", home_->c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (*home_ / "no-server").string()).c_str(), 1);
    snd_config_update_free_global();
  }
  static void TearDownTestSuite() {
    restore("HOME", saved_home_);
    restore("PULSE_SERVER", saved_server_);
    snd_config_update_free_global();
    std::error_code ignored;
    if (home_) std::filesystem::remove_all(*home_, ignored);
  }

private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static inline std::optional<std::filesystem::path> home_;
  static inline std::optional<std::string> saved_home_, saved_server_;
};

TEST_F(AlsaNull, ListsTheDefaultDeviceAndPlaysThroughIt) {
  auto backend = audio::portaudio_backend();
  auto list = audio::device_list::list_output_devices(*backend);
  ASSERT_TRUE(list) << display_text(list.error());
  ASSERT_FALSE(list->empty());
  EXPECT_TRUE(list->front().is_default) << list->front().name;

  auto script = std::make_shared<ScriptedSetup::Script>();
  auto output = start_scripted(backend, scripted_plan(script, 256), false);
  ASSERT_TRUE(output) << display_text(output.error());
  EXPECT_EQ(output->telemetry().buffer_frames, 256u);
  EXPECT_TRUE(wait_until([&] { return script->source->rendered_frames.load() >= 48000; }));
  EXPECT_FALSE(output->poll_failure());
  std::move(*output).close();
  EXPECT_TRUE(script->source->released.load());
  // A listing after the close may initialise PortAudio again and still works.
  EXPECT_TRUE(audio::device_list::list_output_devices(*backend));
}

TEST_F(AlsaNull, OpensANamedDeviceAtAPreferredRate) {
  auto backend = audio::portaudio_backend();
  auto list = audio::device_list::list_output_devices(*backend);
  ASSERT_TRUE(list && !list->empty());
  auto script = std::make_shared<ScriptedSetup::Script>();
  auto plan = scripted_plan(script, 512);
  plan.stream.device = list->front().name;
  plan.stream.sample_rate = 44100;
  auto output = start_scripted(backend, std::move(plan), false);
  ASSERT_TRUE(output) << display_text(output.error());
  EXPECT_EQ(output->telemetry().device_name, list->front().name);
  EXPECT_EQ(output->telemetry().sample_rate, 44100u);
  EXPECT_EQ(script->built_rate.load(), 44100u);
  EXPECT_TRUE(wait_until([&] { return script->source->rendered_frames.load() >= 4410; }));
  std::move(*output).close();

  auto missing = start_scripted(
      backend, [&] {
        auto p = scripted_plan(std::make_shared<ScriptedSetup::Script>());
        p.stream.device = "no such device";
        return p;
      }(), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(display_text(missing.error()).starts_with("audio device error: output device not found: no such device"))
      << display_text(missing.error());
}

TEST_F(AlsaNull, RealCallbacksNeitherAllocateNorLock) {
  {
    // The probe sees a lock taken on a watched thread.
    std::mutex probe;
    t_in_callback = true;
    probe.lock();
    t_in_callback = false;
    probe.unlock();
    ASSERT_EQ(g_locks_in_callback.exchange(0), 1u);
  }
  auto watch = std::make_shared<Watch>();
  auto backend = std::make_shared<WatchedBackend>(watch);
  auto script = std::make_shared<ScriptedSetup::Script>();
  auto output = start_scripted(backend, scripted_plan(script, 64), true);
  ASSERT_TRUE(output) << display_text(output.error());
  constexpr std::uint64_t kCallbacks = 100'000;
  EXPECT_TRUE(wait_until([&] { return watch->callbacks.load(std::memory_order_acquire) > kCallbacks; }))
      << watch->callbacks.load();
  std::move(*output).close();
  EXPECT_EQ(watch->allocations.load(), 0u);
  EXPECT_EQ(g_locks_in_callback.load(), 0u);
  EXPECT_GE(script->source->rendered_frames.load(), kCallbacks * 64);
}

bool pulse_available() { return std::getenv("PULSE_SERVER") != nullptr; }
#define SKIP_WITHOUT_PULSE()                                                                                          \
  if (!pulse_available()) GTEST_SKIP() << "PulseAudio test server not running (scripts/audio-test-server.sh)"

int pactl(const std::string& args) { return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()); }

TEST(PulseNull, PlaysAtTheSinksPace) {
  SKIP_WITHOUT_PULSE();
  auto script = std::make_shared<ScriptedSetup::Script>();
  auto output = start_scripted(audio::portaudio_backend(), scripted_plan(script, 512), false);
  ASSERT_TRUE(output) << display_text(output.error());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return script->source->rendered_frames.load() >= 48000; }));
  // A second of audio took about a second: the sink paces the stream.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(output->poll_failure());
  std::move(*output).close();
}

TEST(PulseNull, LosingTheSinkIsReportedAndANewOutputPlaysOnceItIsBack) {
  SKIP_WITHOUT_PULSE();
  auto script = std::make_shared<ScriptedSetup::Script>();
  auto output = start_scripted(audio::portaudio_backend(), scripted_plan(script, 512), false);
  ASSERT_TRUE(output) << display_text(output.error());
  ASSERT_TRUE(wait_until([&] { return script->source->rendered_frames.load() >= 4800; }));
  ASSERT_EQ(pactl("unload-module module-null-sink"), 0);
  EXPECT_TRUE(wait_until([&] { return output->poll_failure().has_value(); }));
  EXPECT_EQ(output->poll_failure(), "audio output device is no longer available");
  EXPECT_EQ(output->poll_failure(), "audio output device is no longer available");
  std::move(*output).close();

  ASSERT_EQ(pactl("load-module module-null-sink sink_name=tavrino_null rate=48000 format=float32le norewinds=1"), 0);
  auto again = std::make_shared<ScriptedSetup::Script>();
  auto second = start_scripted(audio::portaudio_backend(), scripted_plan(again, 512), false);
  ASSERT_TRUE(second) << display_text(second.error());
  EXPECT_TRUE(wait_until([&] { return again->source->rendered_frames.load() >= 4800; }));
  EXPECT_FALSE(second->poll_failure());
  std::move(*second).close();
}

// Spends one and a half times each buffer's playing time rendering it, so
// the paced sink runs dry whatever else the machine is doing.
void slow_render(std::span<float> left, std::span<float> right) {
  const auto spend = std::chrono::nanoseconds(static_cast<std::int64_t>(left.size() * 1.5e9 / 48000.0));
  const auto until = std::chrono::steady_clock::now() + spend;
  while (std::chrono::steady_clock::now() < until) {
  }
  for (float& s : left) s = 0.1f;
  for (float& s : right) s = 0.1f;
}

TEST(PulseNull, AStarvedCallbackUnderflowsWithoutFailingTheStream) {
  SKIP_WITHOUT_PULSE();
  auto script = std::make_shared<ScriptedSetup::Script>();
  script->source->render = &slow_render;
  auto output = start_scripted(audio::portaudio_backend(), scripted_plan(script, 256), false);
  ASSERT_TRUE(output) << display_text(output.error());
  EXPECT_TRUE(wait_until([&] { return output->failure().underflows.load() > 0; }));
  EXPECT_FALSE(output->poll_failure());
  std::move(*output).close();
}

TEST(PulseNull, AStarvedRenderAheadCountsTheMissingFrames) {
  SKIP_WITHOUT_PULSE();
  auto script = std::make_shared<ScriptedSetup::Script>();
  script->source->render = &slow_render;
  script->render_ahead = pcm::RenderAheadMode::ahead(256, 2);
  auto output = start_scripted(audio::portaudio_backend(), scripted_plan(script, 256), false);
  ASSERT_TRUE(output) << display_text(output.error());
  EXPECT_TRUE(wait_until([&] { return script->ahead_shared.load()->missing_frames.load() > 0; }));
  EXPECT_FALSE(output->poll_failure());
  std::move(*output).close();
}

// ---- the native PulseAudio stream, on the same null sink ----

// A 440 Hz tone that never holds still at zero, so that any exact silence
// the sink's monitor records is audio that never arrived.
void tone(std::span<float> left, std::span<float> right) {
  static thread_local double phase = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float v = static_cast<float>(0.25 * std::sin(phase) + 0.05);
    left[i] = v;
    right[i] = -v;
    phase += 2.0 * 3.141592653589793 * 440.0 / 48000.0;
  }
}

// Our playback streams on the sink, by their server indices.
std::string sink_inputs() { return test_support::run_command("pactl list short sink-inputs 2>/dev/null | cut -f1"); }

TEST(PulseNullNative, TheSinkIsListedAndOpensAtItsOwnRateWithoutAllocatingOrLockingInTheCallback) {
  SKIP_WITHOUT_PULSE();
  auto list = audio::device_list::list_output_devices(*audio::pulse_backend());
  ASSERT_TRUE(list) << display_text(list.error());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), (audio::device_list::OutputDeviceEntry{"Null Output", true}));

  auto watch = std::make_shared<Watch>();
  auto backend = std::make_shared<WatchedBackend>(watch, audio::pulse_backend());
  auto script = std::make_shared<ScriptedSetup::Script>();
  // Automatic rate and buffer: the sink's own 48000 Hz, no resampling.
  auto output = start_scripted(backend, scripted_plan(script, 0), false);
  ASSERT_TRUE(output) << display_text(output.error());
  EXPECT_EQ(output->telemetry(), (audio::OutputStreamInfo{"Null Output", 48000, 512, 2}));
  EXPECT_EQ(script->built_rate.load(), 48000u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return script->source->rendered_frames.load() >= 48000; }));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);
  // Once the server's timing is known, every callback is told when it plays.
  ASSERT_GE(script->source->calls.load(), 64u);
  EXPECT_TRUE(script->source->instants[63].has_value());
  EXPECT_FALSE(output->poll_failure());
  std::move(*output).close();
  EXPECT_TRUE(script->source->released.load());
  EXPECT_EQ(watch->allocations.load(), 0u);
  EXPECT_EQ(g_locks_in_callback.load(), 0u);
  // The stream is gone from the server once the output closed.
  EXPECT_TRUE(wait_until([] { return sink_inputs().empty(); })) << sink_inputs();
}

// A buffer delivered 60 ms late costs a gap in the sink no longer than the
// lateness less the buffer still queued (the server asks for a buffer while
// more are queued ahead of it), counted once; the stream stays the same
// stream (through ALSA's pulse plugin the late buffer makes a new one).
// Any other gap is none of the test's making: there is none, unless a stall
// of the audio's cores overlapped it.
TEST(PulseNullNative, ALateBufferCostsOneShortGapCountedOnceAndNoRestart) {
  SKIP_WITHOUT_PULSE();
  static std::atomic<int> calls{0};
  // When the late buffer's render began and ended, on the monotonic clock.
  static std::atomic<std::int64_t> late_from{0}, late_to{0};
  static constexpr int kLateCall = 150;
  static constexpr auto kLate = 60ms;
  calls = 0;
  late_from = 0;
  late_to = 0;
  auto script = std::make_shared<ScriptedSetup::Script>();
  script->source->render = [](std::span<float> left, std::span<float> right) {
    if (calls.fetch_add(1) == kLateCall) {
      late_from = test_support::monotonic_nanos();
      const auto until = std::chrono::steady_clock::now() + kLate;
      while (std::chrono::steady_clock::now() < until) {
      }
      late_to = test_support::monotonic_nanos();
    }
    tone(left, right);
  };
  test_support::MonitorRecording recording;
  ASSERT_TRUE(recording.hears(test_support::wait_end(kHangLimit))) << "the recorder did not start: " << recording.said();
  test_support::StallWatch stalls(
      test_support::audio_threads(test_support::test_server(test_support::ServerKind::PulseAudio), {recording.pid()}));
  auto watch = std::make_shared<Watch>();
  auto backend = std::make_shared<WatchedBackend>(watch, audio::pulse_backend());
  auto output = start_scripted(backend, scripted_plan(script, 512), false);
  ASSERT_TRUE(output) << display_text(output.error());
  const std::string stream = sink_inputs();
  ASSERT_FALSE(stream.empty());
  ASSERT_TRUE(wait_until([&] { return calls.load() > kLateCall + 200; }));
  EXPECT_EQ(sink_inputs(), stream);
  const std::uint64_t underflows = output->failure().underflows.load();
  EXPECT_FALSE(output->poll_failure());
  std::move(*output).close();
  stalls.stop();
  // The late buffer's gap is the first heard between its render's start and
  // the time its audio took to reach the recorder (the recorder's latency
  // and a little more); it is no longer than the claim, unless a stall of
  // the audio's cores overlapped it, and then by no more than that stall.
  // Every other gap is held to none at all: it is excused only by a stall
  // that overlapped it, by no more than that stall and one buffer. Each gap
  // is counted (exactly, unless a stall overlapped one).
  const auto gaps = test_support::silent_runs_inside(recording.stop(), 2, 4);
  ASSERT_FALSE(gaps.empty());
  ASSERT_GT(late_to.load(), 0) << "the late buffer was never rendered";
  test_support::StallExcuses excuses(stalls.stalls(), 48000, 512);
  std::cout << stalls.describe() << "; the longest stall " << excuses.longest_frames() << " frames\n";
  constexpr std::uint64_t kClaim = 48000u * kLate.count() / 1000 - 512;
  const auto heard = recording.played_over(gaps);
  const std::int64_t late_heard_by = late_to.load() + test_support::kRecordingLatencyNanos + 30'000'000;
  std::vector<test_support::SilentRun> late_gap, other_gaps;
  std::vector<test_support::Span> late_heard, other_heard;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const bool late = late_gap.empty() && heard[i].to >= late_from.load() && heard[i].from <= late_heard_by;
    (late ? late_gap : other_gaps).push_back(gaps[i]);
    (late ? late_heard : other_heard).push_back(heard[i]);
  }
  test_support::expect_gaps_within(excuses, late_gap, late_heard, kClaim, stalls.describe(), 0);
  test_support::expect_gaps_within(excuses, other_gaps, other_heard, 0, stalls.describe());
  test_support::expect_counted(excuses, heard, underflows, test_support::StallExcuses::Accounts::Placed);
  // The late buffer ran the stream dry, which the server always tells,
  // whatever else stood still: it is counted.
  EXPECT_GE(underflows, late_gap.size()) << "for the gap the late buffer made";
  // Counting them took no allocation and no lock.
  EXPECT_EQ(watch->underflows.load(), underflows);
  EXPECT_EQ(watch->underflow_allocations.load(), 0u);
  EXPECT_EQ(g_locks_in_callback.load(), 0u);
}

TEST_F(AlsaNull, WithNoSoundServerAnsweringTheSystemBackendIsPortAudio) {
  EXPECT_FALSE(audio::pulse_server_answers());
  auto system = audio::device_list::list_output_devices(*audio::system_backend());
  auto portaudio = audio::device_list::list_output_devices(*audio::portaudio_backend());
  ASSERT_TRUE(system && portaudio);
  EXPECT_EQ(*system, *portaudio);
  ASSERT_FALSE(system->empty());
  auto device = audio::device_list::find_output_device(*audio::system_backend(), std::nullopt);
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)->name(), portaudio->front().name);
}

TEST(PulseNullNative, LosingTheSinkIsReportedAndANewOutputPlaysOnceItIsBack) {
  SKIP_WITHOUT_PULSE();
  auto script = std::make_shared<ScriptedSetup::Script>();
  auto output = start_scripted(audio::pulse_backend(), scripted_plan(script, 512), false);
  ASSERT_TRUE(output) << display_text(output.error());
  ASSERT_TRUE(wait_until([&] { return script->source->rendered_frames.load() >= 4800; }));
  ASSERT_EQ(pactl("unload-module module-null-sink"), 0);
  EXPECT_TRUE(wait_until([&] { return output->poll_failure().has_value(); }));
  EXPECT_EQ(output->poll_failure(), "audio output device is no longer available");
  std::move(*output).close();
  // With no sink at all there is nothing to open.
  auto none = start_scripted(audio::pulse_backend(), scripted_plan(script, 512), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(display_text(none.error()), "audio device error: no default output device available");

  ASSERT_EQ(pactl("load-module module-null-sink sink_name=tavrino_null rate=48000 format=float32le norewinds=1"), 0);
  auto again = std::make_shared<ScriptedSetup::Script>();
  auto second = start_scripted(audio::pulse_backend(), scripted_plan(again, 512), false);
  ASSERT_TRUE(second) << display_text(second.error());
  EXPECT_TRUE(wait_until([&] { return again->source->rendered_frames.load() >= 4800; }));
  EXPECT_FALSE(second->poll_failure());
  std::move(*second).close();
}

} // namespace
