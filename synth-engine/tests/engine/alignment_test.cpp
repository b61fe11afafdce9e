/*
 * Checks how a track is delayed so that its latency reaches a common target: the plan that sizes
 * the delay, the line that carries it out, and the pool accounting around both. Two set-ups recur.
 * Latency 10 to target 42 needs a whole delay of 32 frames, while 24.5 to 64 needs 39.5 and so an
 * interpolating line. Expected capacities, byte counts and response positions all follow from
 * these numbers.
 */
#include "synth/engine/alignment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/float_text.hpp"
#include "base/invariant.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using Kind = AlignmentPlan::Kind;
using dsp::StorageLayoutError;

// Feeds one impulse and then silence, so an index in the result is the delay in frames. The
// channels have opposite signs, which would expose a swap or a channel copied over the other.
std::vector<StereoFrame> impulse_response(AlignmentDelay& line, std::size_t frames) {
  std::vector<StereoFrame> out;
  out.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) out.push_back(i == 0 ? line.process(1.0f, -1.0f) : line.process(0.0f, 0.0f));
  return out;
}

TEST(AlignmentPlan, KindsCapacitiesAndRefusals) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float latency, target;
    std::optional<Kind> kind;  // none: refused
    std::uint64_t capacity = 0, offset = 0;
    StorageLayoutError error = StorageLayoutError::InvalidShape;
  };
  // A whole delay needs as many frames as its length. For 39.5 the response spans 64 frames, 8 to
  // 71, hence offset 8 and capacity 72. The same span centred on 24.5, from 19 to 43.5, would have
  // to start at frame -7.
  const Case cases[] = {
      {10.0f, 42.0f, Kind::Integer, 32, 0},
      {24.5f, 64.0f, Kind::Fractional, 72, 8},
      {12.0f, 12.0f, Kind::None, 0, 0},
      {0.0f, 65536.0f, Kind::Integer, 65536, 0},
      {19.0f, 43.5f, std::nullopt},
      {13.0f, 12.0f, std::nullopt},
      {65536.5f, 70000.0f, std::nullopt},
      {-1.0f, 4.0f, std::nullopt},
      {0.0f, nan, std::nullopt},
      {nan, 4.0f, std::nullopt},
      {0.0f, std::numeric_limits<float>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto plan = AlignmentPlan::make(c.latency, c.target);
    if (!c.kind) {
      ASSERT_FALSE(plan.has_value()) << c.latency << " " << c.target;
      EXPECT_EQ(plan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.latency << " " << c.target;
    EXPECT_EQ(plan->kind, *c.kind);
    EXPECT_EQ(plan->capacity, c.capacity);
    // A stereo frame takes two four-byte floats.
    EXPECT_EQ(plan->bytes, c.capacity * 8);
    EXPECT_EQ(plan->offset, c.offset);
    EXPECT_EQ(plan->latency, c.latency);
    EXPECT_EQ(plan->delay, c.target - c.latency);
  }
  // The delay of 39.5 splits into 39 whole frames and this half.
  EXPECT_EQ(AlignmentPlan::make(24.5f, 64.0f)->fraction, 0.5f);
}

TEST(AlignmentDelay, IntegerDelayReturnsTheImpulseExactlyCapacityFramesLater) {
  auto line = AlignmentDelay::make(*AlignmentPlan::make(10.0f, 42.0f));
  EXPECT_FALSE(line.fractional());
  // Running 70 frames goes past twice the delay, so an impulse wrongly repeated at frame 64 would
  // show.
  const auto out = impulse_response(line, 70);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const StereoFrame expected = i == 32 ? StereoFrame{1.0f, -1.0f} : StereoFrame{};
    EXPECT_EQ(out[i], expected) << i;
  }
}

TEST(AlignmentDelay, FractionalImpulseResponseIsCentredOnTheDelay) {
  auto line = AlignmentDelay::make(*AlignmentPlan::make(24.5f, 64.0f));
  ASSERT_TRUE(line.fractional());
  EXPECT_EQ(line.capacity(), 72u);
  EXPECT_EQ(line.offset(), 8u);
  const auto out = impulse_response(line, 200);
  double sum = 0.0;
  double moment = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    sum += out[i].left;
    // Weights each frame number by its output; divided by the sum, this gives the centre of the
    // response, which has to be the delay itself.
    moment += static_cast<double>(i) * out[i].left;
    EXPECT_EQ(out[i].right, -out[i].left) << i;
    if (i < 8 || i > 71) {
      EXPECT_EQ(out[i].left, 0.0f) << i;
    }
  }
  EXPECT_NEAR(moment / sum, 39.5, 1e-4);
  // Symmetric about 39.5: frame 39 - k mirrors frame 40 + k.
  for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(out[39 - k].left, out[40 + k].left, 1e-6) << k;
}

TEST(AlignmentDelay, HeldCountsNonSilentFramesNanIncluded) {
  for (const float value : {0.25f, std::numeric_limits<float>::quiet_NaN()}) {
    auto line = AlignmentDelay::make(*AlignmentPlan::make(10.0f, 42.0f));
    // Frame 2 carries the value only on the right, so one non-zero channel must be enough to count
    // the frame.
    for (int i = 0; i < 5; ++i) line.process(i == 2 ? 0.0f : value, i == 2 ? value : 0.0f);
    EXPECT_EQ(line.held(), 5u);
    for (std::uint64_t i = 0; i < line.capacity(); ++i) {
      line.process(0.0f, 0.0f);
      // The line keeps the last 32 frames. After 31 silent ones just the last of the five signal
      // frames remains, and the next pushes it out.
      if (i == line.capacity() - 2) {
        EXPECT_EQ(line.held(), 1u);
      }
    }
    EXPECT_EQ(line.held(), 0u);
  }
}

TEST(AlignmentDelay, ProcessAllocatesNothing) {
  auto integer = AlignmentDelay::make(*AlignmentPlan::make(10.0f, 42.0f));
  auto fractional = AlignmentDelay::make(*AlignmentPlan::make(24.5f, 64.0f));
  // Counting starts once both lines exist, so their own storage is left out. The 300 frames exceed
  // both capacities, so wrapping round is covered too.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 300; ++i) {
    integer.process(0.5f, 0.25f);
    fractional.process(0.5f, 0.25f);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(InstrumentLatency, ValidatesTheRange) {
  EXPECT_EQ(latency::validate_instrument_latency(65536.0f), 65536.0f);
  // Negative zero is accepted but must come back as positive zero.
  EXPECT_FALSE(std::signbit(latency::validate_instrument_latency(-0.0f)));
  for (const float bad : {-1.0f, std::numeric_limits<float>::infinity()}) {
    try {
      (void)latency::validate_instrument_latency(bad);
      FAIL() << bad;
    } catch (const base::InvariantFailure& failure) {
      EXPECT_EQ(failure.message(), "invalid instrument latency: " + base::float_text(bad));
    }
  }
}

TEST(TrackAlignment, ReservesTheLineAgainstThePoolAndReleasesItWhenDropped) {
  // The limits are 800 bytes and 4 blocks. The first line takes 72 * 8 = 576 bytes, so a second of
  // 256 would make 832.
  dsp::ResourcePool pool(dsp::ResourceLimits{800, 4});
  {
    auto alignment = TrackAlignment::prepare(24.5f, 64.0f, &pool);
    ASSERT_TRUE(alignment.has_value());
    EXPECT_EQ(pool.retained(), (dsp::StorageSize{72 * 8, 1}));
    EXPECT_EQ(alignment->delay(), 39.5f);
    EXPECT_EQ(alignment->latency(), 24.5f);
    EXPECT_FALSE(alignment->holds_signal());
    alignment->line()->process(1.0f, 0.0f);
    EXPECT_TRUE(alignment->holds_signal());

    const auto refused = TrackAlignment::prepare(10.0f, 42.0f, &pool);  // 256 more bytes pass 800
    ASSERT_FALSE(refused.has_value());
    // The three pairs are the request, what the pool already holds, and its limits.
    EXPECT_EQ(refused.error(),
              AdmissionError(AdmissionError::LimitExceeded{{256, 1}, {576, 1}, {800, 4}}));
    // A refused request leaves the earlier reservation as it was.
    EXPECT_EQ(pool.retained(), (dsp::StorageSize{576, 1}));
  }
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});

  // Equal latency and target need no delay, so there is neither a line nor a reservation.
  auto none = TrackAlignment::prepare(12.0f, 12.0f, &pool);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->line(), nullptr);
  EXPECT_FALSE(none->reservation().has_value());
  EXPECT_FALSE(none->holds_signal());
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});

  // An impossible delay is reported as a layout error, distinct from running out of room.
  EXPECT_EQ(TrackAlignment::prepare(19.0f, 43.5f, &pool).error(),
            AdmissionError(AdmissionError::Layout{dsp::StorageLayoutError::InvalidShape}));
}

// make returns the alignment directly and has no error result, so a delay that prepare would
// refuse throws here, with the layout error in the message.
TEST(TrackAlignment, WithoutAPoolARefusalIsABrokenInvariant) {
  EXPECT_NE(TrackAlignment::make(10.0f, 42.0f).line(), nullptr);
  try {
    (void)TrackAlignment::make(19.0f, 43.5f);
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "valid addressable track alignment: Layout(InvalidShape)");
  }
}

}  // namespace
}  // namespace synth
