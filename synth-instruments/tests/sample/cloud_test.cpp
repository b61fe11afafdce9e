/*
 * Tests a granular player that launches short windowed grains from a prepared sample and mixes the
 * live ones a frame at a time. A typical test builds a cloud over fixed noise, calls render once
 * per output sample with settings, a rate, a gate and a trigger, and then inspects the returned
 * frame, the grain slots and the counters. A launch attempt takes seven random draws, so births
 * can be recomputed with a local copy of the generator. Other tests compare two clouds bit for
 * bit, feed in hostile values, or expect a mismatched storage or copy to end the process.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "synth/sample/grain/voices/cloud.hpp"
#include "synth/sample/prepared/levels.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/bits.hpp"
#include "synth_test/sinc_reader.hpp"

namespace synth::sample {
namespace {

namespace ss = dsp::sample_sinc;

using synth_test::sinc_reader;

// The generator seed is fixed, so equal arguments always give equal noise. Only the default size
// and rate are cached and shared between tests; other sizes are prepared again on each call.
std::shared_ptr<const PreparedSample> noise_sample(std::size_t frames = 48000, std::uint32_t rate = 48000) {
  static std::shared_ptr<const PreparedSample> cached;
  if (cached && frames == 48000 && rate == 48000) return cached;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  auto asset = std::make_shared<SampleAsset>();
  asset->sample_rate = rate;
  for (std::size_t i = 0; i < frames; ++i) {
    // The two channels take alternate draws, so they differ and a mix-up of left and right would
    // change the output.
    asset->left.push_back(d(rng));
    asset->right.push_back(d(rng));
  }
  auto s = sample_preparation::prepare(asset, SampleEdge::Clamp, sinc_reader())->sample;
  if (frames == 48000 && rate == 48000) cached = s;
  return s;
}

GrainCloud make_cloud(std::uint64_t grains, std::uint32_t salt = 0x1234567u,
                      std::optional<BirthBoundTable> table = std::nullopt,
                      std::shared_ptr<const PreparedSample> sample = noise_sample()) {
  // The same layout goes to both allocate and create, because create ends the process when the
  // storage does not match it. The count must be one that for_grains accepts, since the result is
  // used unchecked.
  const GrainStorageLayout layout = *GrainStorageLayout::for_grains(grains);
  return GrainCloud::create(std::move(sample), 48000.0, layout, salt,
                            GrainCloudStorage::allocate(layout, std::move(table)));
}

// A separate copy of the generator used to predict the cloud's random state. Zero maps to itself,
// so a zero seed would be stuck for good.
std::uint32_t xorshift(std::uint32_t x, int steps) {
  for (int i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  return x;
}

using synth_test::same_bits;

TEST(GrainCloud, SteadyDensityLaunchesOnAFixedGrid) {
  GrainCloud cloud = make_cloud(8);
  const GranularSettings s;  // every spread 0, density 40, 100 ms
  std::vector<int> launches;
  std::uint64_t most = 0;
  // One second at 48 kHz. Density 40 gives an interval of 48000 / 40 = 1200 frames, hence 40
  // launches starting at frame 0.
  for (int n = 0; n < 48000; ++n) {
    const GrainCloudFrame f = cloud.render(s, 1.0, true, false);
    if (f.launched) {
      launches.push_back(n);
      for (const GrainVoice& g : cloud.grains()) {
        // Age 1 picks out the grain launched and rendered in this very call; its length is 100 ms
        // x 48 = 4800 frames.
        if (g.alive && g.age == 1) {
        EXPECT_EQ(g.window.length, 4800u);
      }
      }
    }
    most = std::max(most, f.active);
  }
  ASSERT_EQ(launches.size(), 40u);
  for (std::size_t i = 0; i < launches.size(); ++i) EXPECT_EQ(launches[i], static_cast<int>(1200 * i));
  // A grain lasts 4800 frames and a new one comes every 1200, so at most four overlap and the
  // eight slots never fill.
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(cloud.dropped(), 0u);
  EXPECT_EQ(cloud.launched(), 40u);
}

// Density 7 at 44.1 kHz: the compensated sum keeps every interval at 6300
// samples, where a plain sum would drift to 6301 now and then.
TEST(GrainCloud, CompensatedLaunchSumKeepsTheSpacing) {
  const GrainStorageLayout layout = *GrainStorageLayout::for_grains(2);
  // Two slots are enough: a 100 ms grain lasts 4410 frames here, less than the 6300 between
  // launches.
  GrainCloud cloud = GrainCloud::create(noise_sample(), 44100.0, layout, 1, GrainCloudStorage::allocate(layout, {}));
  GranularSettings s;
  s.density = 7.0f;
  int last = -1;
  int launches = 0;
  for (int n = 0; n < 3 * 44100; ++n) {
    if (!cloud.render(s, 1.0, true, false).launched) continue;
    if (last >= 0) {
      ASSERT_EQ(n - last, 6300);
    }
    last = n;
    ++launches;
  }
  // Three seconds at density 7, with the first launch at frame 0 and the last at 20 x 6300 =
  // 126000.
  EXPECT_EQ(launches, 21);
}

TEST(GrainCloud, DensityZeroLaunchesOnlyOnTriggerEdges) {
  GrainCloud cloud = make_cloud(8);
  GranularSettings s;
  s.density = 0.0f;
  int launches = 0;
  for (int n = 0; n < 20000; ++n) {
    // The first trigger stays high for 100 frames and must launch once, on its rising edge; the
    // second lasts a single frame. The gate is up from frame 0 and must not launch anything by
    // itself at density 0.
    const bool trigger = (n >= 5000 && n < 5100) || (n >= 9000 && n < 9001);
    const GrainCloudFrame f = cloud.render(s, 1.0, true, trigger);
    if (f.launched) {
      ++launches;
      EXPECT_TRUE(n == 5000 || n == 9000) << n;
    }
  }
  EXPECT_EQ(launches, 2);
}

// With every slot busy a launch only counts the drop, yet the random state
// still moves by its seven draws.
TEST(GrainCloud, FullStorageDropsButStillDraws) {
  GrainCloud cloud = make_cloud(1);
  GranularSettings s;
  s.density = 0.0f;
  // 2000 ms is 96000 frames, so the first grain keeps the only slot busy for the whole test.
  s.duration = 2000.0f;
  EXPECT_TRUE(cloud.render(s, 1.0, false, true).launched);
  const std::uint32_t before = cloud.random_state();
  // The salt starts the sequence and the launch has used its seven draws.
  EXPECT_EQ(before, xorshift(0x1234567u, 7));
  // The trigger must be low for a frame, or the next call would not see a new edge.
  cloud.render(s, 1.0, false, false);
  const GrainCloudFrame f = cloud.render(s, 1.0, false, true);
  EXPECT_FALSE(f.launched);
  EXPECT_EQ(f.active, 1u);
  EXPECT_EQ(cloud.dropped(), 1u);
  EXPECT_EQ(cloud.launched(), 1u);
  // A dropped launch draws as much as a successful one, so later grains do not depend on whether a
  // slot happened to be free.
  EXPECT_EQ(cloud.random_state(), xorshift(before, 7));
  // spawn_grain reports the full storage itself.
  const GrainSpawn spawn = cloud.spawn_grain(s.sanitized());
  EXPECT_TRUE(spawn.full);
  // The interval draw is not applied when the storage is full; the factor stays at a neutral 1.
  EXPECT_EQ(spawn.interval_factor, 1.0);
  EXPECT_EQ(cloud.dropped(), 2u);
}

TEST(GrainCloud, SeedRule) {
  struct Case {
    std::uint32_t salt, seed, state;
  };
  // The state is salt xor seed, with 0 replaced by 1: 77 with 77 cancels to 0 and gives 1, while
  // 0xF0F0 with 0x0F0F gives 0xFFFF.
  const Case cases[] = {{0, 0, 1}, {77, 77, 1}, {77, 0, 77}, {0, 5, 5}, {0xF0F0u, 0x0F0Fu, 0xFFFFu}};
  for (const Case& c : cases) {
    GrainCloud cloud = make_cloud(4, c.salt);
    GranularSettings s;
    s.seed = c.seed;
    s.density = 0.0f;
    cloud.render(s, 1.0, false, false);
    EXPECT_EQ(cloud.random_state(), c.state) << c.salt << " " << c.seed;
    // A reset seeds again by the same rule.
    cloud.render(s, 1.0, false, true);
    // The triggered launch has moved the state on, so the reset that follows has something to
    // undo.
    EXPECT_NE(cloud.random_state(), c.state);
    cloud.reset();
    EXPECT_EQ(cloud.random_state(), c.state);
  }
  // Before the first render no settings have been seen, so the salt alone decides, under the same
  // rule for zero.
  EXPECT_EQ(make_cloud(4, 0).random_state(), 1u);
  EXPECT_EQ(make_cloud(4, 9).random_state(), 9u);
}

// Every random field of a birth, from the seven draws in their order.
TEST(GrainCloud, SpawnDrawsEachSpreadInOrder) {
  GrainCloud cloud = make_cloud(4, 0xBEEFu);
  GranularSettings s;
  s.region_start = 0.25f;
  s.region_end = 0.75f;  // 12000..36000, w 23999
  s.density = 10.0f;
  s.interval_spread = 1.0f;
  s.duration = 50.0f;
  s.duration_spread = 0.5f;
  s.position_spread = 0.4f;
  s.pitch_spread = 1200.0f;
  s.reverse_probability = 0.5f;
  s.pan = 0.25f;
  s.pan_spread = 0.5f;
  s.gain_spread = 12.0f;
  std::uint32_t state = 0xBEEFu;
  // Neither gate nor trigger is set, so this launches nothing and leaves the random state at the
  // salt.
  cloud.render(s, 1.0, false, false);  // the scan position is now 0.5
  for (int birth = 0; birth < 3; ++birth) {
    std::uint32_t d[7];
    // The draws are used in the order interval, duration, position, pitch, direction, pan, gain.
    // Changing that order in the cloud would change every seeded result.
    for (std::uint32_t& x : d) x = state = xorshift(state, 1);
    // u maps a draw to 0 up to just under 1, and b maps it to -1 up to just under 1.
    auto u = [](std::uint32_t x) { return static_cast<double>(x) / 4294967296.0; };
    auto b = [&](std::uint32_t x) { return 2.0 * u(x) - 1.0; };
    const GrainSpawn spawn = cloud.spawn_grain(s.sanitized());
    ASSERT_FALSE(spawn.full);
    // The factor 0.75 keeps the interval between 0.25 and 1.75 times its base even at full spread,
    // so it can never reach zero.
    EXPECT_EQ(spawn.interval_factor, b(d[0]) * 0.75 + 1.0);
    const GrainVoice& g = cloud.grains()[static_cast<std::size_t>(birth)];
    ASSERT_TRUE(g.alive);
    // Half spread times 0.75 allows 37.5 percent either way, so 31.25 to 68.75 ms around the base
    // of 50.
    const double duration = (b(d[1]) * 0.5 * 0.75 + 1.0) * 50.0;
    EXPECT_EQ(g.window.length, static_cast<std::uint64_t>(std::ceil(duration * 48.0)));
    // The setting is a float, and 0.4f widened to double is not the double 0.4. The cast keeps the
    // expected value equal to the last bit.
    const double position = std::fmin(std::fmax(b(d[2]) * static_cast<double>(0.4f) + 0.5, 0.0), 1.0);
    // The offset is scaled by 23999, one less than the region's 24000 frames, so position 1.0
    // lands on the last frame, 35999.
    EXPECT_EQ(g.position, 12000.0 + position * 23999.0);
    // 1200 cents are one octave, so the rate lies between 0.5 and 2. Sample and engine both run at
    // 48 kHz, so no further factor applies.
    const double pitch = std::exp2(b(d[3]) * 1200.0 / 1200.0);
    EXPECT_EQ(g.rate, u(d[4]) < 0.5 ? -pitch : pitch);
    const double pan = b(d[5]) * 0.5 + 0.25;
    // The squares of left and right add up to 2 for every pan, which keeps the total power
    // constant.
    EXPECT_EQ(g.left, std::sqrt(1.0 - pan));
    EXPECT_EQ(g.right, std::sqrt(1.0 + pan));
    EXPECT_EQ(g.gain, std::pow(10.0, 12.0 * b(d[6]) / 20.0));
    EXPECT_EQ(g.start, 12000.0);
    EXPECT_EQ(g.span, 35999.0);  // clamp: the region's last frame
  }
  // The three births have used 21 draws in all, and nothing else has touched the generator.
  EXPECT_EQ(cloud.random_state(), state);
}

TEST(GrainCloud, SanitisingCapsShapeAndBoundary) {
  GranularSettings raw;
  raw.window_shape = static_cast<GrainWindowShape>(7);
  raw.boundary = 5;
  raw.density = std::nanf("");
  raw.duration = 1e9f;
  raw.window_width = -std::numeric_limits<float>::infinity();
  raw.pan = -7.0f;
  const GranularSettings s = raw.sanitized();
  // The unknown shape 7 becomes Tukey and boundary 5 is capped at 2. NaN density comes out as 40
  // and infinite width as 0.5, while finite values such as a 1e9 duration go to the nearest limit.
  EXPECT_EQ(s.window_shape, GrainWindowShape::Tukey);
  EXPECT_EQ(s.boundary, 2);
  EXPECT_EQ(s.density, 40.0f);
  EXPECT_EQ(s.duration, 2000.0f);
  EXPECT_EQ(s.window_width, 0.5f);
  EXPECT_EQ(s.pan, -1.0f);

  GrainCloud cloud = make_cloud(4);
  GranularSettings g;
  g.boundary = 5;
  g.window_shape = static_cast<GrainWindowShape>(2);
  // These settings go in raw, so the boundary of 5 can only become Reflect if render cleans them
  // itself.
  cloud.render(g, 1.0, false, true);
  EXPECT_EQ(cloud.grains()[0].boundary, GrainBoundary::Reflect);
  EXPECT_EQ(cloud.grains()[0].window.shape, GrainWindowShape::Gaussian);
  EXPECT_EQ(cloud.grains()[0].span, 47999.0);
  // A reflected read runs to the last frame and back, so its period is twice the span.
  EXPECT_EQ(cloud.grains()[0].period, 2.0 * 47999.0);
}

TEST(GrainCloud, RestartEmptiesTheCloudAndRestartsTheScan) {
  GrainCloud cloud = make_cloud(16);
  GranularSettings s;
  s.density = 200.0f;
  s.scan_rate = 1.0f;
  for (int n = 0; n < 2000; ++n) cloud.render(s, 1.0, true, false);
  const std::uint64_t live = cloud.active();
  ASSERT_GT(live, 2u);
  // The first frame uses the start position and each later one adds 1/48000, so 2000 frames make
  // 1999 steps.
  EXPECT_NEAR(cloud.scan_position(), 0.5 + 1999.0 / 48000.0, 1e-12);
  // A new note: the live grains are cut off and one grain starts at once
  // from the scan position.
  cloud.start_note();
  const GrainCloudFrame f = cloud.render(s, 1.0, true, false);
  EXPECT_TRUE(f.launched);
  // The single active grain is the new one; the earlier ones are counted in cut_off instead.
  EXPECT_EQ(f.active, 1u);
  EXPECT_EQ(cloud.cut_off(), live);
  EXPECT_EQ(f.scan_position, 0.5);
  // Without restart-on-note a start launches but keeps the grains.
  s.restart_on_note = 0;
  for (int n = 0; n < 500; ++n) cloud.render(s, 1.0, true, false);
  const std::uint64_t before = cloud.active();
  // One frame with the gate down is needed before the next frame can be a rising edge.
  cloud.render(s, 1.0, false, false);
  const GrainCloudFrame g = cloud.render(s, 1.0, true, false);  // a gate edge
  EXPECT_TRUE(g.launched);
  EXPECT_GE(g.active, before);
  EXPECT_EQ(cloud.cut_off(), live);
}

TEST(GrainCloud, ScanWrapsAndFreezeHoldsIt) {
  GrainCloud cloud = make_cloud(4);
  GranularSettings s;
  s.density = 0.0f;
  s.scan_rate = -4.0f;
  s.scan_position = 0.25f;
  double last = 0.0;
  for (int n = 0; n < 6000; ++n) last = cloud.render(s, 1.0, false, false).scan_position;
  // The scan has moved back by about 0.49992 from 0.25, below zero, and a single wrap adds 1,
  // giving about 0.75008.
  EXPECT_NEAR(last, 0.25 - 4.0 * 5999.0 / 48000.0 + 1.0, 1e-9);
  s.freeze = 1;
  for (int n = 0; n < 100; ++n) EXPECT_EQ(cloud.render(s, 1.0, false, false).scan_position, last);
  s.scan_position = 0.9f;  // a frozen scan ignores the base position too
  EXPECT_EQ(cloud.render(s, 1.0, false, false).scan_position, last);
  // A fresh cloud takes its first position even when frozen.
  GrainCloud fresh = make_cloud(4);
  EXPECT_EQ(fresh.render(s, 1.0, false, false).scan_position, static_cast<double>(0.9f));
}

// The table path gives the same frames as computing every window value.
TEST(GrainCloud, BirthBoundTableChangesNoBits) {
  GranularSettings s;
  s.density = 300.0f;
  s.window_shape = GrainWindowShape::Gaussian;
  s.window_width = 0.3f;
  // This window has to equal the one the settings give each grain, down to the values widened from
  // float, or the table would not apply. 4800 frames are the default 100 ms.
  GrainWindow w;
  w.length = 4800;
  w.width = static_cast<double>(0.3f);
  w.peak = 0.5;
  w.gaussian_edge = std::exp(-0.5 / (w.width * w.width));
  w.width32 = 0.3f;
  w.peak32 = 0.5f;
  w.shape = GrainWindowShape::Gaussian;
  // Density 300 with 100 ms grains keeps about 30 alive, so 64 slots avoid drops in both clouds.
  GrainCloud tabled = make_cloud(64, 3, BirthBoundTable::create(w));
  GrainCloud plain = make_cloud(64, 3);
  bool saw_tabled = false;
  for (int n = 0; n < 6000; ++n) {
    const GrainCloudFrame a = tabled.render(s, 1.3, true, false);
    const GrainCloudFrame b = plain.render(s, 1.3, true, false);
    ASSERT_TRUE(same_bits(a.left, b.left) && same_bits(a.right, b.right)) << n;
    // Without this flag the test could pass with neither cloud ever reading the table.
    saw_tabled = saw_tabled || tabled.grains()[0].tabled;
  }
  EXPECT_TRUE(saw_tabled);
}

TEST(GrainCloud, StepRatioAndEngineRate) {
  const auto sample = noise_sample(1000, 44100);
  const GrainStorageLayout layout = *GrainStorageLayout::for_grains(2);
  const GrainCloud a = GrainCloud::create(sample, 48000.0, layout, 1, GrainCloudStorage::allocate(layout, {}));
  // The sample rate over the engine rate: 44100 / 48000.
  EXPECT_EQ(a.step_ratio(), 0.91875);
  const GrainCloud b =
      GrainCloud::create(sample, std::nan(""), layout, 1, GrainCloudStorage::allocate(layout, {}));
  // A rate that is not a number falls back to 48000, and one that is far too high is capped at
  // 1536000.
  EXPECT_EQ(b.engine_rate(), 48000.0);
  const GrainCloud c = GrainCloud::create(sample, 1e9, layout, 1, GrainCloudStorage::allocate(layout, {}));
  EXPECT_EQ(c.engine_rate(), 1536000.0);
}

// Hostile settings and rates: finite output and grains inside the sample.
TEST(GrainCloud, HostileInputsStayFiniteAndInside) {
  const auto sample = noise_sample(3000);
  GrainCloud cloud = make_cloud(16, 99, std::nullopt, sample);
  std::mt19937_64 rng(11);
  const float fs[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      -1.0f, 0.0f, 0.3f, 0.7f, 1.0f, 1000.0f, 1e30f};
  const double rates[] = {1e300, -1e300, std::nan(""), 0.0, 1.0, -2.0, 1e6, 17.0};
  GranularSettings s;
  for (int round = 0; round < 20000; ++round) {
    // Settings change every 50 frames while the rate, gate and trigger change every frame, so live
    // grains go on under settings they were not born with.
    if (round % 50 == 0) {
      float* fields[] = {&s.region_start, &s.region_end, &s.scan_position, &s.scan_rate, &s.density,
                         &s.interval_spread, &s.duration, &s.duration_spread, &s.position_spread, &s.pitch_spread,
                         &s.reverse_probability, &s.pan, &s.pan_spread, &s.gain_spread, &s.window_width,
                         &s.window_peak};
      for (float* f : fields) *f = fs[rng() % 10];
      // Half the time the density is forced high, and the next line does the same with a short
      // duration, so that grains are born and end often enough for the checks to mean something.
      s.density = rng() % 2 ? 1000.0f : s.density;
      s.duration = rng() % 2 ? 5.0f : s.duration;
      s.window_shape = static_cast<GrainWindowShape>(rng() % 6);
      // The value 3 lies above the highest boundary, 2, so the cap is reached here too.
      s.boundary = static_cast<std::uint8_t>(rng() % 4);
      s.seed = static_cast<std::uint32_t>(rng());
      s.freeze = rng() % 4 == 0;
      s.restart_on_note = rng() % 2;
    }
    const GrainCloudFrame f = cloud.render(s, rates[rng() % 8], rng() % 4 != 0, rng() % 7 == 0);
    ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right)) << round;
    ASSERT_TRUE(f.scan_position >= 0.0 && f.scan_position < 1.0);
    for (const GrainVoice& g : cloud.grains()) {
      if (g.alive) {
        // The read position has to stay inside the 3000 frames, whatever rate and boundary are in
        // use.
        ASSERT_TRUE(g.position >= 0.0 && g.position < 3000.0) << g.position;
      }
    }
  }
  EXPECT_GT(cloud.launched(), 100u);
}

TEST(GrainCloud, TwinCopyContinuesBitIdenticallyWithoutAllocating) {
  GrainCloud live = make_cloud(8, 42);
  GrainCloud twin = make_cloud(8, 42);
  GranularSettings s;
  s.density = 120.0f;
  s.pitch_spread = 300.0f;
  s.position_spread = 0.3f;
  s.interval_spread = 0.5f;
  s.duration_spread = 0.2f;
  s.scan_rate = 0.5f;
  // Counting starts once both clouds exist. It therefore covers rendering, copying, starting a
  // note, spawning and resetting, none of which may allocate.
  test_support::AllocationCounter counter;
  for (int n = 0; n < 3000; ++n) live.render(s, 1.2, n > 10, n % 700 == 0);
  // The twin has never rendered, so all that it needs to continue must come from this copy:
  // grains, random state, launch timing and the remembered gate and trigger.
  twin.copy_from(live);
  for (int n = 0; n < 3000; ++n) {
    const GrainCloudFrame a = live.render(s, 0.8, true, n % 333 == 0);
    const GrainCloudFrame b = twin.render(s, 0.8, true, n % 333 == 0);
    ASSERT_TRUE(same_bits(a.left, b.left) && same_bits(a.right, b.right) && a.active == b.active &&
                a.launched == b.launched)
        << n;
  }
  EXPECT_EQ(live.random_state(), twin.random_state());
  live.start_note();
  live.render(s, 1.0, true, false);
  live.spawn_grain(s.sanitized());
  live.reset();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(live.active(), 0u);
  EXPECT_EQ(live.launched(), 0u);
}

TEST(GrainCloudDeathTest, StorageMustMatchTheLayout) {
  const GrainStorageLayout layout = *GrainStorageLayout::for_grains(8);
  // The block runs in a child process, so the storage is built inside it. Removing one grain
  // leaves 7 slots for a layout of 8.
  EXPECT_DEATH(
      {
        GrainCloudStorage storage = GrainCloudStorage::allocate(layout, std::nullopt);
        storage.grains.pop_back();
        GrainCloud::create(noise_sample(100), 48000.0, layout, 1, std::move(storage));
      },
      "consumed grain storage layout");
  // This storage is complete in itself but was made for 4 grains, not 8.
  EXPECT_DEATH(
      {
        GrainCloudStorage storage = GrainCloudStorage::allocate(*GrainStorageLayout::for_grains(4), std::nullopt);
        GrainCloud::create(noise_sample(100), 48000.0, layout, 1, std::move(storage));
      },
      "consumed grain storage layout");
  // Copying needs equal capacities, so a cloud of 4 cannot take over one of 5.
  EXPECT_DEATH(
      {
        GrainCloud a = make_cloud(4, 1, std::nullopt, noise_sample(100));
        const GrainCloud b = make_cloud(5, 1, std::nullopt, noise_sample(100));
        a.copy_from(b);
      },
      "grain capacity mismatch");
}

}  // namespace
}  // namespace synth::sample
