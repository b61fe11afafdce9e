/*
 * Checks the stage that turns one frame of stereo sub-samples, one, two or four per channel at
 * quality 0, 1 and 2, into one output pair scaled by a gain and a level. The tests build a return
 * under the filtered or the legacy law, feed it through render and compare the result bit for bit
 * with a reference kept beside it: a small gain delay line, a filter state per channel, or a pair
 * of oversamplers. A return starts mono with one shared history and splits when its channels first
 * differ. The filtered law needs resources and the legacy law must have none, so the two are built
 * by different calls.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/runtime/graph_return.hpp"
#include "synth_test/bits.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Prepared once and shared, so a test that filters against this plan by hand uses the same
// coefficients as the returns built by filtered().
std::shared_ptr<const GeneratorReturnPlan> landed_plan() {
  static const auto plan = std::make_shared<const GeneratorReturnPlan>(GeneratorReturnPlan::prepare());
  return plan;
}

// The resources are a local of this function, so the return must take what it needs during
// construct and cannot keep the pointer.
GraphReturn filtered(std::uint8_t quality, std::uint64_t delay) {
  const ReturnResources resources{landed_plan(), delay};
  return GraphReturn::construct(quality, ReturnLaw::FilteredCounted, &resources);
}

using synth_test::bits;

// Latency is in output frames, while the gain delay counts sub-samples: 4 of them at quality 1 add
// two frames, 39 to 41, and 7 at quality 0 add seven.
TEST(GraphReturn, LatencyOfTheLandedDesigns) {
  EXPECT_EQ(filtered(0, 0).latency(), 0u);
  EXPECT_EQ(filtered(0, 7).latency(), 7u);
  EXPECT_EQ(filtered(1, 0).latency(), 39u);  // 78 >> 1
  EXPECT_EQ(filtered(2, 0).latency(), 50u);  // (2 x 78 + 46) >> 2
  EXPECT_EQ(filtered(1, 4).latency(), 41u);
  // With an empty plan quality 2 still gives 46 >> 1 = 23, the share that does not come from the
  // plan. The value is halved once here, not quartered, so it is not yet in frames.
  GeneratorReturnPlan zero{};
  EXPECT_EQ(GraphReturn::filter_latency(zero, 2), 23u);
  EXPECT_EQ(GraphReturn::filter_latency(zero, 1), 0u);
}

// The same plan held through a reference-counted backing must give the same latency as one held by
// shared_ptr.
TEST(GraphReturn, SharedBackingCoefficients) {
  auto backing = dsp::SharedBacking<GeneratorReturnPlan>::create(std::nullopt, GeneratorReturnPlan::prepare());
  const ReturnResources resources{backing.clone_ref(), 0};
  GraphReturn r = GraphReturn::construct(2, ReturnLaw::FilteredShared, &resources);
  EXPECT_EQ(r.latency(), 50u);
}

// The delay applies to the gain, not to the audio. With a delay of 3, frame 3 has x = 0.6 and the
// gain 0.5 of frame 0, so left is 0.6 x 0.5 x 0.5 = 0.15. The first three frames meet a gain of
// zero.
TEST(GraphReturn, QualityZeroIsTheDelayedGain) {
  GraphReturn r = filtered(0, 3);
  const std::array<float, 8> gains{0.5f, 0.25f, 1.0f, 2.0f, 0.75f, 0.0f, 0.0f, 0.0f};
  std::array<float, 3> line{};
  std::size_t index = 0;
  for (std::size_t i = 0; i < gains.size(); ++i) {
    const float x = 0.3f + 0.1f * static_cast<float>(i);
    // Read before the slot is overwritten: with three slots this yields the gain of three frames
    // ago. Writing first would give no delay at all.
    const float d = line[index];
    line[index] = gains[i];
    index = (index + 1) % line.size();
    const float l[1] = {x};
    const float rr[1] = {-x};
    const auto [left, right] = r.render(l, rr, gains[i], 0.5f);
    // The product is formed in double and narrowed to float before the level is applied; another
    // order could round differently and fail the bit comparison.
    EXPECT_EQ(bits(left), bits(static_cast<float>(static_cast<double>(x) * d) * 0.5f)) << i;
    EXPECT_EQ(bits(right), bits(static_cast<float>(-static_cast<double>(x) * d) * 0.5f)) << i;
  }
}

// A frame with a nonzero gain sets the tail to the full latency, and each frame with zero gain
// takes one off: 39 after the first silent frame, 0 after the fortieth.
TEST(GraphReturn, TailCounterFollowsTheGain) {
  GraphReturn r = filtered(0, 40);
  ASSERT_EQ(r.latency(), 40u);
  const float x[1] = {0.1f};
  for (int i = 0; i < 10; ++i) r.render(x, x, 1.0f, 1.0f);
  EXPECT_EQ(r.tail(), 40u);
  EXPECT_TRUE(r.holds_tail());
  for (int i = 1; i <= 40; ++i) {
    r.render(x, x, 0.0f, 1.0f);
    EXPECT_EQ(r.tail(), 40u - static_cast<std::uint64_t>(i));
  }
  EXPECT_FALSE(r.holds_tail());
  // The counter is unsigned, so one more silent frame must leave it at 0 instead of wrapping
  // round.
  r.render(x, x, 0.0f, 1.0f);
  EXPECT_EQ(r.tail(), 0u);
}

TEST(GraphReturn, IdenticalChannelsStayMono) {
  GraphReturn r = filtered(2, 0);
  for (int i = 0; i < 500; ++i) {
    const float s = std::sin(0.01f * static_cast<float>(i));
    const std::array<float, 4> sub{s, s * 0.5f, -s, 0.25f};
    const auto [left, right] = r.render(sub, sub, 0.8f, 1.0f);
    EXPECT_EQ(bits(left), bits(right));
  }
  EXPECT_TRUE(r.mono());
}

// Leaving the mono path copies the left history into the right one: from
// then on each output equals a channel filtered on its own whose history
// saw the left input until the split.
TEST(GraphReturn, FirstDifferenceCopiesTheLeftHistory) {
  for (std::uint8_t quality : {std::uint8_t{1}, std::uint8_t{2}}) {
    GraphReturn r = filtered(quality, 0);
    // Sub-samples per frame; both the spans given to render and those given to the references must
    // have this length.
    const std::size_t n = quality == 1 ? 2 : 4;
    const GeneratorReturnPlan& plan = *landed_plan();
    GeneratorReturnState left_ref{};
    GeneratorReturnState right_ref{};
    for (int i = 0; i < 300; ++i) {
      std::array<float, 4> l{};
      std::array<float, 4> rt{};
      for (std::size_t k = 0; k < n; ++k) {
        l[k] = std::sin(0.013f * static_cast<float>(i * 4 + static_cast<int>(k)));
        rt[k] = i < 100 ? l[k] : std::cos(0.029f * static_cast<float>(i * 4 + static_cast<int>(k)));
      }
      if (i == 100) rt[n - 1] = l[n - 1];  // the first difference need not be the first sub-sample
      const float gain = 0.7f;
      std::array<double, 4> wl{};
      std::array<double, 4> wr{};
      for (std::size_t k = 0; k < n; ++k) {
        // The gain goes in before the filter and in double, so the filter history holds samples
        // that are already scaled. Scaling the filter's output instead would differ whenever the
        // gain moves.
        wl[k] = static_cast<double>(l[k]) * static_cast<double>(gain);
        wr[k] = static_cast<double>(rt[k]) * static_cast<double>(gain);
      }
      const double el = GeneratorReturn::process(left_ref, plan, quality, std::span<const double>(wl.data(), n));
      const double er = GeneratorReturn::process(right_ref, plan, quality, std::span<const double>(wr.data(), n));
      const auto [left, right] = r.render(std::span<const float>(l.data(), n), std::span<const float>(rt.data(), n), gain, 1.0f);
      ASSERT_EQ(bits(left), bits(static_cast<float>(el))) << i;
      ASSERT_EQ(bits(right), bits(static_cast<float>(er))) << i;
      // The flag drops in the very frame of the first difference, 100, not in the one after it.
      EXPECT_EQ(r.mono(), i < 100);
    }
  }
}

// At each quality the copy carries what that quality's filters hold.
TEST(GraphReturn, ResetAndCheckpoint) {
  for (std::uint8_t quality : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(quality));
    const std::size_t n = quality == 0 ? 1 : quality == 1 ? 2 : 4;
    GraphReturn a = filtered(quality, 2);
    GraphReturn b = filtered(quality, 2);
    // The first sub-samples are equal and the second ones differ, so at quality 0 the return stays
    // mono, while at 1 and 2 it has split by the time it is copied. The checkpoint is thus tried
    // in both states.
    const std::array<float, 4> l{0.5f, 0.25f, -0.125f, 0.75f};
    const std::array<float, 4> r{0.5f, -0.25f, 0.375f, 0.0625f};
    const std::span<const float> ls(l.data(), n);
    const std::span<const float> rs(r.data(), n);
    for (int i = 0; i < 20; ++i) a.render(ls, rs, 1.0f, 1.0f);
    b.copy_from_checkpoint(a);
    EXPECT_EQ(b.tail(), a.tail());
    EXPECT_EQ(b.mono(), a.mono());
    // The gain falls from 1.0 to 0.5 right after the copy, so the delayed gains of 1.0 still held
    // must have been carried over for the two outputs to agree.
    for (int i = 0; i < 20; ++i) {
      const auto x = a.render(ls, rs, 0.5f, 1.0f);
      const auto y = b.render(ls, rs, 0.5f, 1.0f);
      EXPECT_EQ(bits(x.first), bits(y.first)) << i;
      EXPECT_EQ(bits(x.second), bits(y.second)) << i;
    }
    a.reset();
    EXPECT_TRUE(a.mono());
    EXPECT_EQ(a.tail(), 0u);
    // A return that never rendered is the measure of a full reset: any gain or filter history left
    // in the old one would show in these frames.
    GraphReturn fresh = filtered(quality, 2);
    for (int i = 0; i < 10; ++i) {
      const auto x = a.render(ls, rs, 0.5f, 1.0f);
      const auto y = fresh.render(ls, rs, 0.5f, 1.0f);
      EXPECT_EQ(bits(x.first), bits(y.first));
      EXPECT_EQ(bits(x.second), bits(y.second));
    }
  }
}

TEST(GraphReturn, LegacyReturn) {
  GraphReturn one = GraphReturn::construct(0, ReturnLaw::Legacy, nullptr);
  const float x[1] = {0.5f};
  const float y[1] = {-0.25f};
  // 0.5 x 0.5 x 0.5 = 0.125 and -0.25 x 0.5 x 0.5 = -0.0625, exact in binary, so plain equality
  // will do.
  const auto [l1, r1] = one.render(x, y, 0.5f, 0.5f);
  EXPECT_EQ(l1, 0.125f);
  EXPECT_EQ(r1, -0.0625f);
  EXPECT_FALSE(one.holds_tail());

  GraphReturn r = GraphReturn::construct(1, ReturnLaw::Legacy, nullptr);
  fx::Oversampler left = fx::Oversampler::make(1, 79);
  fx::Oversampler right = fx::Oversampler::make(1, 79);
  for (int i = 0; i < 200; ++i) {
    std::array<float, 2> a{std::sin(0.02f * static_cast<float>(i)), std::sin(0.02f * static_cast<float>(i) + 0.01f)};
    std::array<float, 2> b = a;
    // Only the second sub-sample changes sign, so the split must be found although the first pair
    // is still equal.
    if (i >= 50) b[1] = -a[1];
    const auto [lo, ro] = r.render(a, b, 0.5f, 1.0f);
    // The copy must come before the left oversampler takes frame 50; afterwards its state would
    // already hold a left frame that the right channel should not see.
    if (i == 50) right.copy_state_from(left);
    const float el = left.process(a);
    const float er = i < 50 ? el : right.process(b);
    ASSERT_EQ(bits(lo), bits(i < 50 ? 0.5f * el : el * 0.5f)) << i;
    ASSERT_EQ(bits(ro), bits(i < 50 ? 0.5f * er : er * 0.5f)) << i;
  }
}

TEST(GraphReturnDeathTest, LawAndResourcesMustAgree) {
  const ReturnResources resources{landed_plan(), 0};
  try {
    (void)GraphReturn::construct(1, ReturnLaw::Legacy, &resources);
    // Reached only when construct returns normally, so a missing exception cannot pass unnoticed.
    FAIL() << "a legacy return with output resources was built";
  } catch (const base::InvariantFailure& e) {
    EXPECT_NE(e.message().find("resources and output layout share one program"), std::string::npos);
  }
  EXPECT_THROW((void)GraphReturn::construct(1, ReturnLaw::FilteredCounted, nullptr), base::InvariantFailure);
  GraphReturn legacy = GraphReturn::construct(1, ReturnLaw::Legacy, nullptr);
  const GraphReturn twin = filtered(1, 0);
  // Unlike the mismatches in construct, which throw, a checkpoint copy between two laws ends the
  // process, hence the death test.
  EXPECT_DEATH(legacy.copy_from_checkpoint(twin), "same program and resources bind return law");
}

TEST(GraphReturn, RenderAndResetAllocateNothing) {
  GraphReturn f = filtered(2, 16);
  GraphReturn legacy = GraphReturn::construct(2, ReturnLaw::Legacy, nullptr);
  const std::array<float, 4> l{0.1f, 0.2f, 0.3f, 0.4f};
  const std::array<float, 4> r{0.1f, -0.2f, 0.3f, 0.4f};
  // Counting starts after both returns are built, so construction may allocate but rendering and
  // reset may not.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    // The right channel differs from frame 500 on, so the split from mono to stereo is counted as
    // well.
    f.render(l, i < 500 ? l : r, 0.5f, 1.0f);
    legacy.render(l, i < 500 ? l : r, 0.5f, 1.0f);
  }
  f.reset();
  legacy.reset();
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
