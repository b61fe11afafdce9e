// The engine is silent only when its effects are: insert chains, the bus
// graph and every rack stage's delay.
#include <gtest/gtest.h>

#include "effects_fixture.hpp"

namespace synth::test {
namespace {

TEST(EngineSilence, ARackStageHoldingAFrameKeepsTheEngineSounding) {
  SynthEngine engine = installed(engine_of(3), {track_graph(0, plain_chain()), track_graph(1, saturating_chain()),
                                                bus_graph(plain_chain())});
  EffectRack* rack = engine.effects().rack();
  ASSERT_NE(rack, nullptr);
  ASSERT_FALSE(rack->stages.empty());
  EXPECT_TRUE(engine.is_silent());
  AlignmentDelay* line = nullptr;
  for (TrackAlignment& stage : rack->stages) {
    if (stage.line() != nullptr) line = stage.line();
  }
  ASSERT_NE(line, nullptr);
  line->process(0.5f, 0.0f);
  EXPECT_FALSE(engine.is_silent());
  EXPECT_FALSE(engine.track_is_sounding(0));  // the stage is not the track's own sound
  EXPECT_FALSE(engine.track_is_sounding(3));
}

}  // namespace
}  // namespace synth::test
