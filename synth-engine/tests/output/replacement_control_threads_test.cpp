// The control side publishes effect-control groups and new sets of effects
// while the device thread renders the prepared output: every one comes back
// through the mailboxes with the outcome the device wrote into it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/effects/effects_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/replacement/control.hpp"
#include "prepare_fixture.hpp"

namespace synth::output {
namespace {

TEST(ReplacementControlThreads, GroupsAndPackagesComeBackOnceWhileTheOutputRenders) {
  const fx::EffectGraphDocument bus = test::tail_chain(0.3);
  EngineOutputSettings settings = test::session_output_settings();
  settings.effect_buses.push_back(test::bus_graph(bus));
  auto prepared = test::prepare_six_strings(std::move(settings), 0);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const ReplacementControl control = *prepared->telemetry.replacement_control;
  CommandQueue& commands = *prepared->telemetry.commands;

  std::atomic<bool> stop{false};
  std::thread device([&prepared, &commands, &stop] {
    std::vector<float> left(128), right(128);
    std::uint64_t block = 0;
    while (!stop.load(std::memory_order_acquire)) {
      (void)commands.try_push(engine_command::track(static_cast<std::uint8_t>(block % 6),
                                                    TrackCommand::note_on(52, 0.0f, 0.7f)));
      prepared->state.source.render(left, right);
      ++block;
    }
  });

  // Each round hands a new set of effects over every fourth time, then a
  // batch made at the generation the device has reached; the control side
  // waits for each to come back before it goes on, so every batch is
  // current when the device takes it.
  const std::uint8_t mix = static_cast<std::uint8_t>(test::K::mix);
  constexpr int kRounds = 48;
  int committed = 0, handed_over = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 4 == 0) {
      auto package = control.prepare_effects({test::bus_graph(bus)});
      ASSERT_TRUE(package.has_value());
      ASSERT_EQ(control.publish_effects(std::move(*package)), nullptr);
      std::unique_ptr<PreparedEffects> back;
      while (!(back = control.reclaim_effects())) std::this_thread::yield();
      EXPECT_EQ(back->status.kind, EffectHandoffStatus::Kind::HandedOver);
      if (back->status.kind == EffectHandoffStatus::Kind::HandedOver) ++handed_over;
    }
    auto batch = control.control_batch({{EffectControlTarget::bus(), bus}},
                                       {{EffectControlTarget::bus(), 3, mix, 0.1 + 0.01 * round}});
    ASSERT_TRUE(batch.has_value());
    auto displaced = control.publish(ReplacementControl::control_group(std::move(*batch)));
    ASSERT_TRUE(displaced.has_value());
    ASSERT_EQ(*displaced, nullptr);
    std::unique_ptr<ReplacementGroup> group;
    while (!(group = control.reclaim())) std::this_thread::yield();
    const auto outcome = ReplacementControl::outcome(*group);
    ASSERT_TRUE(outcome.has_value());
    if (outcome->has_value()) {
      ++committed;
    } else {
      ADD_FAILURE() << display_text(outcome->error());
    }
  }
  stop.store(true, std::memory_order_release);
  device.join();

  EXPECT_EQ(committed, kRounds);
  EXPECT_EQ(handed_over, kRounds / 4);
  EXPECT_EQ(control.effect_generation(), static_cast<std::uint64_t>(handed_over));
}

}  // namespace
}  // namespace synth::output
