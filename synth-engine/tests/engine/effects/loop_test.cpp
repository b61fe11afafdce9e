// The render loop runs every track through its insert chain and the mix
// through the bus graph, and engine commands reach the effect runtimes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "effects_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace synth {
namespace {

using namespace synth::test;

SynthEngine three_strings() {
  const std::uint8_t keys[3] = {40, 45, 50};
  return synth_test::guitar_string_engine(48000.0f, keys);
}

// 4096 frames in 256-frame blocks; each string is plucked at frame 100 and
// `extra` commands are applied at their offsets in the first block.
std::vector<float> play(SynthEngine& engine, const std::vector<TimedEngineCommand>& extra = {}) {
  std::vector<float> left(256), right(256), out;
  StagedBlockRecord staged;
  for (std::uint64_t block = 0; block < 16; ++block) {
    std::vector<TimedEngineCommand> commands;
    if (block == 0) {
      for (std::uint8_t t = 0; t < 3; ++t)
        commands.push_back({engine_command::track(t, TrackCommand::note_on(static_cast<std::uint8_t>(40 + 5 * t), 0.0f, 0.8f)), 100});
      commands.insert(commands.end(), extra.begin(), extra.end());
      std::stable_sort(commands.begin(), commands.end(),
                       [](const TimedEngineCommand& a, const TimedEngineCommand& b) { return a.offset < b.offset; });
    }
    const BlockOutcome outcome = engine.process_block_checked(left, right, commands, staged);
    EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
    for (std::size_t i = 0; i < 256; ++i) {
      out.push_back(left[i]);
      out.push_back(right[i]);
    }
  }
  return out;
}

float peak(const std::vector<float>& v, std::size_t from = 0) {
  float p = 0.0f;
  for (std::size_t i = from; i < v.size(); ++i) p = std::fmax(p, std::fabs(v[i]));
  return p;
}

TEST(EffectLoop, APassThroughBusLeavesTheMixBitForBit) {
  SynthEngine plain = three_strings();
  SynthEngine bused = installed(three_strings(), {bus_graph(chain_of({}))});
  const std::vector<float> a = play(plain);
  const std::vector<float> b = play(bused);
  ASSERT_GT(peak(a), 0.01f);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(EffectLoop, TrackChainsAndTheBusShapeTheOutputAndCommandsReachThem) {
  const auto silent_gain = [] { return chain_of({kind_of(fx::EffectKind::gain)}, {{K::level, 0.0}}); };
  // Every track's chain at level 0: nothing comes out.
  SynthEngine muted = installed(three_strings(), {track_graph(0, silent_gain()), track_graph(1, silent_gain()),
                                                  track_graph(2, silent_gain())});
  EXPECT_EQ(peak(play(muted)), 0.0f);

  // The bus at level 0, raised to 1 by an effect parameter command at frame
  // 0: the strings sound again (after the parameter's smoothing).
  SynthEngine bus = installed(three_strings(), {bus_graph(silent_gain())});
  engine_command::EffectParameter raise;
  raise.target = 0;  // the bus
  raise.node = 2;
  raise.parameter = static_cast<std::uint8_t>(K::level);
  raise.value = 1.0;
  const std::vector<float> raised = play(bus, {{engine_command::effect_parameter(raise), 0}});
  SynthEngine reference = three_strings();
  const float loud = peak(play(reference), 2 * 2048);
  EXPECT_GT(peak(raised, 2 * 2048), 0.5f * loud);
}

}  // namespace
}  // namespace synth
