/*
 * Checks how grains are windowed, moved and summed into stereo frames. Small factories build
 * repeatable noise, a window and a hand-filled voice; render_frame then changes the voice in place
 * and keeps the live and finished counts up to date. Window ids come from a cache sized by a
 * storage layout, and the batched test renders with the same cache that issued its ids. Where a
 * frame is compared with directly computed sums, those sums are taken first, because rendering
 * moves the grains on.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "synth/sample/grain.hpp"
#include "synth_test/sinc_reader.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth::sample {
namespace {

namespace ss = dsp::sample_sinc;

using synth_test::sinc_reader;

// The fixed seed gives the same noise for the same length on every call. Left and right take turns
// drawing from one generator, so the channels differ and a swap would show.
PreparedSample grain_noise_sample(std::size_t frames) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  auto asset = std::make_shared<SampleAsset>();
  for (std::size_t i = 0; i < frames; ++i) {
    asset->left.push_back(d(rng));
    asset->right.push_back(d(rng));
  }
  std::vector<SampleLevel> levels;
  // This level holds constants instead of a filtered copy of the noise. Its length goes with the
  // factor 2.0: 400 base frames give 200 here.
  levels.push_back({std::vector<float>(frames / 2, 0.25f), std::vector<float>(frames / 2, -0.25f), 2.0});
  return *PreparedSample::create(asset, std::move(levels), SampleEdge::Clamp, sinc_reader());
}

// Width and peak are stored both as double and as float, and both forms must come from the same
// arguments so that they describe one window.
GrainWindow window(std::uint64_t length, GrainWindowShape shape, double width = 0.5, double peak = 0.5) {
  GrainWindow w;
  w.length = length;
  w.width = width;
  w.peak = peak;
  w.width32 = static_cast<float>(width);
  w.peak32 = static_cast<float>(peak);
  // The height of the bell exp(-x² / (2 width²)) at x = 1. Width 0.5 gives exp(-2), about 0.135.
  w.gaussian_edge = std::exp(-0.5 / (width * width));
  w.shape = shape;
  return w;
}

// The voice starts at age 3, past the zero that the window shapes have at age 0, so its first
// frame already sounds if the window is long enough. Left and right gains differ, which makes
// exchanged channels visible.
GrainVoice grain_at(double position, double rate, const GrainWindow& w) {
  GrainVoice g;
  g.boundary = GrainBoundary::Clamp;
  g.start = 0.0;
  g.span = 999.0;
  g.position = position;
  g.rate = rate;
  g.window = w;
  g.gain = 0.8;
  g.left = 0.7;
  g.right = 0.6;
  g.alive = true;
  g.age = 3;
  return g;
}

TEST(GrainStorage, LayoutSizes) {
  struct Case {
    std::uint64_t grains, slots, entries, mask;
  };
  // In the rows with slots, entries are 158 per slot and mask + 1 is 128 per slot: 8 slots give
  // 1264 and 1024. One and three grains are valid requests that get no slots, unlike 0 and 65
  // below, which are refused.
  for (const Case c : {Case{8, 8, 1264, 1023}, Case{3, 0, 0, 0}, Case{1, 0, 0, 0}, Case{4, 4, 632, 511},
                       Case{64, 64, 10112, 8191}}) {
    const auto layout = GrainStorageLayout::for_grains(c.grains);
    ASSERT_TRUE(layout) << c.grains;
    EXPECT_EQ(layout->descriptor_slots, c.slots) << c.grains;
    EXPECT_EQ(layout->value_entries, c.entries) << c.grains;
    EXPECT_EQ(layout->mask, c.mask) << c.grains;
  }
  EXPECT_FALSE(GrainStorageLayout::for_grains(0));
  EXPECT_FALSE(GrainStorageLayout::for_grains(65));
}

TEST(GrainWindowShapes, ValuesAtKnownAges) {
  // Five frames have ages 0 to 4, so age 2 is the exact middle, where Hann reaches 1.
  EXPECT_EQ(window(5, GrainWindowShape::Hann).value(2), 1.0);
  // Ages run from 0 to 8, and 2 / 8 = 0.25 is the requested peak.
  EXPECT_EQ(window(9, GrainWindowShape::Triangle, 0.5, 0.25).value(2), 1.0);
  for (const auto shape : {GrainWindowShape::Hann, GrainWindowShape::Triangle, GrainWindowShape::Gaussian,
                           GrainWindowShape::Tukey}) {
    // Both end ages are exactly zero, and an age far beyond the length also gives zero instead of
    // reading on.
    const GrainWindow w = window(50, shape);
    EXPECT_EQ(w.value(0), 0.0);
    EXPECT_EQ(w.value(49), 0.0);
    EXPECT_EQ(w.value(1000), 0.0);
  }
  const GrainWindow gauss = window(100, GrainWindowShape::Gaussian, 0.3);
  EXPECT_GE(gauss.value(1), 0.0);
  EXPECT_LT(gauss.value(1), 0.01);
  EXPECT_GE(gauss.value(98), 0.0);
  EXPECT_LT(gauss.value(98), 0.01);
  // Tukey 0.05: 1 but for the first and last 2.5 % of the grain.
  const GrainWindow tukey = window(201, GrainWindowShape::Tukey, 0.05);
  // The last age is 200, so each taper covers 0.025 × 200 = 5 ages. Ages 5 and 195 are where taper
  // and plateau meet, and they are left out of the checks because rounding may decide them.
  for (std::uint64_t a = 1; a <= 4; ++a) EXPECT_LT(tukey.value(a), 1.0) << a;
  for (std::uint64_t a = 6; a <= 194; ++a) ASSERT_EQ(tukey.value(a), 1.0) << a;
  for (std::uint64_t a = 196; a <= 199; ++a) EXPECT_LT(tukey.value(a), 1.0) << a;
  // Tukey of width 1 is Hann.
  const GrainWindow hann = window(64, GrainWindowShape::Hann), wide = window(64, GrainWindowShape::Tukey, 1.0);
  for (std::uint64_t a = 0; a < 64; ++a) EXPECT_NEAR(hann.value(a), wide.value(a), 1e-12) << a;
}

TEST(GrainWindowCache, IdsAreSharedPerWindowAndNeverForTriangles) {
  GrainWindowCache cache = GrainWindowCache::create(*GrainStorageLayout::for_grains(8), std::nullopt);
  const GrainWindow hann = window(100, GrainWindowShape::Hann);
  // The same window, length and interval must give the same nonzero id. Zero is kept to mean that
  // a window has no id.
  const GrainWindowHandle a = cache.acquire(hann, 100, 10.0);
  const GrainWindowHandle b = cache.acquire(hann, 100, 10.0);
  EXPECT_NE(a.window_id, 0u);
  EXPECT_EQ(a.window_id, b.window_id);
  EXPECT_FALSE(a.tabled);
  // The window is unchanged here; the different length argument alone is enough for another id.
  EXPECT_NE(cache.acquire(hann, 101, 10.0).window_id, a.window_id);
  EXPECT_EQ(cache.acquire(window(100, GrainWindowShape::Triangle), 100, 10.0).window_id, 0u);
  // masked lookup: (mask + 1) >= slots × interval.
  EXPECT_TRUE(cache.acquire(hann, 100, 128.0).masked_lookup);
  // Eight slots give mask + 1 = 1024. An interval of 128 needs exactly 8 × 128 = 1024 and still
  // fits, while 128.5 needs 1028.
  EXPECT_FALSE(cache.acquire(hann, 100, 128.5).masked_lookup);
  // The last id is handed out once; afterwards new windows go uncached.
  cache.set_next_id(4294967295u);
  // Lengths 300 and 400 are new to this cache, so each asks for a fresh id. After the largest
  // 32-bit value the counter rests at 0, so no id is ever issued twice.
  EXPECT_EQ(cache.acquire(window(300, GrainWindowShape::Hann), 300, 1.0).window_id, 4294967295u);
  EXPECT_EQ(cache.next_id(), 0u);
  EXPECT_EQ(cache.acquire(window(400, GrainWindowShape::Hann), 400, 1.0).window_id, 0u);
  // Below four grains there are no slots at all.
  GrainWindowCache small = GrainWindowCache::create(*GrainStorageLayout::for_grains(3), std::nullopt);
  EXPECT_EQ(small.acquire(hann, 100, 1.0).window_id, 0u);
  // A birth bound table claims its own window.
  GrainWindowCache tabled =
      GrainWindowCache::create(*GrainStorageLayout::for_grains(8), BirthBoundTable::create(hann));
  const GrainWindowHandle t = tabled.acquire(hann, 100, 1.0);
  EXPECT_TRUE(t.tabled);
  // A tabled window needs no id, because its values come from the table.
  EXPECT_EQ(t.window_id, 0u);
  EXPECT_EQ(tabled.table()->values[50], hann.value(50));
}

TEST(GrainWindowCache, CopyFromTwinAndMismatch) {
  GrainWindowCache a = GrainWindowCache::create(*GrainStorageLayout::for_grains(8), std::nullopt);
  GrainWindowCache b = GrainWindowCache::create(*GrainStorageLayout::for_grains(8), std::nullopt);
  a.acquire(window(100, GrainWindowShape::Hann), 100, 1.0);
  b.copy_from(a);
  EXPECT_EQ(b.next_id(), a.next_id());
  EXPECT_EQ(b.descriptors()[0].id, a.descriptors()[0].id);
  GrainWindowCache c = GrainWindowCache::create(*GrainStorageLayout::for_grains(16), std::nullopt);
  // Sixteen grains give a larger layout than eight, and copying between unequal layouts must end
  // the process. The death test runs the copy in a child process.
  EXPECT_DEATH(c.copy_from(a), "length mismatch");
}

// Renders a single voice with a fresh count and cache per call, so only the voice carries state
// from one call to the next. The caller sees its new position and phase through the reference.
SincPair one_frame(const PreparedSample& s, GrainVoice& g) {
  GrainCounters counters{1, 0};
  GrainWindowCache cache = GrainWindowCache::create(*GrainStorageLayout::for_grains(1), std::nullopt);
  return grain_voices::render_frame(s, std::span<GrainVoice>(&g, 1), 1, 1.0, counters, cache);
}

TEST(GrainVoices, BoundariesMovePositions) {
  const PreparedSample s = grain_noise_sample(400);
  GrainVoice wrap = grain_at(109.5, 1.0, window(1000, GrainWindowShape::Hann));
  wrap.boundary = GrainBoundary::Wrap;
  wrap.start = 100.0;
  wrap.span = 10.0;
  one_frame(s, wrap);
  // 109.5 + 1 = 110.5 lies past the end at 100 + 10 = 110, so the position comes back by one span
  // to 100.5.
  EXPECT_EQ(wrap.position, 100.5);
  GrainVoice reflect = grain_at(108.5, 1.0, window(1000, GrainWindowShape::Hann));
  reflect.boundary = GrainBoundary::Reflect;
  reflect.start = 100.0;
  reflect.span = 9.0;
  reflect.period = 18.0;
  reflect.reflect_phase = 8.5;
  one_frame(s, reflect);
  // The phase runs on to 9.5, past the span of 9, and is folded back as 18 - 9.5 = 8.5. The
  // position therefore stays at 108.5 although the phase has moved, and the period must be twice
  // the span.
  EXPECT_EQ(reflect.reflect_phase, 9.5);
  EXPECT_EQ(reflect.position, 108.5);
  GrainVoice reverse = grain_at(100.0, -1.0, window(1000, GrainWindowShape::Hann));
  reverse.start = 100.0;
  reverse.span = 109.0;
  // A backward step from 100 would give 99, so the clamp holds the grain at its start on every
  // frame.
  for (int i = 0; i < 5; ++i) one_frame(s, reverse);
  EXPECT_EQ(reverse.position, 100.0);
}

// Ages 0 and 1 are the first and last of this window and both are zero, so the whole grain is
// silent. It must still count as finished exactly once, which is why the counters live across both
// frames.
TEST(GrainVoices, LengthTwoGrainIsSilentAndDiesAfterTwoFrames) {
  const PreparedSample s = grain_noise_sample(400);
  GrainVoice g = grain_at(50.0, 1.0, window(2, GrainWindowShape::Hann));
  g.age = 0;
  GrainCounters counters{1, 0};
  GrainWindowCache cache = GrainWindowCache::create(*GrainStorageLayout::for_grains(1), std::nullopt);
  for (int frame = 0; frame < 2; ++frame) {
    const SincPair out = grain_voices::render_frame(s, std::span<GrainVoice>(&g, 1), 1, 1.0, counters, cache);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
  }
  EXPECT_FALSE(g.alive);
  EXPECT_EQ(counters.live, 0u);
  EXPECT_EQ(counters.finished, 1u);
  GrainCounters none{};
  EXPECT_EQ(grain_voices::render_frame(s, {}, 0, 1.0, none, cache), (SincPair{0.0f, 0.0f}));
}

// The frame's sums from single reads and direct window values, grain by grain.
SincPair reference(const PreparedSample& s, std::vector<GrainVoice> grains, double ratio) {
  // Sums are kept in double, in grain order, and narrowed to float once at the end. The bitwise
  // comparison depends on this order of operations. The grains are passed by value, so the
  // caller's voices are not advanced.
  double l = 0.0, r = 0.0;
  for (const GrainVoice& g : grains) {
    if (!g.alive) continue;
    const SincPair x = s.read(g.position, g.rate * ratio);
    const double gain = g.window.value(g.age) * g.gain;
    l += static_cast<double>(x[0]) * gain * g.left;
    r += static_cast<double>(x[1]) * gain * g.right;
  }
  return {static_cast<float>(l), static_cast<float>(r)};
}

TEST(GrainVoices, BatchedFramesEqualSingleReads) {
  const PreparedSample s = grain_noise_sample(4000);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> pos(0.0, 3900.0), rate(-3.5, 3.5);
  const GrainWindow shared = window(400, GrainWindowShape::Gaussian, 0.3, 0.4);
  for (const std::size_t count : {std::size_t{8}, std::size_t{13}, std::size_t{16}}) {
    // Takes the values -1, 2 and 5: no dead grain, then one dead grain at either index. The live
    // count below must be one lower in the latter cases.
    for (int dead = -1; dead < 8; dead += 3) {
      std::vector<GrainVoice> grains;
      for (std::size_t i = 0; i < count; ++i) {
        // Every third grain has a Hann window of its own length, while the others share one
        // Gaussian, so shared and separate ids occur in the same frame.
        grains.push_back(grain_at(pos(rng), rate(rng), i % 3 == 0 ? window(300 + i, GrainWindowShape::Hann) : shared));
      }
      if (dead >= 0) grains[static_cast<std::size_t>(dead)].alive = false;
      GrainCounters counters{count - (dead >= 0 ? 1 : 0), 0};
      GrainWindowCache cache = GrainWindowCache::create(*GrainStorageLayout::for_grains(16), std::nullopt);
      for (GrainVoice& g : grains) {
        const GrainWindowHandle h = cache.acquire(g.window, g.window.length, 5.0);
        g.window_id = h.window_id;
        g.masked_lookup = h.masked_lookup;
      }
      for (int frame = 0; frame < 6; ++frame) {
        // Must come before render_frame, which moves positions and ages on to the next frame.
        const SincPair want = reference(s, grains, 1.25);
        const SincPair got = grain_voices::render_frame(s, grains, count, 1.25, counters, cache);
        // Comparing bits is stricter than comparing floats: it also tells 0.0 from -0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), std::bit_cast<std::uint32_t>(want[0])) << count << dead;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[1]), std::bit_cast<std::uint32_t>(want[1])) << count << dead;
      }
    }
  }
}

TEST(GrainVoices, TabledFormReadsTheTableAndNeedsOne) {
  const PreparedSample s = grain_noise_sample(400);
  const GrainWindow w = window(64, GrainWindowShape::Hann);
  GrainWindowCache with = GrainWindowCache::create(*GrainStorageLayout::for_grains(4), BirthBoundTable::create(w));
  GrainVoice g = grain_at(100.0, 1.0, w);
  g.tabled = with.acquire(w, 64, 1.0).tabled;
  ASSERT_TRUE(g.tabled);
  // The expected value uses the direct window formula, so equality shows that the table holds the
  // same values. It is taken while the voice is still at age 3.
  const SincPair want = reference(s, {g}, 1.0);
  GrainCounters counters{1, 0};
  EXPECT_EQ(grain_voices::render_frame_tabled(s, std::span<GrainVoice>(&g, 1), 1, 1.0, counters, with), want);
  GrainWindowCache without = GrainWindowCache::create(*GrainStorageLayout::for_grains(4), std::nullopt);
  EXPECT_DEATH(grain_voices::render_frame_tabled(s, std::span<GrainVoice>(&g, 1), 1, 1.0, counters, without),
               "birth bound table");
}

TEST(GrainVoices, FramesAllocateNothingAndStayFinite) {
  const PreparedSample s = grain_noise_sample(1000);
  std::vector<GrainVoice> grains;
  const double wild[] = {1e300, -1e300, std::nan(""), INFINITY, -INFINITY, 0.0, 2.0, -0.5};
  // The offset of 3 pairs each extreme position with a different extreme rate: grain 0 starts at
  // 1e300 with an infinite rate, grain 5 at 0 with rate 1e300. Sixteen grains go through the eight
  // pairs twice.
  for (int i = 0; i < 16; ++i) grains.push_back(grain_at(wild[i % 8], wild[(i + 3) % 8], window(50, GrainWindowShape::Tukey)));
  GrainCounters counters{16, 0};
  GrainWindowCache cache = GrainWindowCache::create(*GrainStorageLayout::for_grains(16), std::nullopt);
  // Starts counting only after the voices and cache exist, so their own allocations stay out of
  // the total.
  test_support::AllocationCounter counter;
  // Ages 3 to 49 last 47 frames, so 60 frames cover the end of every grain and some frames with
  // none alive.
  for (int frame = 0; frame < 60; ++frame) {
    const SincPair out = grain_voices::render_frame(s, grains, grains.size(), 1.0, counters, cache);
    ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << frame;
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counters.live, 0u);
  EXPECT_EQ(counters.finished, 16u);
}

}  // namespace
}  // namespace synth::sample
