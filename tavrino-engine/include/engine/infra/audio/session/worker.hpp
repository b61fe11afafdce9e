#pragma once
// The session worker "tavrino-audio": the only owner of the open audio
// output. It turns play requests into sound (prepare, open, publish),
// watches what plays until it ends, stops it on request, reopens the output
// when the requested profile changes and collects device discoveries,
// reporting every step through the session model.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "audio/device/backend.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/publication.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/infra/audio/session/audition_check.hpp"
#include "engine/infra/audio/session/discovery.hpp"
#include "engine/infra/audio/session/model.hpp"
#include "synth/engine/engine.hpp"

namespace audio {
class Backend;
class RunningOutput;
} // namespace audio

namespace engine::audio {

struct PlayRequest {
  domain::Document document;
  OutputProfile profile;
  std::optional<std::uint32_t> required_sample_rate; // a WAV preview's rate
  std::uint64_t id = 0;
  PerformanceOptions options;
  std::uint16_t tail_ms = 0;
  PlayStyle style = PlayStyle::Strum;
};

struct PlayCommand {
  PlayRequest request;
};
struct RefreshDevicesCommand {};
struct WakeCommand {};
using SessionCommand = std::variant<PlayCommand, RefreshDevicesCommand, WakeCommand>;

// What an output is opened with: the six-string instrument set, the
// profile's device, rate and buffer, callback promotion and the engine's
// command capacity. The engine options are fixed for every session output:
// replacement (tail 8, latency reservation 32 frames), source programs
// (limits 256, 16384, 64), a direct render without render-ahead, and no
// recordings, observation, budget, buses, routes, frame clock or capture.
struct SessionOutputPlan {
  synth::EngineSettings instrument;
  std::optional<std::string> device;
  std::optional<std::uint32_t> sample_rate;
  std::uint32_t buffer_frames = 512;
  bool promote_callback_thread = true;
  std::uint64_t command_capacity = 1024;
  // How long the output plays without a dropout before its grown queue
  // steps back toward the buffer.
  std::chrono::milliseconds queue_step_back_after = ::audio::kQueueStepBackAfter;
};

class OutputOpener {
public:
  virtual ~OutputOpener() = default;
  // The started output, or the output error's display text.
  virtual std::expected<std::unique_ptr<::audio::RunningOutput>, std::string> open(const SessionOutputPlan& plan) = 0;
  // Why the sound server expected to serve the outputs does not answer
  // (the system's reason), or none when it answers or none is expected.
  // Asked only after a failure; it may take a second.
  virtual std::optional<std::string> unanswered_server() { return std::nullopt; }
};

// The opener over the system's audio devices (PulseAudio when a server
// answers, else PortAudio).
std::unique_ptr<OutputOpener> system_output_opener();
// The opener over one backend.
std::unique_ptr<OutputOpener> output_opener(std::shared_ptr<::audio::Backend> backend);

// The atomics the controller shares with its worker.
struct SessionShared {
  std::atomic<std::uint64_t> latest_request{0};
  std::atomic<std::uint64_t> stop_through{0};
  std::atomic<bool> shutdown{false};
  std::atomic<bool> worker_exited{false};
};

// What the worker is started with besides its channel and model.
struct WorkerServices {
  std::shared_ptr<OutputOpener> opener;
  DeviceLister lister;
  PublicationTiming publication;
  std::chrono::nanoseconds receive_timeout = std::chrono::milliseconds(20);
  const base::Clock* clock = nullptr; // for dropout bursts and quiet outputs; none: the steady clock
  std::chrono::milliseconds queue_step_back_after = ::audio::kQueueStepBackAfter;
};

// A burst of dropouts: this many within the window. The status line shows
// it until the hold has passed without a further dropout.
inline constexpr std::uint64_t kBurstDropouts = 3;
// With no output open and no listing running the worker has nothing to watch
// between commands (every command, a stop and the shutdown send one), so it
// waits this long for the next instead of waking every pass.
inline constexpr std::chrono::seconds kIdleReceiveTimeout{1};
// An open output that has played nothing this long is closed, so that an idle
// program neither holds the device nor renders silence; the next audition
// opens it again.
inline constexpr std::chrono::seconds kQuietOutputClose{30};
// An open output with nothing to play is suspended once it has rendered
// silence for what it queues and this long more.
inline constexpr std::chrono::milliseconds kSilenceBeforeSuspend{250};
inline constexpr std::chrono::seconds kBurstWindow{10};
inline constexpr std::chrono::seconds kBurstHold{10};

namespace session_worker {

// The step under the playhead: the step starts at or before `position`,
// less one but not below 0, modulo the steps of one pass.
std::uint64_t playhead_step(std::span<const std::uint64_t> step_starts, std::uint64_t step_count,
                            std::uint64_t position);

// Returns when `shutdown` is set or every sender is gone; sets
// `worker_exited` last, also when it ends by an invariant failure, and
// then wakes the UI.
void run(base::channel::Receiver<SessionCommand> commands, WorkerServices services,
         std::shared_ptr<SessionModel> model, std::shared_ptr<SessionShared> shared);

} // namespace session_worker
} // namespace engine::audio
