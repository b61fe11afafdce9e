/*
 * Runs a live source on a worker thread that keeps a window of frames rendered ahead of playback.
 * start_checked() builds the shared ring, the consumer and the worker, then waits on a
 * ReadinessChannel. The worker renders blocks, tags samples with absolute frame numbers and pushes
 * them until the window is full, at which point it signals ready. The consumer's published
 * position moves the window on, and stop_requested ends the loop. The final result is left in End
 * and read after the join.
 */
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "base/invariant.hpp"
#include "pcm/render_ahead.hpp"
#include "saturating.hpp"

namespace pcm {
namespace {

using Kind = RenderAheadError::Kind;
// Pause between checks while the window is full or the ring refuses a push.
constexpr std::chrono::microseconds kPoll{250};

// Raises the observation's degraded bit while the link shows trouble.
void report_link(const RenderAheadShared& shared, LiveSource& source) noexcept {
  if (ObservationState* obs = source.observation(); obs != nullptr && shared.troubled())
    obs->raise(kObservationDegraded);
}

// Ends the loop with an error but still signals ready, so a source that stops during the initial
// fill yields a usable output. The error is then obtained from shutdown().
RenderAheadResult finish(RenderAheadShared& shared, ReadinessChannel& ready, RenderAheadError error) {
  shared.state.store(3);
  ready.send();
  return error;
}

} // namespace

struct RenderAheadProducer::End {
  RenderAheadResult result;
};

// The first signal wins: once the slot has left Held, later calls to send() or drop() change
// nothing. That lets worker_body() call drop() unconditionally.
void ReadinessChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (slot_ != Slot::Held) return;
    slot_ = Slot::Sent;
  }
  changed_.notify_all();
}

void ReadinessChannel::drop() {
  {
    std::lock_guard lock(mutex_);
    if (slot_ != Slot::Held) return;
    slot_ = Slot::Dropped;
  }
  changed_.notify_all();
}

bool ReadinessChannel::sender_held() {
  std::lock_guard lock(mutex_);
  return slot_ == Slot::Held;
}

ReadinessChannel::Outcome ReadinessChannel::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers a signal given before the wait began as well as spurious wakeups.
  if (!changed_.wait_for(lock, timeout, [&] { return slot_ != Slot::Held; })) return Outcome::TimedOut;
  return slot_ == Slot::Sent ? Outcome::Sent : Outcome::Dropped;
}

// Renders until stopped, refused or out of frame numbers. An empty result means a requested stop;
// an error says why rendering ended. next is the absolute number of the first frame not yet
// rendered.
RenderAheadResult render_ahead_source_loop(RenderAheadShared& shared, std::uint64_t block_frames,
                                           std::uint64_t ahead_blocks, LiveSource& source, ReadinessChannel& ready) {
  const std::uint64_t b = block_frames;
  std::vector<float> left(b, 0.0f);
  std::vector<float> right(b, 0.0f);
  std::vector<RenderAheadFrame> records(b);
  std::uint64_t window = 0;
  if (__builtin_mul_overflow(block_frames, ahead_blocks, &window)) window = kMax;
  bool ready_held = true;
  std::uint64_t next = 0;

  for (;;) {
    if (shared.stop_requested.load(std::memory_order_acquire)) {
      ready.drop();
      return std::nullopt;
    }
    if (next == kMax) {
      ready.drop();
      return RenderAheadError{Kind::ClockExhausted};
    }
    // With blocks of 256 and 2 ahead, window is 512. Once the consumer reaches frame 100 the
    // horizon is 612, so at next 512 a short block of 100 frames is rendered.
    const std::uint64_t horizon = sat_add(shared.consumer_position.load(std::memory_order_acquire), window);
    if (next >= horizon) {
      // The first time the window is full, the initial audio is complete. ready_held keeps later
      // full windows from repeating the state change and signal.
      if (ready_held) {
        shared.state.store(1);
        ready.send();
        ready_held = false;
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    const std::uint64_t n = horizon - next < b ? horizon - next : b;
    if (next > kMax - n) {
      ready.drop();
      return RenderAheadError{Kind::ClockExhausted};
    }

    const auto began = std::chrono::steady_clock::now();
    report_link(shared, source);
    const BlockRender block = source.render_ahead_block(std::span<float>(left.data(), n),
                                                        std::span<float>(right.data(), n));
    report_link(shared, source);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    shared.last_render_micros.store(micros.count() < 0 ? 0 : static_cast<std::uint64_t>(micros.count()));

    const std::uint64_t completed = block.completed;
    // Must precede the copy below, which would otherwise index past the n frames that were asked
    // for.
    if (completed > n) return finish(shared, ready, RenderAheadError{Kind::Overreported, completed, n});
    for (std::uint64_t i = 0; i < completed; ++i) records[i] = RenderAheadFrame{next + i, left[i], right[i]};

    std::uint64_t pushed = 0;
    while (!shared.stop_requested.load(std::memory_order_acquire)) {
      const std::uint64_t position = shared.consumer_position.load(std::memory_order_acquire);
      // Frames the consumer has already passed are skipped instead of pushed. With next 1000, 256
      // completed and position 1100, the first 100 are late and pushing starts at frame 1100.
      const std::uint64_t passed = position > next ? position - next : 0;
      const std::uint64_t late = passed < completed ? passed : completed;
      if (late > pushed) {
        // Adds just the newly late frames, since this loop may retry several times while the
        // consumer moves on.
        shared.late_frames.fetch_add(late - pushed, std::memory_order_relaxed);
        pushed = late;
      }
      if (shared.ring.push_all(std::span<const RenderAheadFrame>(records.data() + pushed, completed - pushed))) break;
      std::this_thread::sleep_for(kPoll);
    }
    next += completed;
    shared.produced_frames.store(next, std::memory_order_release);
    // A short block is the last one, but its frames were queued above and can still be played.
    if (block.ended_early || completed != n) return finish(shared, ready, RenderAheadError{Kind::SourceRefused});
  }
}

RenderAheadProducer::RenderAheadProducer(std::shared_ptr<RenderAheadShared> shared, base::NamedThread worker,
                                         std::shared_ptr<End> end)
    : shared_(std::move(shared)), worker_(std::move(worker)), end_(std::move(end)) {}

RenderAheadProducer::~RenderAheadProducer() {
  // The pointer is null after a move. Otherwise stop must be set before joining, or the loop could
  // keep running and the join would not return.
  if (shared_) shared_->stop_requested.store(true);
  worker_.join();
}

RenderAheadResult RenderAheadProducer::shutdown() {
  if (!shared_) return std::nullopt;
  shared_->stop_requested.store(true);
  if (!worker_.joinable()) return std::nullopt;
  worker_.join();
  // Read after the join, so the worker's write to End is complete and needs no lock.
  return end_->result;
}

// Lets the worker finish unattended; the bundle captured by its thread body keeps the shared state
// and source alive.
void RenderAheadProducer::detach() noexcept {
  if (shared_) shared_->stop_requested.store(true);
  worker_.detach();
}

namespace render_ahead {
namespace {

// What the worker thread owns; shared so that the thread body stays copyable.
struct WorkerBundle {
  std::shared_ptr<RenderAheadShared> shared;
  std::unique_ptr<LiveSource> source;
  std::shared_ptr<ReadinessChannel> ready;
  std::shared_ptr<RenderAheadProducer::End> end;
  std::uint64_t block_frames = 0;
  std::uint64_t ahead_blocks = 0;
};

void worker_body(WorkerBundle& w) {
  RenderAheadShared& shared = *w.shared;
  RenderAheadResult result;
  try {
    // An InvariantFailure from the source becomes an ordinary error here; other exception types
    // are not caught.
    result = render_ahead_source_loop(shared, w.block_frames, w.ahead_blocks, *w.source, *w.ready);
  } catch (const base::InvariantFailure&) {
    result = RenderAheadError{Kind::SourcePanicked};
  }
  // Failure is made visible before drop() can wake the starting thread.
  if (result) shared.state.store(3);
  w.ready->drop();
  // Needs the source's observation, so it comes before the source is destroyed. The end state is
  // stored after that destruction, which takes place on this worker.
  report_link(shared, *w.source);
  w.source.reset();
  shared.state.store(result ? 3 : 2);
  w.end->result = result;
}

} // namespace

std::expected<RenderSource, RenderAheadError> start_checked(std::unique_ptr<LiveSource> source, RenderAheadMode mode,
                                                            std::chrono::nanoseconds ready_timeout) {
  if (mode.kind == RenderAheadMode::Kind::Direct) return RenderSource(std::move(source));
  if (!render_ahead_sizes_valid(mode.block_frames, mode.ahead_blocks))
    return std::unexpected(RenderAheadError{Kind::InvalidConfiguration});

  // Clock and pending playback are taken out while this thread still owns the source; they go to
  // the output, which runs on the callback side.
  std::optional<FrameClockPublisher> clock = source->take_frame_clock();
  std::optional<HostInstant> pending = source->take_pending_playback();
  auto [shared, consumer] = RenderAheadConsumer::create(mode.block_frames, mode.ahead_blocks);
  auto bundle = std::make_shared<WorkerBundle>();
  bundle->shared = shared;
  bundle->source = std::move(source);
  bundle->ready = std::make_shared<ReadinessChannel>();
  bundle->end = std::make_shared<RenderAheadProducer::End>();
  bundle->block_frames = mode.block_frames;
  bundle->ahead_blocks = mode.ahead_blocks;
  std::shared_ptr<ReadinessChannel> ready = bundle->ready;
  std::shared_ptr<RenderAheadProducer::End> end = bundle->end;

  base::NamedThread worker;
  try {
    worker = base::NamedThread(kWorkerName, [bundle](std::stop_token) { worker_body(*bundle); });
  } catch (const std::system_error& e) {
    shared->stop_requested.store(true);
    return std::unexpected(RenderAheadError{Kind::SpawnFailed, 0, 0, e.code()});
  }
  // Leaves the worker's thread body as the bundle's owner. ready and end were copied beforehand
  // because this thread still needs them.
  bundle.reset();
  RenderAheadProducer producer(shared, std::move(worker), end);

  switch (ready->wait_for(ready_timeout)) {
  case ReadinessChannel::Outcome::Sent: {
    auto output = std::make_unique<RenderAheadOutput>(std::move(clock), std::move(consumer), std::move(producer));
    output->set_pending_playback(pending);
    return RenderSource(std::move(output));
  }
  case ReadinessChannel::Outcome::TimedOut:
    // Calling shutdown() here would wait for the source's current render, which has already
    // outlasted the timeout, so the worker is let go instead.
    producer.detach();
    shared->stop_requested.store(true);
    return std::unexpected(RenderAheadError{Kind::StartTimeout});
  case ReadinessChannel::Outcome::Dropped:
    break;
  }
  // The worker ended without signalling ready. Its own error, such as SourcePanicked, is
  // preferred, and StoppedBeforeReady covers an empty result.
  RenderAheadResult result = producer.shutdown();
  if (!result) return std::unexpected(RenderAheadError{Kind::StoppedBeforeReady});
  return std::unexpected(*result);
}

std::expected<RenderSource, std::string> start(std::unique_ptr<LiveSource> source, RenderAheadMode mode) {
  auto started = start_checked(std::move(source), mode);
  if (!started) return std::unexpected(display_text(started.error()));
  return std::move(*started);
}

} // namespace render_ahead
} // namespace pcm
