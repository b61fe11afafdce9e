/*
 * Checks that saturation and harmonic drive give the same samples through node dispatch as when
 * their processors are called directly. The same slot values feed both paths, and the outputs are
 * compared exactly. Allocations are counted at construction and must be zero while running.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "node_fixture.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kCdRateF;

struct Routed {
  EffectKind kind;
  std::map<EffectParameterKey, double> values;
  std::uint64_t allocations;
  std::uint8_t shape_code;
};

// The third value is the exact number of heap allocations one construction makes, so adding a
// buffer to a processor means updating it.
const Routed kRouted[] = {
    {EffectKind::saturation, {{K::drive_db, 18.0}, {K::bias, 0.2}, {K::mix, 0.7}}, 3, 18},
    {EffectKind::harmonic_drive, {{K::low_drive_db, 20.0}, {K::mix, 0.8}}, 7, 19},
};

// Sets the parameters before each frame, as the dispatch path does. The input formula must stay
// identical to the one in the test, or the exact comparison fails.
template <typename Processor>
std::vector<StereoFrame> direct(const std::vector<double>& values, int frames) {
  Processor p(kCdRateF, values);
  std::vector<StereoFrame> out;
  for (int n = 0; n < frames; ++n) {
    p.set_parameters(values);
    const auto [l, r] = p.process_frame(0.7f * std::sin(0.03f * n), 0.4f * std::cos(0.11f * n));
    out.push_back({l, r});
  }
  return out;
}

TEST(DistortionRouting, DispatchRunsTheProcessor) {
  for (const Routed& r : kRouted) {
    const auto kind = EffectNodeKind::of(r.kind);
    const auto slots = testing::make_slots(kind, r.values, kCdRateF);
    const auto values = testing::current_values(slots);
    test_support::AllocationCounter counter;
    testing::Node node(kind, r.values, kCdRateF);
    const std::uint64_t built = counter.count();
    // The slots of the fixture allocate too; the processor alone is counted
    // through the studio constructor.
    counter.reset();
    auto studio = StudioProcessor::construct({studio_route(kind)->variant, 0, kCdRateF}, values);
    EXPECT_EQ(counter.count(), r.allocations) << kind_name(r.kind);
    EXPECT_GT(built, r.allocations);

    const auto expected = r.kind == EffectKind::saturation ? direct<Saturation>(values, 300)
                                                           : direct<HarmonicDrive>(values, 300);
    std::vector<StereoFrame> got;
    // Reserving before the counter is reset keeps the growth of this vector out of the
    // zero-allocation check.
    got.reserve(300);
    counter.reset();
    for (int n = 0; n < 300; ++n) got.push_back(node.tick(0.7f * std::sin(0.03f * n), 0.4f * std::cos(0.11f * n)));
    EXPECT_FALSE(node.processor.is_silent(node.slots));
    node.processor.reset();
    EXPECT_TRUE(node.processor.is_silent(node.slots));
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(got, expected) << kind_name(r.kind);

    const auto shape = node.processor.studio()->transfer_shape(kind);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->code, r.shape_code);
    EXPECT_EQ(shape->sample_rate, kCdRateF);
    // A flanger belongs to another variant, so no state may be offered to it.
    EXPECT_FALSE(node.processor.studio()->transfer_shape(EffectNodeKind::of(EffectKind::flanger)));
  }
}

} // namespace
} // namespace fx
