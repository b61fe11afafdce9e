/*
 * Checks how a prepared sample turns a position and a rate into kernel calls: which levels are
 * read, how two are blended, how positions outside the sample are mapped and which inputs creation
 * refuses. Most of this runs on a reader whose kernels log their arguments to a shared list and
 * return one tap, so level and frame can be decoded from the value. Tests that inspect the list
 * clear it before the read. The batched reads use the real reader and are compared bit for bit
 * with single reads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "synth/sample/prepared.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth::sample {
namespace {

namespace ss = dsp::sample_sinc;

// A reader whose kernels note what they receive and answer tap 31 of each
// window: the frame at floor(position) of the level read.
struct Call {
  // Here m is the ratio table and l the phase row within it; both are recovered from the row
  // pointer in note().
  int m = 0, l = 0;
  double phase_fraction = 0.0, ratio_fraction = 0.0;
  float tap31 = 0.0f;
};
std::vector<Call> calls;
// The recording kernels use only a row's distance from base, not the coefficients, so these values
// do not affect any result.
const std::vector<float> fake_table(64);
const ss::SincTable table{fake_table.data()};

void note(const ss::SincKernelRow& row, const float* a) {
  // Dividing the pointer distance by the taps per row gives a row number equal to m * kPhaseRows +
  // l, which the next step splits again.
  const std::ptrdiff_t offset = (row.row - table.base) / ss::kTaps;
  calls.push_back({static_cast<int>(offset / ss::kPhaseRows), static_cast<int>(offset % ss::kPhaseRows),
                   row.phase_fraction, row.ratio_fraction, a[31]});
}
ss::SincPair record1(const ss::SincKernelRow& row, const float* a, const float*) {
  // Channel 1 is ignored and returned as 0, so tests on this reader check channel 0 alone.
  note(row, a);
  return {a[31], 0.0f};
}
template <int N>
void record_n(ss::SincPair* out, const ss::SincKernelRow* rows, const ss::SincWindowPair* windows) {
  for (int i = 0; i < N; ++i) {
    note(rows[i], windows[i].a);
    out[i] = {windows[i].a[31], 0.0f};
  }
}
const ss::SincReader recording{&table, record1, record_n<4>, record_n<8>, nullptr};

// Undoes the ramp encoding: the value modulo 1000 is the frame, and phase row plus fraction over
// 512 is the part between frames. For 99.75 the tap holds 99 and the phase sum is 384, and 384 /
// 512 = 0.75.
double read_position(const Call& c) { return std::floor(c.tap31) - std::floor(c.tap31 / 1000.0) * 1000.0 +
                                             (c.l + c.phase_fraction) / 512.0; }
int read_level_of(const Call& c) { return static_cast<int>(c.tap31 / 1000.0); }

// Level k's channel 0 holds 1000·k + index; channel 1 the negatives.
std::vector<float> ramp(std::size_t n, int k) {
  // Keep n at 1000 or below. Frame 1000 of level 0 would hold the same value as frame 0 of level 1
  // and decode wrongly.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(1000 * k + static_cast<int>(i));
  return v;
}

PreparedSample three_levels(const ss::SincReader& reader, SampleEdge edge = SampleEdge::Clamp) {
  auto asset = std::make_shared<SampleAsset>();
  asset->left = ramp(400, 0);
  asset->right = ramp(400, 0);
  asset->sample_rate = 48000;
  std::vector<SampleLevel> levels;
  // The asset itself is level 0 with factor 1. Each added level has half the frames of the one
  // before and twice its factor, so position 80 becomes 40 and then 20.
  levels.push_back({ramp(200, 1), ramp(200, 1), 2.0});
  levels.push_back({ramp(100, 2), ramp(100, 2), 4.0});
  return *PreparedSample::create(asset, std::move(levels), edge, reader);
}

PreparedSample one_level(std::size_t frames, SampleEdge edge) {
  auto asset = std::make_shared<SampleAsset>();
  asset->left = ramp(frames, 0);
  asset->right = ramp(frames, 0);
  return *PreparedSample::create(asset, {}, edge, recording);
}

TEST(PreparedSample, LevelChoiceAndCrossfade) {
  const PreparedSample s = three_levels(recording);
  struct Case {
    double rate;
    int first_level, first_m;
    int second_level, second_m;  // −1: no second read
    double weight;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rate 3.0 lies between factors 2 and 4, so the weight is (3 - 2) / (4 - 2) = 0.5. Level 1 runs
  // at 3 / 2 = 1.5, which is table (1.5 - 1) * 32 = 16, and level 2 runs below 1 and takes table
  // 0. The sign of the rate is dropped, and NaN or a magnitude below 1 reads like rate 1.
  const Case cases[] = {
      {3.0, 1, 16, 2, 0, 0.5},  {4.0, 2, 0, -1, 0, 0.0}, {10.0, 2, 31, -1, 0, 0.0}, {-2.5, 1, 8, 2, 0, 0.25},
      {2.5, 1, 8, 2, 0, 0.25},  {1.0, 0, 0, -1, 0, 0.0}, {0.0, 0, 0, -1, 0, 0.0},   {nan, 0, 0, -1, 0, 0.0},
      {0.5, 0, 0, -1, 0, 0.0},  {1.5, 0, 16, 1, 0, 0.5},
  };
  for (const Case& c : cases) {
    calls.clear();
    const ss::SincPair got = s.read(80.0, c.rate);
    // A rate that falls on a factor, or beyond the last one, must cost one read, not a second read
    // with weight 0.
    ASSERT_EQ(calls.size(), c.second_level < 0 ? 1u : 2u) << c.rate;
    EXPECT_EQ(read_level_of(calls[0]), c.first_level) << c.rate;
    EXPECT_EQ(calls[0].m, c.first_m) << c.rate;
    const double factors[] = {1.0, 2.0, 4.0};
    EXPECT_EQ(read_position(calls[0]), 80.0 / factors[c.first_level]) << c.rate;
    if (c.second_level < 0) {
      EXPECT_EQ(got[0], calls[0].tap31) << c.rate;
      EXPECT_EQ(s.choose(c.rate).weight, 0.0);
      continue;
    }
    EXPECT_EQ(read_level_of(calls[1]), c.second_level) << c.rate;
    EXPECT_EQ(calls[1].m, c.second_m) << c.rate;
    EXPECT_EQ(s.choose(c.rate).weight, c.weight) << c.rate;
    // The finer level is read first and gets 1 - weight. At rate 3.0 that is 2020 * 0.5 + 1040 *
    // 0.5 = 1530.
    const float expected = static_cast<float>(static_cast<double>(calls[1].tap31) * c.weight +
                                              static_cast<double>(calls[0].tap31) * (1.0 - c.weight));
    EXPECT_EQ(got[0], expected) << c.rate;
  }
  // Level rate 2.0 is the last ratio table at its full fraction.
  calls.clear();
  // Rate 10 on factor 4 would be 2.5, but the level rate stops at 2.0, which is table 31 with
  // fraction 1.
  s.read(80.0, 10.0);
  EXPECT_EQ(calls[0].ratio_fraction, 1.0);
  // Rate 1 reads the first bandwidth row.
  calls.clear();
  s.read(80.0, 1.0);
  EXPECT_EQ(calls[0].ratio_fraction, 0.0);
}

TEST(PreparedSample, EdgeModesMapPositions) {
  struct Case {
    SampleEdge edge;
    double position, read_at;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Periodic takes the position modulo 100, so 250.5 reads 50.5. Clamp limits finite positions to
  // 0..99, but positive infinity goes to 0 like NaN, not to the last frame.
  const Case cases[] = {
      {SampleEdge::Periodic, -0.25, 99.75}, {SampleEdge::Periodic, 100.0, 0.0},
      {SampleEdge::Periodic, 250.5, 50.5},  {SampleEdge::Periodic, std::nan(""), 0.0},
      {SampleEdge::Clamp, -7.0, 0.0},       {SampleEdge::Clamp, 1000.0, 99.0},
      {SampleEdge::Clamp, std::nan(""), 0.0}, {SampleEdge::Clamp, inf, 0.0},
      {SampleEdge::Clamp, 42.5, 42.5},
  };
  for (const Case& c : cases) {
    const PreparedSample s = one_level(100, c.edge);
    calls.clear();
    s.read(c.position, 1.0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(read_position(calls[0]), c.read_at) << c.position;
  }
}

TEST(PreparedSample, ClampRepeatsEndFramesPeriodicWraps) {
  // The window handed to the kernel near the end: tap 32 is the frame after
  // floor(q), which clamp repeats and periodic wraps.
  struct Capture {
    // Tap i holds frame floor(q) - 31 + i. The result carries tap 32 in its first slot and tap 0
    // in its second, so one read shows both ends of the window.
    static ss::SincPair read1(const ss::SincKernelRow&, const float* a, const float*) { return {a[32], a[0]}; }
  };
  const ss::SincReader reader{&table, Capture::read1, record_n<4>, record_n<8>, nullptr};
  for (const SampleEdge edge : {SampleEdge::Clamp, SampleEdge::Periodic}) {
    auto asset = std::make_shared<SampleAsset>();
    asset->left = ramp(100, 0);
    asset->right = ramp(100, 0);
    const PreparedSample s = *PreparedSample::create(asset, {}, edge, reader);
    const ss::SincPair end = s.read(99.0, 1.0);
    const ss::SincPair start = s.read(0.0, 1.0);
    if (edge == SampleEdge::Clamp) {
      EXPECT_EQ(end[0], 99.0f);
      EXPECT_EQ(start[1], 0.0f);
    } else {
      // Position 99 asks for frame 100, which wraps to 0.
      EXPECT_EQ(end[0], 0.0f);
      EXPECT_EQ(start[1], 69.0f);  // frame −31 wraps to 69
    }
  }
}

TEST(PreparedSample, BatchedReadsEqualSingleReads) {
  const ss::SincReader reader = ss::make_sinc_reader();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  // The range runs 600 frames past both ends, so many windows need edge handling in either mode.
  std::uniform_real_distribution<double> pos(-600.0, 1600.0);
  std::uniform_real_distribution<double> rate(-12.0, 12.0);
  auto noise = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = sample(rng);
    return v;
  };
  for (const SampleEdge edge : {SampleEdge::Clamp, SampleEdge::Periodic}) {
    auto asset = std::make_shared<SampleAsset>();
    asset->left = noise(1000);
    asset->right = noise(1000);
    std::vector<SampleLevel> levels;
    levels.push_back({noise(500), noise(500), 2.0});
    // Factor 3 is not a power of two, and the second channel may be longer than the first.
    levels.push_back({noise(333), noise(340), 3.0});
    levels.push_back({noise(125), noise(125), 8.0});
    const PreparedSample s = *PreparedSample::create(asset, std::move(levels), edge, reader);
    for (int round = 0; round < 200; ++round) {
      std::array<double, 8> p, r;
      for (int i = 0; i < 8; ++i) {
        p[i] = pos(rng);
        r[i] = rate(rng);
      }
      // Some rounds read without any crossfade, some with extreme values.
      if (round % 5 == 0) r = {1.0, 0.5, 2.0, 3.0, 8.0, 20.0, 0.0, -1.0};
      if (round % 7 == 0) {
        p[1] = std::nan("");
        r[2] = std::numeric_limits<double>::infinity();
        p[3] = 1e300;
        r[4] = -1e300;
        p[5] = -1e300;
      }
      const std::array<ss::SincPair, 8> eight = s.read8(p, r);
      const std::array<ss::SincPair, 4> four = s.read4({p[0], p[1], p[2], p[3]}, {r[0], r[1], r[2], r[3]});
      for (int i = 0; i < 8; ++i) {
        const ss::SincPair one = s.read(p[i], r[i]);
        // Comparing bits is stricter than comparing floats: it tells -0 from 0 and allows no
        // last-digit rounding difference between the batched and single paths.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(eight[i][0]), std::bit_cast<std::uint32_t>(one[0]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(eight[i][1]), std::bit_cast<std::uint32_t>(one[1]));
        EXPECT_TRUE(std::isfinite(one[0]) && std::isfinite(one[1]));
        if (i < 4) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(four[i][0]), std::bit_cast<std::uint32_t>(one[0]));
          EXPECT_EQ(std::bit_cast<std::uint32_t>(four[i][1]), std::bit_cast<std::uint32_t>(one[1]));
        }
      }
    }
    // Started after creation, so only the three reads below are counted. Their inputs mix blended,
    // single, NaN and huge lanes.
    test_support::AllocationCounter counter;
    std::array<double, 8> p{1.5, 3.5, -2.0, 999.0, 40.0, 1e300, std::nan(""), 7.0};
    std::array<double, 8> r{3.0, 1.0, 2.5, 7.0, 0.0, 1.0, 1e300, std::nan("")};
    float sink = 0.0f;
    sink += s.read(p[0], r[0])[0];
    sink += s.read8(p, r)[3][1];
    sink += s.read4({p[0], p[1], p[2], p[3]}, {r[0], r[1], r[2], r[3]})[2][0];
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
  }
}

TEST(PreparedSample, ConstructorRefusesBrokenLevels) {
  // Builds a new asset on each call, so clearing one channel below cannot affect another case.
  auto good = [] {
    auto asset = std::make_shared<SampleAsset>();
    asset->left = ramp(10, 0);
    asset->right = ramp(10, 0);
    return asset;
  };
  EXPECT_EQ(PreparedSample::create(nullptr, {}, SampleEdge::Clamp, recording).error(),
            PreparedSampleError::MissingAsset);
  EXPECT_EQ(PreparedSample::create(good(), {}, SampleEdge::Clamp, ss::SincReader{}).error(),
            PreparedSampleError::MissingReader);
  auto empty = std::make_shared<SampleAsset>();
  EXPECT_EQ(PreparedSample::create(empty, {}, SampleEdge::Clamp, recording).error(), PreparedSampleError::EmptyLevel);
  auto mono = good();
  mono->right.clear();
  EXPECT_EQ(PreparedSample::create(mono, {}, SampleEdge::Clamp, recording).error(),
            PreparedSampleError::ShortSecondChannel);
  struct Case {
    std::vector<SampleLevel> levels;
    PreparedSampleError error;
  };
  std::vector<Case> cases;
  cases.push_back({{{{}, {}, 2.0}}, PreparedSampleError::EmptyLevel});
  cases.push_back({{{ramp(5, 1), ramp(4, 1), 2.0}}, PreparedSampleError::ShortSecondChannel});
  // Level 0 has factor 1, so the first added level must be above 1, and each later one above its
  // predecessor. NaN fails too, since it compares greater than nothing.
  cases.push_back({{{ramp(5, 1), ramp(5, 1), 1.0}}, PreparedSampleError::FactorsNotRising});
  cases.push_back({{{ramp(5, 1), ramp(5, 1), 2.0}, {ramp(3, 2), ramp(3, 2), 2.0}}, PreparedSampleError::FactorsNotRising});
  cases.push_back({{{ramp(5, 1), ramp(5, 1), std::nan("")}}, PreparedSampleError::FactorsNotRising});
  for (Case& c : cases) {
    const auto got = PreparedSample::create(good(), std::move(c.levels), SampleEdge::Clamp, recording);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_FALSE(display_text(got.error()).empty());
  }
  // The counterpart to the refusals: a second channel longer than the first is accepted, and so is
  // a factor of 1.5.
  EXPECT_TRUE(PreparedSample::create(good(), {{ramp(5, 1), ramp(6, 1), 1.5}}, SampleEdge::Clamp, recording));
}

TEST(PreparedSample, LevelBeyondTheListEnds) {
  // The sample has no added levels, so index 0 is the only valid one and 1 is the first that must
  // abort.
  const PreparedSample s = one_level(10, SampleEdge::Clamp);
  EXPECT_DEATH(s.read_level(1, 0.0, 1.0), "index out of bounds");
}

TEST(PreparedSample, EdgeSerialisesAsItsName) {
  for (const auto& [edge, text] : {std::pair{SampleEdge::Clamp, "\"clamp\""},
                                   std::pair{SampleEdge::Periodic, "\"periodic\""}}) {
    std::string out;
    json::Writer writer(out, json::Style::Compact);
    // An empty result means the write succeeded. The expected text includes the JSON quotes.
    EXPECT_FALSE(serialize(edge, writer).has_value());
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace synth::sample
