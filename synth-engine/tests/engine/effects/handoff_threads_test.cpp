/*
 * Runs the mailbox between two real threads and then balances the books. The main thread publishes
 * and reclaims while the render thread receives and renders; the engine is read again only after
 * the join, when its generation and returned racks are checked against the packages sent.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "effects_fixture.hpp"

namespace synth {
namespace {

using namespace synth::test;

// A control thread publishes and reclaims while the render thread renders
// and receives at every block start. Every handed-over package brings back
// the rack it replaced, each once.
TEST(EffectHandoffThreads, PublishingWhileRenderingReturnsEveryReplacedRackOnce) {
  const EffectScene scene = {track_graph(0, tail_chain()), bus_graph(plain_chain())};
  SynthEngine engine = enabled(installed(engine_of(2), scene), 2);
  // Copied before the render thread starts, so the main thread can work without touching the
  // engine.
  const EffectPublisher publisher = publisher_of(engine);
  const EffectRack* first_rack = engine.effects().rack();
  constexpr int kPackages = 40;
  std::atomic<bool> stop{false};

  std::thread render([&engine, &stop] {
    std::uint64_t frame = 0;
    while (!stop.load(std::memory_order_acquire)) {
      receive_effect_handoff_at_block_start(engine);
      std::array<float, 64> left{}, right{};
      render_block(engine, frame, left, right);
      frame += 64;
    }
  });

  std::vector<std::unique_ptr<PreparedEffects>> handed;
  int replaced = 0;
  int refused_count = 0;
  // Empties the mailbox's return side.
  const auto drain = [&] {
    while (auto back = reclaim(publisher)) {
      if (back->status.kind == EffectHandoffStatus::Kind::HandedOver) {
        handed.push_back(std::move(back));
      } else {
        ++refused_count;
      }
    }
  };
  for (int i = 0; i < kPackages; ++i) {
    auto package = effect_handoff::prepare(publisher, scene);
    ASSERT_TRUE(package);
    // A true result means the new package displaced one not yet received, which will never be
    // handed over.
    if (publisher.mailbox->publish(std::move(*package))) ++replaced;
    drain();
    std::this_thread::yield();
  }
  // Stopping earlier could strand the last package and leave the sum below 40.
  while (publisher.mailbox->has_current()) {
    drain();
    std::this_thread::yield();
  }
  stop.store(true, std::memory_order_release);
  render.join();
  // Catches what the final receives returned.
  drain();

  EXPECT_EQ(refused_count, 0);
  // For example, 33 handed over and 7 displaced.
  EXPECT_EQ(static_cast<int>(handed.size()) + replaced, kPackages);
  EXPECT_EQ(engine.effects().generation(), handed.size());
  std::set<const EffectRack*> racks;
  std::set<std::uint64_t> generations;
  for (const auto& package : handed) {
    ASSERT_NE(package->rack, nullptr);
    racks.insert(package->rack.get());
    generations.insert(package->status.generation);
  }
  // Sets drop duplicates, so equal sizes prove each rack came back once.
  EXPECT_EQ(racks.size(), handed.size());
  EXPECT_EQ(generations.size(), handed.size());
  if (!handed.empty()) {
    EXPECT_EQ(racks.count(first_rack), 1u);
  }
}

}  // namespace
}  // namespace synth
