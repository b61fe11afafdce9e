/*
 * Drives a segment envelope engine sample by sample and checks its levels, flags and counters.
 * Each test builds an engine with make, advances it with step or hold_gate, and reads both the
 * returned output and the engine's own state. In step, the first argument is the gate, the third
 * the reset and the fourth the pause. Most timings rest on the default rate of 48000, where 1 ms
 * is 48 samples.
 */
#include "synth/envelope/mseg/engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::MsegLoopMode;
using synth::MsegMode;
using synth::MsegOutput;
using synth::MsegRestartLevel;
using synth::MsegState;

// Fixture run once for each engine type. F is taken from Segment::target, so seg rounds its
// numbers to the precision the engine stores.
template <typename Engine>
class Mseg : public ::testing::Test {
 public:
  using Segment = typename Engine::Segment;
  using Settings = typename Engine::Settings;
  using F = decltype(Segment{}.target);

  static Engine make(std::vector<Segment> segments, Settings settings = {}, MsegMode mode = MsegMode::OneShot,
                     float rate = 48000.0f) {
    return Engine::create(rate, mode, segments, settings);
  }

  static Segment seg(double ms, double target, double curvature = 0.0) {
    return {static_cast<F>(ms), static_cast<F>(target), static_cast<F>(curvature)};
  }

  // Steps with the gate held at `gate` for `count` samples; returns the last.
  static MsegOutput hold_gate(Engine& e, double gate, std::size_t count) {
    // A count of 0 takes no step and returns a default output.
    MsegOutput out;
    for (std::size_t i = 0; i < count; ++i) out = e.step(gate, 0.0, 0.0, 0.0);
    return out;
  }
};

using Engines = ::testing::Types<synth::MsegEngine, synth::MsegEngine64>;
TYPED_TEST_SUITE(Mseg, Engines);

// A segment without length must not use up a sample: the engine passes through it and steps the
// next one in the same call.
TYPED_TEST(Mseg, ZeroLengthSegmentCompletesInTheSampleItIsEntered) {
  auto e = this->make({this->seg(0.0, 0.75), this->seg(10.0, 0.0)});
  const MsegOutput out = e.step(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(out.segment_end);
  EXPECT_EQ(out.segment, 1);
  // Segment 1 has taken its first step from 0.75.
  EXPECT_EQ(e.current_segment(), 1);
  EXPECT_EQ(e.elapsed(), 1u);
  // 10 ms are 480 samples, so the first step falls by 0.75 / 480, about 0.0016, to roughly 0.7484.
  EXPECT_LT(out.level, 0.75);
  EXPECT_GT(out.level, 0.74);

  auto last = this->make({this->seg(0.0, -0.4)});
  const MsegOutput done = last.step(1.0, 0.0, 0.0, 0.0);
  // -0.4 has no exact binary form, so the expected value goes through seg to get the same rounding
  // as the stored target.
  EXPECT_EQ(done.level, static_cast<double>(this->seg(0.0, -0.4).target));
  EXPECT_TRUE(done.segment_end);
  EXPECT_TRUE(done.finished);
  EXPECT_EQ(done.progress, 1.0);
}

// With no length anywhere in the loop, the engine could go round forever inside one sample. It
// must report a stall instead, stay active, and recover once a segment gets a length.
TYPED_TEST(Mseg, LoopOfZeroLengthSegmentsStallsAndAnEditRestartsIt) {
  typename TestFixture::Settings settings;
  settings.first_loop = 0;
  settings.last_loop = 2;
  settings.loop_mode = MsegLoopMode::Always;
  auto e = this->make({this->seg(0.0, 0.2), this->seg(0.0, 0.4), this->seg(0.0, 0.6)}, settings);
  MsegOutput out = e.step(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(out.stalled);
  EXPECT_TRUE(out.active);
  EXPECT_TRUE(out.loop_jump);
  EXPECT_EQ(out.progress, 0.0);
  out = this->hold_gate(e, 1.0, 3);
  EXPECT_TRUE(out.stalled);
  // Segment ends are reported in the sample that ran into the stall, not again on each stalled
  // sample.
  EXPECT_FALSE(out.segment_end);

  e.set_segment(1, this->seg(1.0, 0.4));
  out = e.step(1.0, 0.0, 0.0, 0.0);
  EXPECT_FALSE(out.stalled);
  EXPECT_EQ(out.segment, 1);
  // 1 ms at 48000 is 48 samples. The step above was the first, so 47 more complete the segment.
  EXPECT_EQ(e.length(), 48u);
  // Segment 1 completes; 2, the jump back and 0 pass within the same sample
  // and the loop is running in segment 1 again.
  out = this->hold_gate(e, 1.0, 47);
  EXPECT_TRUE(out.segment_end);
  EXPECT_TRUE(out.loop_jump);
  EXPECT_FALSE(out.stalled);
  EXPECT_EQ(out.segment, 1);
  // This sample was spent on the last step of segment 1, so the newly entered pass has not stepped
  // yet. In the zero-length test above nothing had used the sample, and elapsed was already 1.
  EXPECT_EQ(e.elapsed(), 0u);
}

TYPED_TEST(Mseg, StraightSegmentIsHalfwayAtHalfItsLength) {
  auto e = this->make({this->seg(100.0, 1.0)});
  // 100 ms are 4800 samples; 2400 steps reach the middle, 2399 more stop one short of the end, and
  // the single step after that must finish.
  MsegOutput out = this->hold_gate(e, 1.0, 2400);
  EXPECT_EQ(e.length(), 4800u);
  EXPECT_EQ(out.level, 0.5);
  EXPECT_EQ(out.progress, 0.5);
  out = this->hold_gate(e, 1.0, 2399);
  EXPECT_FALSE(out.segment_end);
  EXPECT_LT(out.level, 1.0);
  out = e.step(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(out.segment_end);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.level, 1.0);
}

TYPED_TEST(Mseg, CurvatureEightRisesSlowlyThenFast) {
  auto e = this->make({this->seg(100.0, 1.0, 8.0)});
  const MsegOutput out = this->hold_gate(e, 1.0, 2400);
  // The curve is (e^(c x) - 1) / (e^c - 1); with c = 8 and x = 0.5 this is 53.6 / 2980, about
  // 0.018.
  const double expected = std::expm1(4.0) / std::expm1(8.0);
  EXPECT_NEAR(out.level, expected, 1e-12);
  EXPECT_NEAR(out.level, 0.018, 5e-4);
}

TYPED_TEST(Mseg, HoldStopsAtItsTargetUntilTheGateFalls) {
  typename TestFixture::Settings settings;
  settings.hold_enabled = 1;
  settings.hold_segment = 1;
  settings.release_segment = 3;
  const std::vector segments = {this->seg(1.0, 0.5), this->seg(1.0, 0.8), this->seg(1.0, 0.1),
                                this->seg(1.0, -0.6)};
  for (const MsegMode mode : {MsegMode::OneShot, MsegMode::Gated}) {
    auto e = this->make(segments, settings, mode);
    // Segments 0 and 1 take 96 samples together, so after 200 the engine has long been holding.
    MsegOutput out = this->hold_gate(e, 1.0, 200);
    EXPECT_EQ(e.state(), MsegState::Holding);
    EXPECT_EQ(out.segment, 1);
    EXPECT_EQ(out.level, static_cast<double>(segments[1].target));
    EXPECT_EQ(out.progress, 1.0);
    out = e.step(0.0, 0.0, 0.0, 0.0);
    // On the gate's fall OneShot goes on to the segment after the hold, while Gated jumps to
    // release_segment.
    EXPECT_EQ(out.segment, mode == MsegMode::OneShot ? 2 : 3);
    EXPECT_EQ(e.state(), MsegState::Running);
  }
}

TYPED_TEST(Mseg, LoopWhileGateRunsOnAfterTheGateFalls) {
  typename TestFixture::Settings settings;
  settings.first_loop = 1;
  settings.last_loop = 2;
  settings.loop_mode = MsegLoopMode::WhileGate;
  auto e = this->make({this->seg(1.0, 1.0), this->seg(1.0, 0.0), this->seg(1.0, 1.0), this->seg(1.0, -1.0)},
                      settings);
  std::vector<std::uint8_t> visited;
  int jumps = 0;
  // Segment 0 takes 48 samples and each pass of the loop 96, so these 432 samples have room for
  // four passes. Asking for three jumps below leaves slack at the end.
  for (int i = 0; i < 48 * 9; ++i) {
    const MsegOutput out = e.step(1.0, 0.0, 0.0, 0.0);
    jumps += out.loop_jump;
    if (visited.empty() || visited.back() != out.segment) visited.push_back(out.segment);
  }
  EXPECT_EQ(visited.front(), 0);
  EXPECT_GE(jumps, 3);
  // Segment 0 comes before the loop and must not be visited again, hence the start at the second
  // entry.
  for (const std::uint8_t s : std::vector(visited.begin() + 1, visited.end())) EXPECT_TRUE(s == 1 || s == 2);
  // Gate falls in segment 1: the pass finishes and goes past 2.
  while (e.current_segment() != 1) e.step(1.0, 0.0, 0.0, 0.0);
  MsegOutput out;
  bool looped = false;
  // Segment 3 is at most two segments away, so the bound of four only keeps a failing engine from
  // looping without end.
  for (int i = 0; i < 48 * 4 && !out.finished; ++i) {
    out = e.step(0.0, 0.0, 0.0, 0.0);
    looped |= out.loop_jump;
    if (out.segment_valid && out.segment == 3) break;
  }
  EXPECT_FALSE(looped);
  EXPECT_EQ(out.segment, 3);
}

// Doubling the length mid-segment keeps the elapsed count, so the position drops from a quarter to
// an eighth. The level must not jump with it: the rest of the curve has to start from the current
// level and still land on the target at sample 9600.
TYPED_TEST(Mseg, TimeMultiplierChangeStaysContinuousAndLandsAtTheNewLength) {
  typename TestFixture::Settings settings;
  auto e = this->make({this->seg(100.0, 1.0, 2.0)}, settings);
  MsegOutput before = this->hold_gate(e, 1.0, 1200);
  settings.time_multiplier = 2;
  e.apply_settings(settings);
  EXPECT_EQ(e.length(), 9600u);
  EXPECT_EQ(e.elapsed(), 1200u);
  MsegOutput out = e.step(1.0, 0.0, 0.0, 0.0);
  EXPECT_GT(out.level, before.level);
  EXPECT_LT(out.level - before.level, 1e-3);
  double previous = out.level;
  // The step above brought elapsed to 1201; this loop takes it to 9599, one short of the end. An
  // average step is near 1e-4, so the 1e-3 limit exposes a jump.
  for (int i = 1201; i < 9599; ++i) {
    out = e.step(1.0, 0.0, 0.0, 0.0);
    ASSERT_GE(out.level, previous);
    ASSERT_LT(out.level - previous, 1e-3);
    previous = out.level;
  }
  EXPECT_FALSE(out.finished);
  out = e.step(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.level, 1.0);
  // An unchanged (or equally sanitised) multiplier changes nothing.
  const auto copy = e;
  settings.time_multiplier = 2;
  // Comparing whole engines shows that applying equal settings leaves the running state untouched.
  e.apply_settings(settings);
  EXPECT_TRUE(e == copy);
}

TYPED_TEST(Mseg, ResetActsOnItsRisingEdgeOnly) {
  typename TestFixture::Settings settings;
  // -0.25 is exact in binary, so the levels below can be compared with the literal.
  settings.initial_value = static_cast<typename TestFixture::F>(-0.25);
  auto e = this->make({this->seg(10.0, 1.0)}, settings);
  this->hold_gate(e, 1.0, 100);
  MsegOutput out = e.step(1.0, 0.0, 1.0, 0.0);
  EXPECT_EQ(e.state(), MsegState::Idle);
  EXPECT_EQ(out.level, -0.25);
  EXPECT_FALSE(out.active);
  // Still high: no second reset; a start edge runs the function again.
  out = e.step(0.0, 0.0, 1.0, 0.0);
  EXPECT_EQ(e.state(), MsegState::Idle);
  out = e.step(1.0, 0.0, 1.0, 0.0);
  EXPECT_EQ(e.state(), MsegState::Running);
  EXPECT_GT(out.level, -0.25);
  out = e.step(1.0, 0.0, 1.0, 0.0);
  EXPECT_EQ(e.elapsed(), 2u);
  // Pause freezes state and level.
  const double level = out.level;
  out = e.step(1.0, 0.0, 1.0, 1.0);
  EXPECT_EQ(out.level, level);
  EXPECT_EQ(e.elapsed(), 2u);
}

TYPED_TEST(Mseg, TwinCopyContinuesBitIdentically) {
  typename TestFixture::Settings settings;
  settings.first_loop = 0;
  settings.last_loop = 1;
  settings.loop_mode = MsegLoopMode::Always;
  // The curvatures 5 and -0.002 lie on both sides of the 0.00390625 limit that the curve tests use
  // to tell the curved branch from the series, so the copy is checked in both.
  const std::vector segments = {this->seg(3.0, 0.9, 5.0), this->seg(2.0, -0.7, -0.002), this->seg(1.0, 0.0)};
  auto live = this->make(segments, settings);
  auto twin = this->make(segments, settings);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Random pulses on the second input leave the twin at an arbitrary point, so the copy has to
  // carry state from the middle of a run.
  for (int i = 0; i < 777; ++i) twin.step(1.0, u(rng) > 0.99 ? 1.0 : 0.0, 0.0, 0.0);
  live.copy_from(twin);
  for (int i = 0; i < 2000; ++i) {
    const double gate = u(rng) > 0.001 ? 1.0 : 0.0;
    const MsegOutput a = live.step(gate, 0.0, 0.0, 0.0);
    const MsegOutput b = twin.step(gate, 0.0, 0.0, 0.0);
    // Comparing bits also tells 0 from -0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.level), std::bit_cast<std::uint64_t>(b.level)) << i;
    ASSERT_EQ(a.segment, b.segment);
  }
  auto shorter = this->make({segments[0]});
  try {
    shorter.copy_from(twin);
    ADD_FAILURE() << "copy between different segment counts";
  } catch (const base::InvariantFailure& f) {
    // The source count is named first: three segments in twin, one in shorter.
    EXPECT_EQ(f.message(), "source slice length (3) does not match destination slice length (1)");
  }
}

TYPED_TEST(Mseg, SettingsAndSegmentsAreSanitisedAgainstTheCount) {
  using F = typename TestFixture::F;
  typename TestFixture::Settings raw;
  raw.initial_value = std::numeric_limits<F>::quiet_NaN();
  raw.time_multiplier = F(1e-9);
  raw.first_loop = 9;
  raw.last_loop = 200;
  raw.release_segment = 77;
  raw.hold_enabled = 1;
  raw.hold_segment = 3;
  auto e = this->make({this->seg(1.0, 0.0), this->seg(1.0, 0.0), this->seg(1.0, 0.0)}, raw);
  EXPECT_EQ(e.settings().initial_value, F(0));
  // This is the float nearest to 0.001, widened. The lower limit keeps that value in the 64 engine
  // too, so a plain 0.001 would not match.
  EXPECT_EQ(e.settings().time_multiplier, static_cast<F>(0.0010000000474974513));
  EXPECT_EQ(e.settings().first_loop, 2);
  EXPECT_EQ(e.settings().last_loop, 2);
  // The release index may equal the segment count, one past the last, while loop indices stop at
  // the last segment. A hold index of 3 names no segment here, so hold is switched off rather than
  // moved.
  EXPECT_EQ(e.settings().release_segment, 3);
  EXPECT_EQ(e.settings().hold_enabled, 0);
  auto empty = this->make({}, raw);
  EXPECT_EQ(empty.settings().first_loop, 9);  // min(n - 1, 9) with n - 1 wrapping to 255
  raw.last_loop = 255;
  EXPECT_EQ(this->make({}, raw).settings().last_loop, 255);
  EXPECT_EQ(empty.settings().release_segment, 0);
  EXPECT_TRUE(empty.step(1.0, 0.0, 0.0, 0.0).finished);

  const auto s = e.sanitized(typename TestFixture::Segment{std::numeric_limits<F>::infinity(), F(-1e9),
                                                           std::numeric_limits<F>::quiet_NaN()});
  // Values that are not finite take a default, so infinity gives 100 and not the upper limit of
  // 60000. Finite values are clamped to the nearest limit, as the target here and the two checks
  // below show.
  EXPECT_EQ(s.duration_ms, F(100));
  EXPECT_EQ(s.target, F(-1e6));
  EXPECT_EQ(s.curvature, F(0));
  EXPECT_EQ(e.sanitized(this->seg(1e9, 0.0, -20.0)).duration_ms, F(60000));
  EXPECT_EQ(e.sanitized(this->seg(1e9, 0.0, -20.0)).curvature, F(-8));
}

// Hostile controls and inputs keep every output finite and within the
// range of the levels involved; stepping, edits and copies allocate nothing.
TYPED_TEST(Mseg, HostileInputsStayBoundedWithoutAllocating) {
  using F = typename TestFixture::F;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const F inf = std::numeric_limits<F>::infinity();
  const std::vector<F> specials = {nan, inf, -inf, F(0), F(1e30), F(-1e30), F(0.5), F(1e-40)};
  typename TestFixture::Settings settings;
  settings.loop_mode = MsegLoopMode::Always;
  settings.last_loop = 3;
  auto e = this->make({this->seg(1.0, 0.5), this->seg(0.0, -0.5), this->seg(2.0, 1.0, 8.0), this->seg(0.5, 0.0)},
                      settings, MsegMode::Gated, std::numeric_limits<float>::quiet_NaN());
  // The NaN rate passed above is replaced by 48000.
  EXPECT_EQ(e.rate(), 48000.0);
  auto twin = e;
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::size_t> pick(0, specials.size() - 1);
  // Created after the engines and vectors, so that their setup does not count.
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 20000; ++i) {
    if (i % 97 == 0) {
      // The remainder keeps the index within the four segments, while the three values are passed
      // on unfiltered.
      e.set_segment(pick(rng) % 4, {specials[pick(rng)], specials[pick(rng)], specials[pick(rng)]});
      settings.time_multiplier = specials[pick(rng)];
      settings.initial_value = specials[pick(rng)];
      e.apply_settings(settings);
    }
    if (i % 1001 == 0) twin.copy_from(e);
    const MsegOutput out = e.step(specials[pick(rng)], specials[pick(rng)], i % 500 == 0 ? 1.0 : 0.0,
                                  specials[pick(rng)]);
    ASSERT_TRUE(std::isfinite(out.level)) << i;
    // 1e6 is the limit that sanitising puts on the size of a target.
    ASSERT_LE(std::fabs(out.level), 1e6);
    ASSERT_GE(out.progress, 0.0);
    ASSERT_LE(out.progress, 1.0);
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
