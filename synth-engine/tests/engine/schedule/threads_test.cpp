// A sender thread schedules timed notes while the render thread renders
// 256-frame blocks; every input must be applied once at its due frame (or at
// the first frame of the block it was late for) or reported dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "engine/loop_fixture.hpp"
#include "schedule_fixture.hpp"
#include "synth/engine/schedule/render/budget.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

constexpr std::uint64_t kCommands = 1'000'000;
// One number serves as the requested channel capacity, the limit on pending inputs and the count
// of receipt slots in use.
constexpr std::uint64_t kCapacity = 1024;
using test::kIdScale;

// One note as an instrument received it: the id recovered from its velocity, and the absolute
// frame at which the step began.
struct Applied {
  std::uint64_t id = 0;
  std::uint64_t frame = 0;
};

// What the tracks received, in order (render thread only).
struct AppliedLog {
  // Sized in full before the render thread starts, because note_on runs there and the test expects
  // no allocations. Further notes set overflow instead of growing the vector.
  explicit AppliedLog(std::size_t n) : entries(n) {}
  std::vector<Applied> entries;
  std::uint64_t count = 0;
  bool overflow = false;
};

// Always sounding, so it is rendered every step and knows the absolute frame
// of each note it receives.
struct RecordingInstrument final : test::LoopInstrument {
  explicit RecordingInstrument(AppliedLog& log) : log(log) { always_sounding = true; }
  AppliedLog& log;
  std::uint64_t frames = 0;

  void note_on(std::uint8_t, float, float velocity) noexcept override {
    // Undoes the sender's (id + 1) * kIdScale. The offset of one keeps id 0 from being sent with
    // velocity zero.
    const auto id = static_cast<std::uint64_t>(velocity / kIdScale) - 1;
    if (log.count < log.entries.size()) {
      log.entries[log.count++] = {id, frames};
    } else {
      log.overflow = true;
    }
  }
  // The counter moves on only after the notes of a step have been logged, so note_on sees the
  // first frame of that step.
  void render(std::span<float> left, std::span<float>) noexcept override { frames += left.size(); }
};

// The sender's record of one input, indexed by id. It is compared with the applied log after the
// render thread has joined.
struct Sent {
  std::uint64_t time = 0;
  std::uint64_t ticket = 0;  // 0: no receipt
  std::uint16_t slot = 0;
  std::optional<ReceiptOutcome> outcome;  // read by the sender before the slot was reused
};

TEST(ScheduleThreads, EveryInputIsAppliedOnceAtItsFrameOrDropped) {
  AppliedLog log(kCommands);
  test::PreparedBuilder builder;
  std::vector<RecordingInstrument*> tracks;
  EngineSettings settings;
  settings.tracks.resize(2);
  for (int i = 0; i < 2; ++i) {
    auto instrument = std::make_unique<RecordingInstrument>(log);
    tracks.push_back(instrument.get());
    builder.instruments.push_back(std::move(instrument));
  }
  SynthEngine engine = std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder));

  CommandSchedule schedule = CommandSchedule::open(kCapacity);
  ScheduleShared& shared = *schedule.shared;
  std::vector<Sent> sent(kCommands);
  std::atomic<bool> done{false};
  // The render thread renders only up to the sender's horizon, so that most
  // inputs arrive before they are due.
  std::atomic<std::uint64_t> horizon{256};
  std::uint64_t render_allocations = 0;

  std::thread render([&] {
    std::vector<float> left(256), right(256);
    // Read after the two buffers are allocated, so the difference covers just the rendering loop.
    const std::uint64_t before = test_support::thread_allocation_count();
    for (;;) {
      // done must be read before pending. Once done is seen, the sender has counted its last
      // input, so a pending count of zero means that nothing is left. In the opposite order a zero
      // could be read just before the last input is sent, and the loop would leave it behind.
      const bool finished = done.load(std::memory_order_acquire);
      if (finished && shared.pending.load(std::memory_order_acquire) == 0) break;
      // A block may start only if its end lies within the horizon. The limit falls away once the
      // sender has finished, so that the inputs still held can reach their frames.
      if (!finished && schedule.receiver.position + 256 > horizon.load(std::memory_order_acquire)) {
        std::this_thread::yield();
        continue;
      }
      budget::render_scheduled_block(schedule.receiver, engine, left, right, 256);
    }
    render_allocations = test_support::thread_allocation_count() - before;
  });

  // For each slot, the id of the last input that was given a receipt there, or nothing if the slot
  // has not been used.
  std::vector<std::optional<std::uint64_t>> owner(kCapacity);
  // A fixed seed repeats the sequence of random draws; the interleaving of the two threads still
  // differs from run to run.
  std::mt19937_64 rng(1988);
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  std::uint64_t groups = 0;
  while (id < kCommands) {
    // Groups hold one to four inputs, and the last one is cut so that the ids end exactly at
    // kCommands.
    const std::uint64_t size = std::min<std::uint64_t>(1 + rng() % 4, kCommands - id);
    // The pending counter covers inputs in the ring and in the heap, so waiting here keeps the two
    // together within 1024.
    while (shared.pending.load(std::memory_order_acquire) + size > kCapacity) {
      // Let the render thread reach the inputs it holds.
      const std::uint64_t h = horizon.load(std::memory_order_acquire);
      // If the next block would cross the horizon, the render thread is waiting as well. Moving
      // the horizon one block on lets held inputs come due; without this both threads could wait
      // for each other forever.
      if (shared.stats->position.load(std::memory_order_relaxed) + 256 > h)
        horizon.store(h + 256, std::memory_order_release);
      std::this_thread::yield();
    }
    if (++groups % 16 == 0) horizon.fetch_add(256, std::memory_order_acq_rel);
    // Roughly one group in 2000 starts a new generation, which makes the inputs still waiting from
    // older ones stale and gives the run its dropped inputs.
    if (rng() % 2000 == 0) shared.generation.store(++generation, std::memory_order_relaxed);
    const std::uint64_t position = shared.stats->position.load(std::memory_order_relaxed);
    // About one group in 20 is due up to 50 frames before the last published position, to produce
    // late inputs. The others fall 0 to 1023 frames past the horizon.
    const std::uint64_t time = rng() % 20 == 0 ? (position > 50 ? position - 50 : 0)
                                                : horizon.load(std::memory_order_acquire) + rng() % 1024;
    for (std::uint64_t m = 0; m < size; ++m, ++id) {
      // The members of a group share one due time and the group size, while odd and even ids
      // alternate between the two tracks.
      ScheduledInput input = test::note_input(time, id, 60, static_cast<std::uint8_t>(id & 1),
                                              static_cast<std::uint16_t>(size));
      input.body.velocity = static_cast<float>(id + 1) * kIdScale;
      input.generation = generation;
      sent[id].time = time;
      if (rng() % 3 == 0) {
        const auto slot = static_cast<std::uint16_t>(id % kCapacity);
        // Before reusing a slot the sender takes the outcome of its previous receipt.
        std::optional<ReceiptOutcome> previous;
        // A slot whose previous receipt is still open cannot be issued again. In that case the
        // input is sent without a receipt and its ticket stays 0.
        if (owner[slot]) previous = shared.receipts.outcome(slot, sent[*owner[slot]].ticket);
        if (!owner[slot] || previous) {
          if (owner[slot]) sent[*owner[slot]].outcome = previous;
          const auto ticket = shared.receipts.issue(slot, generation, ReceiptTable::kNoLane, 0);
          EXPECT_TRUE(ticket.has_value());
          if (ticket) {
            input.receipt = {1, *ticket, slot};
            sent[id].ticket = *ticket;
            sent[id].slot = slot;
            owner[slot] = id;
          }
        }
      }
      // Counted before the push. In the opposite order the render thread could take the input and
      // lower the counter first, and the unsigned count would wrap below zero.
      shared.pending.fetch_add(1, std::memory_order_acq_rel);
      while (!shared.inputs->try_push(input)) std::this_thread::yield();
    }
  }
  done.store(true, std::memory_order_release);
  render.join();
  // The last receipt in each slot was not read through reuse, so its outcome is collected here,
  // after the join.
  for (std::uint64_t slot = 0; slot < kCapacity; ++slot)
    if (owner[slot]) sent[*owner[slot]].outcome = shared.receipts.outcome(static_cast<std::uint16_t>(slot), sent[*owner[slot]].ticket);

  const ScheduleState& state = schedule.receiver;
  EXPECT_EQ(render_allocations, 0u);
  ASSERT_FALSE(log.overflow);
  const std::uint64_t count = log.count;
  const std::vector<Applied>& applied = log.entries;
  // Each input must end up either committed or dropped, so the two counters add up to the number
  // sent.
  EXPECT_EQ(state.committed + state.dropped, kCommands);
  EXPECT_EQ(count, state.committed);
  // These two checks make sure the run really produced dropped and late inputs, since the others
  // would pass without them.
  EXPECT_GT(state.dropped, 0u);
  EXPECT_GT(state.late, 0u);

  std::vector<std::uint8_t> seen(kCommands, 0);
  std::uint64_t late = 0;
  // The loop stops at ten failures to keep the output short. seen and late then cover only part of
  // the log, so the checks after the loop may fail too.
  std::uint64_t failures = 0;
  for (std::uint64_t i = 0; i < count && failures < 10; ++i) {
    const Applied& a = applied[i];
    const Sent& s = sent[a.id];
    bool ok = a.id < kCommands && !seen[a.id] && a.frame >= s.time;
    if (i > 0) {
      // Frames never go back; inputs due at the same frame keep their order.
      const Applied& p = applied[i - 1];
      // Sending order is required only between inputs with the same due time. Inputs due at 90 and
      // 100 may both be applied at 100, the first one late, and their ids may then come in either
      // order.
      ok = ok && (p.frame < a.frame || (p.frame == a.frame && (sent[p.id].time != s.time || p.id < a.id)));
    }
    if (s.ticket != 0) {
      ok = ok && s.outcome && s.outcome->status == ReceiptOutcome::kApplied && s.outcome->frame == a.frame;
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "applied #" << i << " id " << a.id << " at " << a.frame << " due " << s.time;
    }
    seen[a.id] = 1;
    late += a.frame > s.time;
  }
  EXPECT_EQ(late, state.late);
  std::uint64_t unresolved = 0;
  for (std::uint64_t i = 0; i < kCommands; ++i) {
    if (sent[i].ticket == 0) continue;
    if (!sent[i].outcome) {
      ++unresolved;
    } else if (sent[i].outcome->status == ReceiptOutcome::kDropped) {
      // A receipt that reports a drop must not belong to an input that an instrument received.
      EXPECT_FALSE(seen[i]) << "dropped receipt of applied input " << i;
    }
  }
  EXPECT_EQ(unresolved, 0u);
  RecordProperty("committed", std::to_string(state.committed));
  RecordProperty("dropped", std::to_string(state.dropped));
  RecordProperty("late", std::to_string(state.late));
  RecordProperty("position", std::to_string(state.position));
  EXPECT_EQ(shared.stats->committed.load(), state.committed);
}

}  // namespace
}  // namespace synth
