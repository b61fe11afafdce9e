/*
 * Scripted fakes for the audio backend and the engine set-up, so that output code can be tested
 * without hardware. The backend makes devices from specs, a device builds streams, and each stream
 * built leaves a record in the shared log, through which a test reaches the callback and the error
 * handler. On the engine side, a shared script decides whether a build waits, is refused or
 * renders ahead, and the source it creates writes its calls and frame counts into a shared block.
 * Tests steer by these shared objects and read the outcome from them.
 */
#include "fakes.hpp"

#include <utility>

namespace audio::testing {
namespace {

class FakeStream final : public Stream {
public:
  FakeStream(std::shared_ptr<FakeStreamRecord> record, std::shared_ptr<FakeLog> log, std::optional<std::string> play_failure)
      : record_(std::move(record)), log_(std::move(log)), play_failure_(std::move(play_failure)) {
    // Taken back as the last step of the destructor, so the log counts a stream until it is
    // completely torn down.
    ++log_->live_streams;
  }
  ~FakeStream() override {
    // The callback is moved out under the lock but destroyed after it, so its destructor does not
    // run with the record's mutex held. Anyone who takes the mutex afterwards finds the record
    // dead and without a callback.
    std::unique_ptr<DataCallback> data;
    {
      std::lock_guard lock(record_->mutex);
      record_->alive = false;
      record_->playing = false;
      data = std::move(record_->data);
    }
    data.reset();
    --log_->live_streams;
  }
  std::expected<void, std::string> play() override {
    // A scripted failure returns before the record is touched, so playing stays as it was.
    if (play_failure_) return std::unexpected(*play_failure_);
    std::lock_guard lock(record_->mutex);
    record_->playing = true;
    return {};
  }

private:
  std::shared_ptr<FakeStreamRecord> record_;
  std::shared_ptr<FakeLog> log_;
  std::optional<std::string> play_failure_;
};

class FakeDevice final : public Device {
public:
  FakeDevice(FakeDeviceSpec spec, std::shared_ptr<FakeLog> log) : spec_(std::move(spec)), log_(std::move(log)) {}

  std::expected<std::string, std::string> name() const override {
    if (!spec_.name) return std::unexpected(std::string("name unreadable"));
    return *spec_.name;
  }
  std::optional<DeviceAliases> aliases() const override { return spec_.aliases; }
  std::expected<std::vector<OutputConfigRange>, std::string> supported_output_configs() const override {
    ++log_->range_reads;
    if (!spec_.ranges) return std::unexpected(std::string("ranges unreadable"));
    return *spec_.ranges;
  }
  std::expected<OutputConfig, std::string> default_output_config() const override { return spec_.default_config; }
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, std::unique_ptr<DataCallback> data,
      std::shared_ptr<StreamErrorHandler> errors) override {
    // Noted before the scripted result is looked at, so failed attempts appear in the log as well.
    log_->note(config.buffer_frames ? "build fixed " + std::to_string(*config.buffer_frames) : "build default");
    // Entries are used up one per attempt: a text makes the build fail, an empty entry or running
    // past the end lets it succeed. With one text followed by an empty entry, the first build
    // fails and later ones work. The position belongs to this device object, so a device looked up
    // anew starts at the first entry.
    if (attempt_ < spec_.build_results.size()) {
      auto result = spec_.build_results[attempt_++];
      if (result) return std::unexpected(*result);
    }
    auto record = std::make_shared<FakeStreamRecord>();
    record->config = config;
    record->data = std::move(data);
    record->errors = std::move(errors);
    {
      std::lock_guard lock(log_->mutex);
      log_->streams.push_back(record);
    }
    return std::make_unique<FakeStream>(record, log_, spec_.play_failure);
  }

private:
  FakeDeviceSpec spec_;
  std::shared_ptr<FakeLog> log_;
  std::size_t attempt_ = 0;
};

} // namespace

std::unique_ptr<Device> FakeBackend::default_output_device() {
  // Runs before the default is read, so the hook can still change or remove it for this very
  // lookup.
  if (on_lookup) on_lookup();
  if (!default_device) return nullptr;
  // The device gets its own copy of the spec, and later changes to default_device do not reach it.
  return std::make_unique<FakeDevice>(*default_device, log);
}

std::expected<std::vector<std::unique_ptr<Device>>, std::string> FakeBackend::output_devices() {
  if (on_lookup) on_lookup();
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::unique_ptr<Device>> out;
  for (const auto& spec : *devices) out.push_back(std::make_unique<FakeDevice>(spec, log));
  return out;
}

FakeDeviceSpec named(std::string name) {
  FakeDeviceSpec spec;
  spec.name = std::move(name);
  return spec;
}

FakeDeviceSpec with_default(OutputConfig config, std::vector<OutputConfigRange> ranges) {
  FakeDeviceSpec spec;
  spec.default_config = config;
  spec.ranges = std::move(ranges);
  return spec;
}

void ScriptedSource::render_direct(std::span<float> left, std::span<float> right) {
  // fetch_add returns the count before this call, so the first render fills slot 0. Calls past the
  // end of instants are counted but not recorded, and chunk_frames must be at least as long, since
  // the same check guards both.
  const auto call = shared_->calls.fetch_add(1);
  if (call < shared_->instants.size()) {
    shared_->instants[call] = pending_;
    shared_->chunk_frames[call] = left.size();
  }
  // A pending instant belongs to one render only; left in place, it would be recorded again for
  // the next call.
  pending_.reset();
  if (shared_->render) {
    shared_->render(left, right);
  } else {
    for (float& s : left) s = shared_->left;
    for (float& s : right) s = shared_->right;
  }
  shared_->rendered_frames.fetch_add(left.size());
}

std::expected<BuiltEngineOutput, EngineBuildError> ScriptedSetup::build(std::uint32_t sample_rate,
                                                                        const OutputStreamInfo&, bool waveform) {
  {
    // Announces that the build has begun, then blocks while hold is set, so a test can act in the
    // middle of a start. Whoever clears hold must do so under the mutex and notify cv, or the
    // build may stay asleep.
    std::unique_lock lock(script_->mutex);
    script_->entered = true;
    script_->cv.notify_all();
    script_->cv.wait(lock, [&] { return !script_->hold; });
  }
  // Stored ahead of the refusal, so the negotiated rate can be read even when the build fails.
  script_->built_rate.store(sample_rate);
  if (script_->refuse) return std::unexpected(*script_->refuse);
  std::optional<pcm::WaveformCaptureWriter> capture;
  if (waveform) {
    auto writer = pcm::WaveformCaptureWriter::create(sample_rate);
    if (!writer) return std::unexpected(writer.error());
    capture.emplace(std::move(*writer));
  }
  auto live = std::make_unique<ScriptedSource>(script_->source);
  std::optional<pcm::RenderSource> source;
  if (script_->render_ahead) {
    auto started = pcm::render_ahead::start(std::move(live), *script_->render_ahead);
    if (!started) return std::unexpected(AudioCoreError::invalid_input(started.error()));
    source.emplace(std::move(*started));
    // Reached through source because started has already been moved from.
    script_->ahead_shared.store(&source->render_ahead()->shared());
  } else {
    source.emplace(std::move(live));
  }
  BuiltEngineOutput built{EngineOutputState{std::move(*source), std::move(capture), sample_rate}, EngineTelemetry{}};
  // Runs last, on default telemetry, so whatever the script fills in is what the caller receives.
  if (script_->fill_telemetry) script_->fill_telemetry(built.telemetry);
  return built;
}

} // namespace audio::testing
