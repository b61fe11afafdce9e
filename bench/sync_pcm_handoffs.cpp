// bench-deps: pcm-core sync-core
// Real-time hand-offs: ring batches between two threads, one uncontended push
// and pop of a command-sized record, and the device side's fill of 256 frames.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "pcm/render_ahead.hpp"
#include "sync/channel/spsc/ring.hpp"

namespace {

constexpr std::size_t kBatch = 256;

// 256-frame batches from a producer thread to the measuring consumer.
void BM_RingFrameBatchesAcrossThreads(benchmark::State& state) {
  sync_core::SpscRing<pcm::RenderAheadFrame> ring(4096);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::array<pcm::RenderAheadFrame, kBatch> batch{};
    std::uint64_t frame = 0;
    while (!done.load(std::memory_order_relaxed)) {
      for (auto& f : batch) f.frame = frame++;
      while (!ring.push_all(batch) && !done.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  });
  std::array<pcm::RenderAheadFrame, kBatch> out{};
  std::uint64_t frames = 0;
  for (auto _ : state) {
    std::uint64_t got = 0;
    while (got < kBatch) got += ring.pop_slice(std::span(out).subspan(got));
    frames += got;
    benchmark::DoNotOptimize(out.data());
  }
  done.store(true);
  producer.join();
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingFrameBatchesAcrossThreads)->UseRealTime();

// A record the size of an engine command with its offset.
struct CommandRecord {
  std::array<std::uint64_t, 6> body{};
  std::uint64_t offset = 0;
};

void BM_RingPushPopOneCommand(benchmark::State& state) {
  sync_core::SpscRing<CommandRecord> ring(256);
  CommandRecord in{};
  CommandRecord out{};
  for (auto _ : state) {
    ++in.offset;
    ring.try_push(in);
    ring.pop_slice(std::span(&out, 1));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RingPushPopOneCommand);

void BM_RenderAheadFill256(benchmark::State& state) {
  auto [shared, consumer] = pcm::RenderAheadConsumer::create(4096, 16);
  std::array<float, kBatch> left{}, right{};
  std::array<pcm::RenderAheadFrame, kBatch> batch{};
  std::uint64_t frame = 0;
  auto refill = [&] {
    while (true) {
      for (std::size_t i = 0; i < kBatch; ++i) batch[i] = {frame + i, 0.25f, -0.25f};
      if (!shared->ring.push_all(batch)) break;
      frame += kBatch;
    }
  };
  refill();
  for (auto _ : state) {
    if (shared->ring.len() < kBatch) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    consumer.fill(left, right, nullptr, std::nullopt);
    benchmark::DoNotOptimize(left.data());
  }
}
BENCHMARK(BM_RenderAheadFill256);

} // namespace
