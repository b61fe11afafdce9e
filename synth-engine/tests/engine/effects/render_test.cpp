/*
 * Compares the engine's effect rendering with separate reference runtimes, sample for sample. A
 * track's source either adds straight into the output or passes through its chain and delay stage
 * first; the bus graph then works on the mix in place. The last test sends parameter and reset
 * commands and reads the runtimes to see which were reached. Chains, stages and bus keep state
 * between calls, so blocks must follow one another in frame order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "effects_fixture.hpp"
#include "fx/graph/setup.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using namespace synth::test;

// Uses the 48000 rate of engine_of, without which delay lengths and smoothing would differ. The
// twin shares no state with the engine.
fx::EffectGraphRuntime twin_of(const fx::EffectGraphDocument& d) {
  auto prepared = fx::fx_graph::prepare_runtime(d, 48000.0f);
  return fx::EffectGraphRuntime::construct(*prepared);
}

// Sounds at absolute frame 0 and does not advance by itself, so the caller sets the start frame of
// each block. The unequal channel values would expose a left-right swap.
struct Impulse {
  std::uint64_t frame = 0;
  void operator()(std::span<float> left, std::span<float> right) noexcept {
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (frame + i == 0) {
        left[i] += 1.0f;
        right[i] += -0.5f;
      }
    }
  }
};

TEST(EffectRender, WithoutChainOrStagesTheSourceAddsStraightIntoTheOutput) {
  // No rack, a rack with a bus alone, and a latency-free chain on the other track: none gives
  // track 1 a chain or a stage.
  for (const EffectScene& scene : {EffectScene{}, EffectScene{bus_graph(plain_chain())},
                                   EffectScene{track_graph(0, plain_chain())}}) {
    SynthEngine engine = installed(engine_of(2), scene);
    std::array<float, 64> left{}, right{};
    // A non-zero start value tells adding from overwriting.
    left.fill(0.25f);
    right.fill(0.25f);
    BurstSource source{0, 3000, 7};
    engine.effects().render_track(1, 120.0, left, right, TrackSourceRender(source));
    std::array<float, 64> want_l{}, want_r{};
    BurstSource reference{0, 3000, 7};
    reference(want_l, want_r);
    for (std::size_t i = 0; i < left.size(); ++i) {
      ASSERT_EQ(left[i], 0.25f + want_l[i]) << i;
      ASSERT_EQ(right[i], 0.25f + want_r[i]) << i;
    }
  }
}

// Track 1 has no chain but the rack has stages: its impulse arrives 384
// frames late, with the slowest chain's output.
TEST(EffectRender, ATrackWithoutAChainGoesThroughTheScratchAndItsStage) {
  SynthEngine engine = installed(engine_of(2), {track_graph(0, limited_chain())});
  // Track 0's limiter takes 384 frames, so track 1 has to wait as long.
  ASSERT_EQ(engine.effects().rack()->stages[1].delay(), 384.0f);
  std::vector<float> out_l, out_r;
  for (std::uint64_t frame = 0; frame < 1024; frame += 256) {
    std::array<float, 256> left{}, right{};
    Impulse source{frame};
    engine.effects().render_track(1, 120.0, left, right, TrackSourceRender(source));
    out_l.insert(out_l.end(), left.begin(), left.end());
    out_r.insert(out_r.end(), right.begin(), right.end());
  }
  for (std::size_t t = 0; t < out_l.size(); ++t) {
    // Frame 384 lies 128 frames into the second block, so the delay line has to carry the impulse
    // across a block boundary. A whole-frame delay returns it unchanged, with zeros everywhere
    // else.
    ASSERT_EQ(out_l[t], t == 384 ? 1.0f : 0.0f) << t;
    ASSERT_EQ(out_r[t], t == 384 ? -0.5f : 0.0f) << t;
  }
}

TEST(EffectRender, AChainProcessesTheTrackFrameByFrameWithTheTempo) {
  const fx::EffectGraphDocument d = tail_chain();
  SynthEngine engine = installed(engine_of(1), {track_graph(0, d)});
  fx::EffectGraphRuntime twin = twin_of(d);
  twin.set_tempo(90.0);
  std::uint64_t frame = 0;
  for (int block = 0; block < 20; ++block) {
    // Lengths of 256 and 100 alternate unevenly, so the result must not depend on how the signal
    // is cut into blocks.
    const std::size_t n = block % 3 == 0 ? 256 : 100;
    std::array<float, 256> left{}, right{}, src_l{}, src_r{};
    BurstSource source{frame, 3000, 3};
    BurstSource reference{frame, 3000, 3};
    reference(std::span(src_l).first(n), std::span(src_r).first(n));
    // Block 0 sets 90; odd blocks then pass 0 and even ones NaN. Neither is a usable tempo, so the
    // chain has to keep 90 as the twin does.
    const double tempo = block == 0 ? 90.0 : (block % 2 ? 0.0 : std::numeric_limits<double>::quiet_NaN());
    // Bracketing the call checks that track rendering does not allocate, with a chain in place and
    // at both block lengths.
    const std::uint64_t allocations = test_support::thread_allocation_count();
    engine.effects().render_track(0, tempo, std::span(left).first(n), std::span(right).first(n),
                                  TrackSourceRender(source));
    EXPECT_EQ(test_support::thread_allocation_count(), allocations);
    for (std::size_t i = 0; i < n; ++i) {
      // Despite its name, process_block here takes and returns a single stereo frame.
      const fx::StereoFrame want = twin.process_block(src_l[i], src_r[i]);
      ASSERT_EQ(left[i], want.left) << frame + i;
      ASSERT_EQ(right[i], want.right) << frame + i;
    }
    frame += n;
  }
  EXPECT_EQ(engine.effects().chain(0)->tempo_bpm(), 90.0);
}

TEST(EffectRender, TheBusGraphProcessesTheMixInPlace) {
  const fx::EffectGraphDocument d = tail_chain();
  SynthEngine engine = installed(engine_of(1), {bus_graph(d)});
  fx::EffectGraphRuntime twin = twin_of(d);
  std::array<float, 128> left{}, right{};
  BurstSource source{0, 3000, 5};
  source(left, right);
  // The bus overwrites its input, so the twin needs these copies.
  const auto in_l = left;
  const auto in_r = right;
  engine.effects().process_bus(left, right, 100.0);
  for (std::size_t i = 0; i < left.size(); ++i) {
    // The twin was never given the tempo of 100. The outputs can still agree because this echo's
    // time is set in milliseconds.
    const fx::StereoFrame want = twin.process_block(in_l[i], in_r[i]);
    ASSERT_EQ(left[i], want.left) << i;
    ASSERT_EQ(right[i], want.right) << i;
  }
  EXPECT_EQ(engine.effects().bus()->tempo_bpm(), 100.0);
}

// Engine command kinds 19 and 20: target 1 is the track's chain, any other
// value the bus; a missing runtime is ignored.
TEST(EffectCommands, ParameterAndResetReachTheNamedRuntimeOnly) {
  const fx::EffectGraphDocument d = tail_chain(0.3);
  SynthEngine engine = installed(engine_of(3), {track_graph(0, d), bus_graph(d)});
  // Reads the target because the smoothed value would lag behind a command; -1 means the parameter
  // was not found.
  const auto mix_target = [](const fx::EffectGraphRuntime* runtime) {
    for (const auto& slot : runtime->node(2).parameters) {
      if (slot.descriptor.key == K::mix) return slot.smoother.target();
    }
    return -1.0;
  };
  const std::uint8_t mix = static_cast<std::uint8_t>(K::mix);
  EngineEffects& effects = engine.effects();
  // Arguments are target, track, node, parameter and value. The node is named by id, so 3 is the
  // reverb that node(2) finds by position.
  effects.apply_effect_parameter(1, 0, 3, mix, 0.75);
  EXPECT_EQ(mix_target(effects.chain(0)), 0.75);
  EXPECT_EQ(mix_target(effects.bus()), 0.3);
  effects.apply_effect_parameter(0, 0, 3, mix, 0.5);
  // Values other than 1 select the bus, so 7 acts like 0.
  effects.apply_effect_parameter(7, 0, 3, mix, 0.5);
  EXPECT_EQ(mix_target(effects.bus()), 0.5);
  effects.apply_effect_parameter(1, 2, 3, mix, 0.1);  // track 2 has no chain
  effects.apply_effect_parameter(1, 9, 3, mix, 0.1);  // no track 9
  // NaN is dropped; as a target it would spread into every later smoothed value.
  effects.apply_effect_parameter(1, 0, 3, mix, std::nan(""));
  EXPECT_EQ(mix_target(effects.chain(0)), 0.75);

  std::array<float, 256> left{}, right{};
  // Gives both runtimes sound, without which the silence checks after the resets would prove
  // nothing.
  render_block(engine, 0, left, right);
  ASSERT_FALSE(effects.chain(0)->is_silent());
  ASSERT_FALSE(effects.bus()->is_silent());
  // Clears the chain alone; the bus goes on sounding.
  effects.apply_effect_reset(1, 0);
  EXPECT_TRUE(effects.chain(0)->is_silent());
  EXPECT_FALSE(effects.bus()->is_silent());
  effects.apply_effect_reset(2, 0);
  EXPECT_TRUE(effects.bus()->is_silent());

  // Without a rack, commands are ignored and do not create one.
  SynthEngine bare = engine_of(1);
  bare.effects().apply_effect_parameter(0, 0, 3, mix, 0.5);
  bare.effects().apply_effect_reset(1, 0);
  EXPECT_FALSE(bare.effects().has_rack());
}

}  // namespace
}  // namespace synth
