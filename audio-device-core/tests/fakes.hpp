#pragma once
// A scripted audio backend and a scripted engine for the device layer's tests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/device/backend.hpp"
#include "audio/engine_output/engine_output.hpp"
#include "pcm/render_ahead.hpp"

namespace audio::testing {

struct FakeDeviceSpec {
  std::optional<std::string> name = "fake";                 // none: unreadable
  std::optional<DeviceAliases> aliases;
  std::optional<std::vector<OutputConfigRange>> ranges =     // none: unreadable
      std::vector<OutputConfigRange>{{2, 8000, 192000, std::nullopt, SampleFormat::F32}};
  std::expected<OutputConfig, std::string> default_config = OutputConfig{std::nullopt, 48000, 2, SampleFormat::F32};
  // One entry per build attempt: an error text, or none for success.
  std::vector<std::optional<std::string>> build_results;
  std::optional<std::string> play_failure;
};

// What a built stream keeps; the test drives its callbacks.
struct FakeStreamRecord {
  std::mutex mutex;
  StreamConfig config;
  std::unique_ptr<DataCallback> data;
  std::shared_ptr<StreamErrorHandler> errors;
  bool playing = false;
  bool alive = true;

  // Runs one data callback over `buffer` (from the calling thread).
  template <class T>
  bool drive(std::span<T> buffer, CallbackTimes times = {}) {
    std::lock_guard lock(mutex);
    if (!alive || !data) return false;
    data->on_data(buffer.data(), buffer.size(), times);
    return true;
  }
  void fail(StreamErrorKind kind) {
    std::lock_guard lock(mutex);
    if (errors) errors->on_error(kind, "scripted failure");
  }
};

struct FakeLog {
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeStreamRecord>> streams;
  std::atomic<int> live_streams{0};
  std::atomic<int> range_reads{0};
  std::vector<std::string> events; // "build fixed 512", "build default", ...
  void note(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::shared_ptr<FakeStreamRecord> last_stream() {
    std::lock_guard lock(mutex);
    return streams.empty() ? nullptr : streams.back();
  }
};

class FakeBackend final : public Backend {
public:
  std::optional<FakeDeviceSpec> default_device;
  std::expected<std::vector<FakeDeviceSpec>, std::string> devices = std::vector<FakeDeviceSpec>{};
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  // Runs at the start of every lookup (lets a test hold the worker there).
  std::function<void()> on_lookup;

  std::unique_ptr<Device> default_output_device() override;
  std::expected<std::vector<std::unique_ptr<Device>>, std::string> output_devices() override;
};

FakeDeviceSpec named(std::string name);
FakeDeviceSpec with_default(OutputConfig config, std::vector<OutputConfigRange> ranges);

// A live source that plays a fixed value, or copies a prepared signal, and
// keeps the playback instants it was told of (without allocating).
class ScriptedSource final : public pcm::LiveSource {
public:
  struct Shared {
    std::atomic<std::uint64_t> rendered_frames{0};
    std::atomic<std::uint64_t> calls{0};
    std::array<std::optional<pcm::HostInstant>, 64> instants{};
    std::array<std::size_t, 64> chunk_frames{};
    std::atomic<bool> released{false};
    std::function<void(std::span<float>, std::span<float>)> render; // optional
    float left = 0.25f;
    float right = -0.25f;
  };
  explicit ScriptedSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~ScriptedSource() override { shared_->released.store(true); }

  pcm::BlockRender render_ahead_block(std::span<float> left, std::span<float> right) override {
    render_direct(left, right);
    return {left.size(), false};
  }
  void render_direct(std::span<float> left, std::span<float> right) override;
  void set_pending_playback(std::optional<pcm::HostInstant> at) override { pending_ = at; }

private:
  std::shared_ptr<Shared> shared_;
  std::optional<pcm::HostInstant> pending_;
};

// An engine set-up that builds a scripted source, optionally held on a latch
// or refused.
class ScriptedSetup final : public EngineSetup {
public:
  struct Script {
    std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
    std::optional<EngineBuildError> refuse;
    // Held until released: a slow preparation.
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    bool entered = false;
    std::atomic<std::uint32_t> built_rate{0};
    std::function<void(EngineTelemetry&)> fill_telemetry; // optional
    // Render ahead of the device instead of directly; the shared block stays
    // readable here while the output lives.
    std::optional<pcm::RenderAheadMode> render_ahead;
    std::atomic<pcm::RenderAheadShared*> ahead_shared{nullptr};
    void release() {
      std::lock_guard lock(mutex);
      hold = false;
      cv.notify_all();
    }
    void wait_entered() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return entered; });
    }
  };
  explicit ScriptedSetup(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<BuiltEngineOutput, EngineBuildError> build(std::uint32_t sample_rate, const OutputStreamInfo& info,
                                                           bool waveform) override;

private:
  std::shared_ptr<Script> script_;
};

} // namespace audio::testing
