// A control thread sends a million engine commands through the renderer's
// queue and publishes sequence updates, while a callback thread renders
// 256-frame blocks and a third thread reads the published figures. Every
// command must reach the instrument once and in order, and the callback
// thread must not allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "renderer_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Ids run from 0 to 999,999, so the largest id + 1 is 1,000,000. That is below 2^24, where a float
// still holds every whole number exactly, so no id is rounded before it is scaled into a velocity.
constexpr std::uint64_t kRendererCommands = 1'000'000;
using test::kIdScale;

// Checks that the ids arrive as 0, 1, 2, ... (callback thread only).
struct OrderedInstrument final : test::LoopInstrument {
  // Both counters are plain integers: they are written while the callback thread renders, and the
  // test body reads them only after joining that thread.
  std::uint64_t next = 0;
  std::uint64_t out_of_order = 0;
  void note_on(std::uint8_t, float, float velocity) noexcept override {
    // Undoes the sender's velocity = (id + 1) * kIdScale: id 0 travels as 1 * kIdScale and comes
    // back as 1 - 1 = 0. The added one keeps the first command from having a velocity of zero.
    const auto id = static_cast<std::uint64_t>(velocity / kIdScale) - 1;
    if (id != next) ++out_of_order;
    // Continues from the id that arrived, not the one expected, so one gap is counted once: if 5
    // arrives when 4 was due, out_of_order rises by one and 6 is then in order again.
    next = id + 1;
  }
};

TEST(RendererThreads, EveryQueuedCommandIsDispatchedOnceInOrder) {
  test::PreparedBuilder builder;
  auto ordered = std::make_unique<OrderedInstrument>();
  // Must be taken before the move below, which leaves ordered empty. The builder owns the
  // instrument from then on, and this pointer is only for looking at its counters.
  OrderedInstrument* instrument = ordered.get();
  builder.instruments.push_back(std::move(ordered));
  builder.instruments.push_back(std::make_unique<test::LoopInstrument>());
  EngineSettings settings;
  settings.tracks.resize(2);
  auto engine = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  ASSERT_TRUE(engine);

  auto programs = std::make_unique<test::ScriptedPrograms>();
  programs->reserved[7] = true;  // a track nobody sends to, so every batch is checked
  CommandSchedule schedule = CommandSchedule::open(64);
  auto renderer = output::OutputRenderer::create(std::move(*engine), std::move(schedule.receiver), 1024,
                                                 std::move(programs));
  auto observer = renderer->attach_observer(256);
  ASSERT_TRUE(observer);
  auto feed = renderer->open_outcome_feed();
  const std::shared_ptr<output::CommandQueue> queue = renderer->command_queue();
  const std::shared_ptr<output::SequenceMailbox> sequences = renderer->sequence_mailbox();
  const std::shared_ptr<output::RendererShared> shared = renderer->shared();
  const std::shared_ptr<EngineTelemetry> telemetry = renderer->engine().telemetry();

  std::atomic<bool> sent_all{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> callback_allocations{0};
  std::atomic<std::uint64_t> updates_published{0};

  std::thread control([&] {
    for (std::uint64_t id = 0; id < kRendererCommands; ++id) {
      const float velocity = static_cast<float>(id + 1) * kIdScale;
      const EngineCommand command = engine_command::track(0, TrackCommand::note_on(60, 0.0f, velocity));
      while (!queue->try_push(command)) std::this_thread::yield();
      // True for ids 0, 20000, ... 980000, which makes 50 updates over the run, the number
      // expected at the end.
      if (id % 20000 == 0) {
        // Takes back a used update when there is one. Otherwise the new one is allocated here, on
        // the control thread, where it does not enter the callback thread's count.
        std::unique_ptr<output::SequenceUpdate> update = sequences->reuse();
        if (!update) update = std::make_unique<output::SequenceUpdate>();
        update->entries.clear();
        update->entries.push_back(
            {1, sequencer_notes::sanitize({{id, 100, 0.0f, 0.5f, static_cast<std::uint8_t>(id % 128)}})});
        (void)sequences->publish(std::move(update));
        updates_published.fetch_add(1);
      }
    }
    // Set only after the last push has succeeded, so a reader that sees true knows that nothing
    // more will enter the queue.
    sent_all.store(true);
  });

  std::thread callback([&] {
    std::vector<float> left(256), right(256);
    // Read after both buffers exist, so their own allocations are not charged to rendering.
    const std::uint64_t before = test_support::thread_allocation_count();
    while (instrument->next < kRendererCommands) {
      renderer->set_pending_playback(pcm::HostInstant{1, 0});
      (void)renderer->render_planar(left, right);
      // If the last commands were lost, next would stay short of the target and the loop would
      // never end. sent_all is tested first because an empty queue means little while control is
      // still pushing. A loss earlier in the run shows in out_of_order instead.
      if (sent_all.load() && queue->len() == 0 && instrument->next < kRendererCommands) break;  // lost commands
    }
    callback_allocations.store(test_support::thread_allocation_count() - before);
    stop.store(true);
  });

  std::uint64_t reads = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      reads += shared->elapsed_micros.load(std::memory_order_relaxed) +
               shared->duration_micros.load(std::memory_order_relaxed) +
               shared->overruns.load(std::memory_order_relaxed) + telemetry->blocks_rendered.load() +
               (*observer)->state.observed_until.load() + feed->status_cell->status.load();
      std::array<pcm::ObservationRecord<EngineCommand>, 64> records;
      (void)(*observer)->ring.pop_slice(records);
      std::this_thread::yield();
    }
  });

  // The callback keeps draining the queue until the last id has arrived or sent_all is set, so
  // control cannot be left spinning on a full queue. The callback in turn sets stop, which ends
  // the reader.
  control.join();
  callback.join();
  reader.join();
  EXPECT_EQ(instrument->next, kRendererCommands);
  EXPECT_EQ(instrument->out_of_order, 0u);
  EXPECT_EQ(callback_allocations.load(), 0u);
  EXPECT_EQ(shared->status.load() & output::kRenderFailed, 0u);
  EXPECT_GE(updates_published.load(), 50u);
  EXPECT_EQ(renderer->runtime() != nullptr, true);
  (void)reads;
}

}  // namespace
}  // namespace synth
