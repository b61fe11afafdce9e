// The exact millisecond-to-sample conversion and the 32-lane trigger-delay
// bank and node, on measured trigger sequences.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "synth/modular/nodes/adapters/trigger_delay.hpp"
#include "synth/trigger_delay/clock/delay.hpp"
#include "synth/trigger_delay/lanes/bank.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

TEST(DelayClock, ConvertsExactly) {
  const DelayClock clock = trigger_clock::make_clock(48000.0f);
  // At 48000 Hz one millisecond is 48 samples, so 10 ms gives 480 exactly, while 0.01 ms is 0.48
  // of a sample and rounds up to 1.
  EXPECT_EQ(trigger_clock::delay_samples(clock, 10.0f, 0.0f), 480u);
  EXPECT_EQ(trigger_clock::delay_samples(clock, 0.01f, 0.0f), 1u);
  // The cap applies to the sum of delay and offset: 59999 + 5000 = 64999 ms is cut to 60000 ms,
  // and 60000 x 48 = 2880000.
  EXPECT_EQ(trigger_clock::delay_samples(clock, 59999.0f, 5000.0f), 2880000u) << "capped at 60000 ms";
  // A negative sum counts as no delay, so an offset may cancel the delay but cannot wrap the
  // unsigned result.
  EXPECT_EQ(trigger_clock::delay_samples(clock, 10.0f, -20.0f), 0u);
  EXPECT_EQ(trigger_clock::delay_samples(clock, 10.0f, -10.0f), 0u);
  // A NaN offset counts as 0 and leaves the 10 ms delay intact.
  EXPECT_EQ(trigger_clock::delay_samples(clock, 10.0f, std::numeric_limits<float>::quiet_NaN()), 480u);
  EXPECT_EQ(trigger_clock::delay_samples(clock, 0.0f, 0.0f), 0u);
  EXPECT_EQ(trigger_clock::delay_samples(clock, std::numeric_limits<float>::denorm_min(), 0.0f), 1u)
      << "the smallest positive delay is a whole sample";
  // A rate that is not finite falls back to 48000, while a finite one is held to the range 8000 to
  // 1536000.
  EXPECT_EQ(trigger_clock::make_clock(std::numeric_limits<float>::infinity()).rate, 48000.0f);
  EXPECT_EQ(trigger_clock::make_clock(100.0f).rate, 8000.0f);
  EXPECT_EQ(trigger_clock::make_clock(1e9f).rate, 1536000.0f);
  // This is the largest result the clamps allow: the 120000 ms sum is cut to 60000, and 60000 x
  // 1536 = 92160000.
  EXPECT_EQ(trigger_clock::delay_samples(trigger_clock::make_clock(1536000.0f), 60000.0f, 60000.0f), 92160000u);
}

// ceil(rate x (ms + offset) / 1000) in exact rational arithmetic, with the
// same holds.
std::uint64_t exact_samples(float rate, float ms, float offset) {
  // Infinity is held to 0 like NaN, not to the nearest limit; only finite values are clamped to
  // 60000 either way. This must come before the rational conversion, which has no form for a value
  // that is not finite.
  const auto held = [](float v) {
    if (!std::isfinite(v)) return 0.0f;
    return v < -60000.0f ? -60000.0f : v > 60000.0f ? 60000.0f : v;
  };
  // A float converts to double without loss, and a finite double to a rational without loss, so
  // neither the products nor their sum are rounded.
  mpq_class total = mpq_class(static_cast<double>(rate)) * mpq_class(static_cast<double>(held(ms))) +
                    mpq_class(static_cast<double>(rate)) * mpq_class(static_cast<double>(held(offset)));
  // The limits act on rate x ms, before the division by 1000, so the cap is the rate times 60000.
  const mpq_class limit = mpq_class(static_cast<double>(rate)) * 60000;
  if (total < 0) total = 0;
  if (total > limit) total = limit;
  const mpq_class q = total / 1000;
  mpz_class c;
  // The division rounds toward positive infinity, so an exact quotient stays as it is and any
  // remainder adds one sample. With the rate held to 1536000 the result is at most 92160000, which
  // fits the unsigned long that get_ui returns.
  mpz_cdiv_q(c.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  return c.get_ui();
}

TEST(DelayClock, EqualsExactRationalArithmetic) {
  // The fixed seed makes the engine give the same raw sequence on each run.
  std::mt19937 rng(73);
  std::uniform_real_distribution<float> rate(8000.0f, 1536000.0f);
  std::uniform_real_distribution<float> ms(0.0f, 60000.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Scaling by 2 to the power -149 reaches the smallest subnormal float, and 2 to the power 16 is
  // 65536, so scaled values can also pass the 60000 ms limit.
  std::uniform_int_distribution<int> exponent(-149, 16);
  for (int i = 0; i < 20000; ++i) {
    float r = rate(rng);
    if (i % 5 == 0) r = std::round(r);
    // Every third delay is spread over the exponents, since a uniform draw up to 60000 would
    // hardly ever give a tiny delay, where rounding up matters most.
    float a = i % 3 == 0 ? std::ldexp(unit(rng), exponent(rng)) : ms(rng);
    // Every fourth offset is 0. Of the rest, those at even i are negative, so sums below zero
    // occur too, and every seventh comes from the full millisecond range.
    float b = i % 4 == 0 ? 0.0f : (i % 2 == 0 ? -1.0f : 1.0f) * (i % 7 == 0 ? ms(rng) : std::ldexp(unit(rng), exponent(rng)));
    const DelayClock clock = trigger_clock::make_clock(r);
    // The reference takes clock.rate, not r, so both sides start from the rate the clock kept.
    ASSERT_EQ(trigger_clock::delay_samples(clock, a, b), exact_samples(clock.rate, a, b))
        << r << " " << a << " " << b;
  }
}

// One lane-0 trigger sequence through a bank: the pulse value per frame.
struct Lane0 {
  // The bank carries the countdowns from frame to frame, so each test case needs its own Lane0.
  // Settings are passed anew on every step, which lets a test change them while a pulse is pending
  // or running.
  TriggerLaneBank bank = trigger_lane_bank::create(48000.0f, 1);
  TriggerDelayLaneSettings settings{0.0f, 10.0f, 0.5f, 0.0f, 1.0f, 1};
  TriggerBankOutput step(float trigger, bool enabled = true) {
    TriggerBankFrame f;
    f.lanes[0].trigger_present = true;
    f.lanes[0].trigger = trigger;
    f.enabled = enabled;
    return trigger_lane_bank::process(bank, std::span(&settings, 1), f);
  }
  // Frames until the lane's pulse ends, counting the high ones.
  int high_frames(int limit) {
    // The loop runs all limit frames with the trigger low, even after the pulse has dropped, so it
    // also advances the bank by that many frames.
    int high = 0;
    for (int i = 0; i < limit; ++i) high += step(0.0f).lanes[0].pulse != 0.0f ? 1 : 0;
    return high;
  }
};

TEST(TriggerLaneBank, DelayAndWidthInFrames) {
  Lane0 z;
  z.settings.delay_ms = 0.0f;
  z.settings.width_ms = 1.0f;  // 48 samples
  const TriggerBankOutput first = z.step(1.0f);
  EXPECT_EQ(first.lanes[0].fired, 1) << "a delay of 0 fires in the frame of its trigger";
  EXPECT_EQ(first.lanes[0].pulse, 1.0f);
  // The 48-sample pulse was already high in the trigger frame, which leaves 47 high frames to
  // count here.
  EXPECT_EQ(z.high_frames(100), 47);

  Lane0 d;
  d.settings.delay_ms = 0.5f;  // 24 samples
  d.settings.width_ms = 0.0f;
  EXPECT_EQ(d.step(1.0f).lanes[0].busy, 1);
  // The trigger frame is frame 0, so these steps are frames 1 to 23 and the next one is frame 24.
  for (int i = 1; i < 24; ++i) ASSERT_EQ(d.step(0.0f).lanes[0].fired, 0) << i;
  const TriggerBankOutput fire = d.step(0.0f);
  EXPECT_EQ(fire.lanes[0].fired, 1) << "fires 24 frames later";
  EXPECT_EQ(fire.lanes[0].pulse, 0.0f) << "a width of 0 fires without a pulse";
  EXPECT_EQ(fire.lanes[0].busy, 0);
}

TEST(TriggerLaneBank, BusyPolicies) {
  // Ignore keeps the first pulse's timing and width.
  Lane0 ignore;
  ignore.settings = {1.0f, 1.0f, 0.5f, 0.0f, 1.0f, static_cast<std::uint8_t>(BusyPolicy::Ignore)};
  (void)ignore.step(1.0f);
  // Nineteen steps after the trigger frame make the next step frame 20, still inside the 48-frame
  // delay.
  for (int i = 1; i < 20; ++i) (void)ignore.step(0.0f);
  ignore.settings.width_ms = 5.0f;
  (void)ignore.step(1.0f);  // frame 20: busy, ignored
  int fired_at = -1;
  int high = 0;
  for (int i = 21; i < 400; ++i) {
    const TriggerBankOutput o = ignore.step(0.0f);
    if (o.lanes[0].fired != 0) fired_at = i;
    high += o.lanes[0].pulse != 0.0f ? 1 : 0;
  }
  // The first trigger at frame 0 plus 48 samples of delay gives 48. The pulse keeps its 48-frame
  // width, although the setting now asks for 5 ms, or 240 frames.
  EXPECT_EQ(fired_at, 48);
  EXPECT_EQ(high, 48);

  // Extend during a 100-sample pulse with width 300: high 300 more frames.
  Lane0 extend;
  extend.settings = {0.0f, 100.0f / 48.0f, 0.5f, 0.0f, 1.0f, static_cast<std::uint8_t>(BusyPolicy::Extend)};
  (void)extend.step(1.0f);
  for (int i = 1; i < 40; ++i) (void)extend.step(0.0f);
  // 300/48 is 6.25, which a float holds exactly, so the width converts to 300 samples with nothing
  // to round up.
  extend.settings.width_ms = 300.0f / 48.0f;
  EXPECT_EQ(extend.step(1.0f).lanes[0].pulse, 1.0f);
  // The second trigger's own frame is the first of the 300, so 299 remain. The time left of the
  // first pulse is not added on top.
  EXPECT_EQ(extend.high_frames(1000), 299);

  // Restart re-arms the delay.
  Lane0 restart;
  restart.settings = {1.0f, 1.0f, 0.5f, 0.0f, 1.0f, static_cast<std::uint8_t>(BusyPolicy::Restart)};
  (void)restart.step(1.0f);
  for (int i = 1; i < 20; ++i) (void)restart.step(0.0f);
  (void)restart.step(1.0f);
  int restarted_at = -1;
  for (int i = 21; i < 200; ++i) {
    if (restart.step(0.0f).lanes[0].fired != 0) restarted_at = i;
  }
  // The second trigger falls in frame 20 and starts the 48-sample delay again: 20 + 48 = 68.
  EXPECT_EQ(restarted_at, 68);

  // A control value between two policies takes the lower one, so 2.5 is still Extend, and a value
  // past the end holds at the last, so 7.9 is Restart. NaN falls to Ignore.
  EXPECT_EQ(trigger_lane::policy_of(3.0f), BusyPolicy::Restart);
  EXPECT_EQ(trigger_lane::policy_of(7.9f), BusyPolicy::Restart);
  EXPECT_EQ(trigger_lane::policy_of(2.5f), BusyPolicy::Extend);
  EXPECT_EQ(trigger_lane::policy_of(0.9f), BusyPolicy::Ignore);
  EXPECT_EQ(trigger_lane::policy_of(std::numeric_limits<float>::quiet_NaN()), BusyPolicy::Ignore);
  EXPECT_EQ(trigger_lane::coupling_of(0.0f), Coupling::Independent);
  EXPECT_EQ(trigger_lane::coupling_of(2.0f), Coupling::Series);
  EXPECT_EQ(trigger_lane::coupling_of(9.0f), Coupling::Parallel);
}

TEST(TriggerLaneBank, EnableLowFreezesEveryCountdown) {
  Lane0 z;
  z.settings.delay_ms = 0.5f;  // 24
  (void)z.step(1.0f);
  for (int i = 1; i < 10; ++i) (void)z.step(0.0f);
  for (int i = 0; i < 500; ++i) {
    // A trigger arrives every 50 frames while the bank is disabled. None of them may fire or
    // disturb the pending pulse, which stays busy with its output low.
    const TriggerBankOutput o = z.step(i % 50 == 0 ? 1.0f : 0.0f, false);
    ASSERT_EQ(o.lanes[0].busy, 1);
    ASSERT_EQ(o.any_fired, 0);
    ASSERT_EQ(o.lanes[0].pulse, 0.0f);
  }
  int fired_at = -1;
  // The count goes on from 10, as if the 500 disabled frames had not happened, so firing at 24
  // shows that none of them used up delay.
  for (int i = 10; i < 40; ++i) {
    if (z.step(0.0f).lanes[0].fired != 0) fired_at = i;
  }
  EXPECT_EQ(fired_at, 24) << "the pending pulse resumes where it stood";
}

TEST(TriggerLaneBank, CouplingAndLaneCounts) {
  // Runs 20 frames on a fresh three-lane bank and returns one row for each frame in which a lane
  // fired: the frame, then whether lanes 1 and 2 fired. Lane 0 has no column, so a row ending in
  // two zeros means that it fired alone.
  const auto run = [](Coupling coupling, std::array<bool, 3> own) {
    TriggerLaneBank bank = trigger_lane_bank::create(48000.0f, 3);
    std::array<TriggerDelayLaneSettings, 3> s{};
    for (auto& lane : s) lane = {0.0f, 0.0f, 0.5f, 0.0f, 1.0f, 1};
    s[1].delay_ms = 0.0f;
    s[2].delay_ms = 0.25f;  // 12 samples
    std::vector<std::array<int, 3>> fired;
    for (int i = 0; i < 20; ++i) {
      TriggerBankFrame f;
      f.coupling = coupling;
      for (int j = 0; j < 3; ++j) {
        f.lanes[j].trigger_present = own[j];
        // Each lane gets the high value in frame 0, even one marked as having no trigger, so the
        // presence flag alone decides whether a lane listens to its own input.
        f.lanes[j].trigger = i == 0 ? 1.0f : 0.0f;
      }
      const TriggerBankOutput o = trigger_lane_bank::process(bank, s, f);
      if (o.any_fired != 0) fired.push_back({i, o.lanes[1].fired, o.lanes[2].fired});
    }
    return fired;
  };
  // Series: lane 0 fires, lane 1 in the same frame, lane 2 after its delay.
  EXPECT_EQ(run(Coupling::Series, {true, false, false}),
            (std::vector<std::array<int, 3>>{{0, 1, 0}, {12, 0, 1}}));
  // Parallel: lanes without their own trigger follow lane 0.
  EXPECT_EQ(run(Coupling::Parallel, {true, false, false}),
            (std::vector<std::array<int, 3>>{{0, 1, 0}, {12, 0, 1}}));
  // Without coupling, lanes 1 and 2 have no source, so the one row is lane 0 firing by itself.
  EXPECT_EQ(run(Coupling::Independent, {true, false, false}), (std::vector<std::array<int, 3>>{{0, 0, 0}}));
  EXPECT_EQ(run(Coupling::Independent, {true, false, true}),
            (std::vector<std::array<int, 3>>{{0, 0, 0}, {12, 0, 1}}));

  // The lane count is held to the range 1 to 32.
  EXPECT_EQ(trigger_lane_bank::create(48000.0f, 0).lanes_run, 1);
  EXPECT_EQ(trigger_lane_bank::create(48000.0f, 40).lanes_run, 32);
}

TEST(TriggerLaneBank, SeriesChainStopsAtALaneThatDoesNotFire) {
  TriggerLaneBank bank = trigger_lane_bank::create(48000.0f, 3);
  std::array<TriggerDelayLaneSettings, 3> s{};
  for (auto& lane : s) lane = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0};
  // Lane 1 alone has a delay. Lane 2 must wait for it and fire in frame 48 together with it, not
  // in frame 0 with lane 0.
  s[1].delay_ms = 1.0f;  // 48 samples
  std::vector<int> lane2;
  for (int i = 0; i < 60; ++i) {
    TriggerBankFrame f;
    f.coupling = Coupling::Series;
    f.lanes[0].trigger_present = true;
    f.lanes[0].trigger = i == 0 ? 1.0f : 0.0f;
    if (trigger_lane_bank::process(bank, s, f).lanes[2].fired != 0) lane2.push_back(i);
  }
  EXPECT_EQ(lane2, (std::vector<int>{48}));
}

TEST(TriggerDelayNode, ResetAndSettingsFromControls) {
  std::vector<CompiledPort> ports(8);
  ports[0].cable_count = 1;  // reset
  TriggerDelayNode node = TriggerDelayNode::create(48000.0f, 2, ports);
  // Coupling independent; lane 0: delay 1 ms, width NaN (10 ms), policy 7.9
  // (restart), level 0.25; lane 1 stays silent without its trigger cable.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> controls{0, 1, 1.0f, nan, 0.5f, 0.0f, 7.9f, 0.25f, 0, 10, 0.5f, 0, 1, 1};
  std::vector<float> in(8, 0.0f);
  in[1] = 1.0f;
  in[2] = 1.0f;
  std::vector<float> out(8, 0.0f);
  TriggerDelayNode::process(node, in, controls, out);
  // The delay has only begun, so the fired output out[1] and the pulse output out[2] are still 0.
  EXPECT_EQ(out, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(node.settings[0].policy, static_cast<std::uint8_t>(BusyPolicy::Restart));
  EXPECT_EQ(node.settings[0].width_ms, 10.0f);
  in[2] = 0.0f;
  int fired_at = -1;
  for (int i = 1; i < 60; ++i) {
    TriggerDelayNode::process(node, in, controls, out);
    if (out[1] != 0.0f) {
      fired_at = i;
      EXPECT_EQ(out[2], 0.25f);
    }
  }
  // One millisecond at 48000 Hz is 48 frames after the trigger in frame 0. The pulse then stands
  // at lane 0's level of 0.25 instead of 1.
  EXPECT_EQ(fired_at, 48);
  // A reset edge clears every lane.
  in[0] = 1.0f;
  // The pulse that began in frame 48 is 480 samples wide and is still running in this frame, so
  // only the reset can have ended it.
  TriggerDelayNode::process(node, in, controls, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FALSE(node.bank.lanes[0].is_busy());

  // Copies check the lane counts and allocate nothing.
  TriggerDelayNode twin = TriggerDelayNode::create(48000.0f, 2, ports);
  // Both nodes exist before the counter starts, so it covers just the 2000 frames and the copy.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 2000; ++i) {
    in[0] = 0.0f;
    in[2] = i % 300 == 0 ? 1.0f : 0.0f;
    TriggerDelayNode::process(node, in, controls, out);
  }
  TriggerDelayNode::copy_from_checkpoint(twin, node);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(twin.bank == node.bank);
  TriggerDelayNode three = TriggerDelayNode::create(48000.0f, 3, ports);
  // The target has three lanes and the source two, and the copy ends the process on such a
  // mismatch. The death test runs it in a child process and matches the message on its error
  // output.
  EXPECT_DEATH(TriggerDelayNode::copy_from_checkpoint(three, node), "checkpoint trigger delay lanes");
}

}  // namespace
}  // namespace synth
