// A patch sample prepared for the sample-playing nodes: its first two
// interleaved channels, a mono sample's one channel in both, its edge mode
// and root frequency, and the refusal of a sample without frames.
#include <gtest/gtest.h>

#include "synth/modular/nodes/adapters/sample.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth_test/sinc_reader.hpp"

namespace synth {
namespace {

using synth_test::sinc_reader;

TEST(PatchSample, PreparesItsFirstTwoChannels) {
  const struct Case {
    std::uint8_t channels;
    std::vector<float> pcm;
    std::vector<float> left;
    std::vector<float> right;
  } cases[] = {
      {1, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
      {2, {1, -1, 2, -2, 3, -3}, {1, 2, 3}, {-1, -2, -3}},
      {3, {1, -1, 9, 2, -2, 9}, {1, 2}, {-1, -2}},
  };
  for (const Case& c : cases) {
    PatchSample s;
    s.sample_rate = 22050;
    s.root_frequency = 261.5f;
    s.channels = c.channels;
    s.pcm = c.pcm;
    s.edge = SampleEdge::Periodic;
    const auto prepared = c.channels == 3 ? prepare_patch_sample(s) : prepare_patch_sample(s, sinc_reader());
    ASSERT_TRUE(prepared) << int(c.channels);
    EXPECT_EQ(prepared->root_frequency, 261.5);
    EXPECT_EQ(prepared->sample->edge(), SampleEdge::Periodic);
    EXPECT_EQ(prepared->sample->asset()->sample_rate, 22050u);
    const auto level = prepared->sample->level(0);
    EXPECT_EQ(std::vector<float>(level.a.begin(), level.a.end()), c.left);
    EXPECT_EQ(std::vector<float>(level.b.begin(), level.b.begin() + c.left.size()), c.right);
    EXPECT_GT(prepared->storage.bytes, 0u);
  }
}

TEST(PatchSample, RefusesASampleWithoutFrames) {
  for (const std::uint8_t channels : {0, 1, 2}) {
    PatchSample s;
    s.channels = channels;
    if (channels == 0) s.pcm = {1.0f};
    const auto prepared = prepare_patch_sample(s, sinc_reader());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().reason, "prepared sample has frames");
  }
}

}  // namespace
}  // namespace synth
