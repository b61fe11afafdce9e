#pragma once
// Render-ahead: a worker thread ("audio-render-ahead") renders the live source
// in blocks and keeps up to block_frames x ahead_blocks frames ready in a
// ring, stamped with their absolute frame numbers; the device callback only
// copies frames out and plays silence where one is missing.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/thread.hpp"
#include "pcm/frame_clock.hpp"
#include "pcm/host_instant.hpp"
#include "pcm/recording/writer.hpp"
#include "sync/channel/spsc/ring.hpp"

namespace pcm {

inline constexpr std::uint64_t kMaxRenderAheadBlockFrames = 4096;
inline constexpr std::uint64_t kMinAheadBlocks = 2;
inline constexpr std::uint64_t kMaxAheadBlocks = 16;
inline constexpr std::size_t kFillBatch = 256;

struct RenderAheadError {
  enum class Kind : std::uint8_t {
    InvalidConfiguration = 0,
    SpawnFailed = 1,
    StartTimeout = 2,
    StoppedBeforeReady = 3,
    SourcePanicked = 4,
    SourceRefused = 5,
    Overreported = 6,
    ClockExhausted = 7,
    // Voice workers asked for without offline-parallel rendering.
    VoiceWorkersRequireOfflineParallel = 8,
  };
  RenderAheadError(Kind k = Kind::InvalidConfiguration, std::uint64_t completed_frames = 0,
                   std::uint64_t requested_frames = 0, std::error_code os = {}) noexcept
      : kind(k), completed(completed_frames), requested(requested_frames), os_error(os) {}

  Kind kind = Kind::InvalidConfiguration;
  std::uint64_t completed = 0; // Overreported
  std::uint64_t requested = 0; // Overreported
  std::error_code os_error;    // SpawnFailed

  friend bool operator==(const RenderAheadError&, const RenderAheadError&) = default;
};
std::string display_text(const RenderAheadError& error);

struct RenderAheadMode {
  enum class Kind { Direct, RenderAhead };
  Kind kind = Kind::Direct;
  std::uint64_t block_frames = 0;
  std::uint64_t ahead_blocks = 0;
  std::optional<std::uint64_t> voice_workers; // passed on unchanged

  static RenderAheadMode direct() { return {}; }
  static RenderAheadMode ahead(std::uint64_t block_frames, std::uint64_t ahead_blocks) {
    return {Kind::RenderAhead, block_frames, ahead_blocks, std::nullopt};
  }
};
// Whether the sizes lie in 1..=4096 block frames and 2..=16 ahead blocks.
bool render_ahead_sizes_valid(std::uint64_t block_frames, std::uint64_t ahead_blocks) noexcept;

struct RenderAheadFrame {
  std::uint64_t frame = 0;
  float left = 0.0f;
  float right = 0.0f;
};

enum class RenderAheadState : std::uint8_t { Starting = 0, Ready = 1, Stopped = 2, Failed = 3 };

struct RenderAheadShared {
  explicit RenderAheadShared(std::uint64_t slots) : ring(slots) {}
  sync_core::SpscRing<RenderAheadFrame> ring;
  std::atomic<std::uint64_t> produced_frames{0};
  std::atomic<std::uint64_t> consumer_position{0};
  std::atomic<std::uint64_t> missing_frames{0};
  std::atomic<std::uint64_t> underrun_count{0};
  std::atomic<std::uint64_t> late_frames{0};
  std::atomic<std::uint64_t> last_render_micros{0};
  std::atomic<std::uint8_t> state{0};
  std::atomic<bool> stop_requested{false};

  RenderAheadState current_state() const noexcept { return static_cast<RenderAheadState>(state.load()); }
  // Frames went missing on the device side, or the worker failed.
  bool troubled() const noexcept {
    return missing_frames.load(std::memory_order_relaxed) != 0 || state.load() == 3;
  }
};

// One block rendered for the worker.
struct BlockRender {
  std::uint64_t completed = 0;
  bool ended_early = false; // the block's outcome was anything but completed
};

// The live output source that the engine implements.
class LiveSource {
public:
  virtual ~LiveSource() = default;
  // Renders one block for the render-ahead worker.
  virtual BlockRender render_ahead_block(std::span<float> left, std::span<float> right) = 0;
  // Renders straight into the device buffers, silence after what it rendered.
  virtual void render_direct(std::span<float> left, std::span<float> right) = 0;
  // The frame clock publisher, moved to the device side for render-ahead.
  virtual std::optional<FrameClockPublisher> take_frame_clock() { return std::nullopt; }
  // The playback instant the device stored for the next chunk.
  virtual void set_pending_playback(std::optional<HostInstant>) {}
  virtual std::optional<HostInstant> take_pending_playback() { return std::nullopt; }
  // The attached observation, whose degraded bit reports render-ahead trouble.
  virtual ObservationState* observation() { return nullptr; }
};

// The readiness hand-shake between the worker and its starter: one unit
// message, or the sender dropped without one.
class ReadinessChannel {
public:
  enum class Outcome { Sent, Dropped, TimedOut };
  // Worker side; each does something only while the sender is still held.
  void send();
  void drop();
  bool sender_held();
  // Starter side.
  Outcome wait_for(std::chrono::nanoseconds timeout);

private:
  enum class Slot { Held, Sent, Dropped };
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot slot_ = Slot::Held;
};

class RenderAheadConsumer {
public:
  // The shared block for the worker and the device side's consumer.
  static std::pair<std::shared_ptr<RenderAheadShared>, RenderAheadConsumer> create(std::uint64_t block_frames,
                                                                                    std::uint64_t ahead_blocks);
  RenderAheadConsumer(RenderAheadConsumer&&) noexcept = default;
  RenderAheadConsumer& operator=(RenderAheadConsumer&&) = delete;
  // The device side going away asks the worker to stop.
  ~RenderAheadConsumer() {
    if (shared_) shared_->stop_requested.store(true);
  }
  // Fills both slices from the ring for one device chunk; silence where a
  // frame is missing. Anchors the frame clock first when there is one.
  void fill(std::span<float> left, std::span<float> right, FrameClockPublisher* clock,
            std::optional<HostInstant> playback) noexcept;

  RenderAheadShared& shared() noexcept { return *shared_; }
  std::uint64_t next_frame() const noexcept { return next_frame_; }

private:
  explicit RenderAheadConsumer(std::shared_ptr<RenderAheadShared> shared) noexcept : shared_(std::move(shared)) {}
  std::shared_ptr<RenderAheadShared> shared_;
  std::array<RenderAheadFrame, kFillBatch> scratch_{};
  std::uint64_t next_index_ = 0;
  std::uint64_t scratch_len_ = 0;
  std::uint64_t next_frame_ = 0;
};

// The worker's result: none when it stopped on request.
using RenderAheadResult = std::optional<RenderAheadError>;

// The worker's loop; the worker thread runs it until a stop request or a failure.
RenderAheadResult render_ahead_source_loop(RenderAheadShared& shared, std::uint64_t block_frames,
                                           std::uint64_t ahead_blocks, LiveSource& source, ReadinessChannel& ready);

class RenderAheadProducer {
public:
  struct End; // the worker's result, shared with a worker that may outlive the producer

  RenderAheadProducer(std::shared_ptr<RenderAheadShared> shared, base::NamedThread worker, std::shared_ptr<End> end);
  RenderAheadProducer(RenderAheadProducer&&) noexcept = default;
  RenderAheadProducer& operator=(RenderAheadProducer&&) = delete;
  ~RenderAheadProducer();

  // Asks the worker to stop, joins it and returns its result.
  RenderAheadResult shutdown();
  // Asks the worker to stop and leaves it to end on its own.
  void detach() noexcept;
  const std::string& worker_name() const noexcept { return worker_.name(); }

private:
  std::shared_ptr<RenderAheadShared> shared_;
  base::NamedThread worker_;
  std::shared_ptr<End> end_;
};

class RenderAheadOutput {
public:
  RenderAheadOutput(std::optional<FrameClockPublisher> clock, RenderAheadConsumer consumer,
                    RenderAheadProducer producer) noexcept;
  RenderAheadOutput(const RenderAheadOutput&) = delete;
  RenderAheadOutput& operator=(const RenderAheadOutput&) = delete;
  ~RenderAheadOutput();

  void set_pending_playback(std::optional<HostInstant> at) noexcept { pending_playback_ = at; }
  void fill(std::span<float> left, std::span<float> right) noexcept;
  RenderAheadShared& shared() noexcept { return consumer_.shared(); }
  RenderAheadProducer& producer() noexcept { return producer_; }

private:
  std::optional<FrameClockPublisher> clock_;
  std::optional<HostInstant> pending_playback_;
  RenderAheadConsumer consumer_;
  RenderAheadProducer producer_;
};

// The device callback's render: from the render-ahead ring, or the source's
// own direct render.
class RenderSource {
public:
  explicit RenderSource(std::unique_ptr<LiveSource> direct) noexcept : source_(std::move(direct)) {}
  explicit RenderSource(std::unique_ptr<RenderAheadOutput> ahead) noexcept : source_(std::move(ahead)) {}

  bool is_render_ahead() const noexcept { return source_.index() == 1; }
  void render(std::span<float> left, std::span<float> right) noexcept;
  void set_pending_playback(std::optional<HostInstant> at) noexcept;
  RenderAheadOutput* render_ahead() noexcept;
  LiveSource* direct() noexcept;

private:
  std::variant<std::unique_ptr<LiveSource>, std::unique_ptr<RenderAheadOutput>> source_;
};

namespace render_ahead {

inline constexpr std::chrono::seconds kReadyTimeout{5};
inline constexpr const char* kWorkerName = "audio-render-ahead";

std::expected<RenderSource, RenderAheadError> start_checked(std::unique_ptr<LiveSource> source, RenderAheadMode mode,
                                                            std::chrono::nanoseconds ready_timeout = kReadyTimeout);
// As start_checked, with the error's display text.
std::expected<RenderSource, std::string> start(std::unique_ptr<LiveSource> source, RenderAheadMode mode);

} // namespace render_ahead
} // namespace pcm
