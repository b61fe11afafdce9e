/*
 * Checks how delay times become storage sizes: milliseconds at a sample rate to samples, samples
 * to bytes, and the sizes of several lines to one total with its allocation count. Oversized
 * requests must come back as errors or overflow flags. A second group checks rescaling of lengths
 * given at 48 kHz, ring capacities and millisecond conversion.
 */
#include "fx/history/line_layout.hpp"

#include <gtest/gtest.h>

#include "base/numbers.hpp"
#include "dsp/memory/resources.hpp"

namespace fx {
namespace {

using base::kInf;
using base::kNaN;

TEST(DelayLayout, LinesTakeThreeSamplesMoreThanTheirLongestDelay) {
  struct Case {
    double rate, ms;
    std::uint64_t samples;
  };
  // 20 ms at 44.1 kHz is 882 samples, so 885 with the spare three. Negative and NaN times count as
  // zero and still give a line of 3.
  for (const Case c : {Case{48000, 5000, 240003}, Case{48000, 0, 3}, Case{48000, -20, 3}, Case{48000, kNaN, 3},
                       Case{44100, 20, 885}, Case{384000, 78, 29955}}) {
    const auto line = delay_layout::line(c.rate, c.ms);
    ASSERT_TRUE(line) << c.ms;
    EXPECT_EQ(line->samples, c.samples) << c.ms;
    EXPECT_EQ(line->bytes, 4 * c.samples) << c.ms;
  }
  const auto two = delay_layout::two_lines(48000, {5000, 5000});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->lines[0], (DelayLineSize{240003, 960012}));
  EXPECT_EQ(two->total, (dsp::StorageSize{1920024, 2}));
  const auto eight = delay_layout::eight_lines(48000, {1, 2, 3, 4, 5, 6, 7, 0});
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->total.allocations, 8u);
  EXPECT_EQ(eight->total.bytes, 4u * (48 + 96 + 144 + 192 + 240 + 288 + 336 + 8 * 3));
  const auto six = delay_layout::six_lines(8000, {1, 1, 1, 1, 1, 1});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->total, (dsp::StorageSize{6 * 44, 6}));
}

TEST(DelayLayout, UnaddressableTimesFailInsteadOfWrapping) {
  // ceil(1e300 ms × rate) saturates; adding the three spare samples must not
  // wrap it around to a two-sample line.
  for (double ms : {kInf, 1e300, 1e20, 48.1e15}) {
    const auto layout = delay_layout::two_lines(48000, {1, ms});
    ASSERT_FALSE(layout) << ms;
    EXPECT_EQ(layout.error(), dsp::StorageLayoutError::CapacityOverflow);
    EXPECT_EQ(dsp::display_text(layout.error()), "synthesis storage exceeds an addressable allocation layout");
  }
  // Just below 2^61 samples a line fits; four of them overflow the byte total.
  const double fits = static_cast<double>((std::uint64_t{1} << 61) - 1024);
  ASSERT_TRUE(delay_layout::line(1000.0, fits));
  EXPECT_FALSE(delay_layout::four_lines(1000.0, {fits, fits, fits, fits}));
}

TEST(DelayLengths, ScalingAndRings) {
  using delay_lengths::Lengths4;
  // 1000 × 44100 / 48000 is 918.75, rounded to 919. A length of 0 becomes 1, so no scaled length
  // is zero.
  EXPECT_EQ(delay_lengths::scale_from_48k(44100, {1000, 1, 0, 48000}), (Lengths4{919, 1, 1, 44100}));
  EXPECT_EQ(delay_lengths::scale_from_48k(96000, {1000, 1, 3, 7}), (Lengths4{2000, 2, 6, 14}));
  // 1000 + 5 at 44.1 kHz: 923.34375.
  EXPECT_EQ(delay_lengths::scale_from_48k_padded(44100, {1000, 0, 1, 3}), (Lengths4{923, 5, 6, 7}));
  // Half away from zero: 1 at 72 kHz is 1.5, giving 2.
  EXPECT_EQ(delay_lengths::scale_from_48k(72000, {1, 3, 5, 7})[0], 2u);

  // Length 10 gives 15 samples and 60 bytes. The last length would wrap past 2^64 when enlarged,
  // so it must be flagged and its capacity left at 0.
  const auto rings = delay_lengths::ring_layouts({10, 0, (std::uint64_t{1} << 61) - 2, ~std::uint64_t{0}}, 4);
  EXPECT_EQ(rings[0], (delay_lengths::RingLayout{15, 60, false}));
  EXPECT_EQ(rings[1], (delay_lengths::RingLayout{5, 20, false}));
  EXPECT_TRUE(rings[2].overflow);
  EXPECT_TRUE(rings[3].overflow);
  EXPECT_EQ(rings[3].capacity, 0u);

  const auto samples = delay_lengths::ms_to_samples(48000, {1, 2.5, 0, 10, 0.5, 100, 1000, 7.49271137026239});
  // Compared exactly, so the order of the multiplications matters: dividing by 1000 instead could
  // change the last bit.
  EXPECT_EQ(samples[1], 2.5 * 48000 * 0.001);
  EXPECT_EQ(samples[7], 7.49271137026239 * 48000 * 0.001);
  EXPECT_EQ(delay_lengths::double_plus_two(samples)[1], 2.0 * samples[1] + 2.0);
  EXPECT_EQ(delay_lengths::double_plus_two(samples)[2], 2.0);
}

} // namespace
} // namespace fx
