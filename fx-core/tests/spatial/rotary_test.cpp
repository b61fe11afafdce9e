/*
 * Checks a rotary speaker with a separately turning horn and drum by sending tones, impulses and
 * silence through it and comparing the output or the rotor state with worked-out values. Tests
 * take the value list from defaults(), change entries by Key, and build the speaker on a
 * rotary_layout, whose lines the constructor allocates. After that, set moves the speed targets,
 * process brings the speeds towards them frame by frame, and reset jumps straight to them. Tests
 * build their own speakers or rotor, so no state passes between them.
 */
#include "fx/spatial/rotary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "graph/signal.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRateF;

// The order must match the value list the speaker takes, because each name is used as a position
// in it; defaults() lists its 18 values in the same order, up to kTrim at 17.
enum Key : std::size_t { kMode, kBalance, kDoppler, kRotaryMix, kHornSlow = 4, kHornFast, kHornAccel, kHornDecel,
                         kDrumSlow, kDrumFast, kDrumAccel, kDrumDecel, kCrossover, kMicDistance, kMicAngle,
                         kDirectivity, kHighCut, kTrim };

std::vector<double> defaults() {
  return {0, 0, 1, 1, 0.88, 6.65, 270, 480, 0.68, 5.95, 1250, 1900, 800, 0.62, 100, 0.82, 14000, 0};
}

RotarySpeaker speaker(const std::vector<double>& values, float rate = kRateF) {
  const auto layout = rotary_layout(rate);
  EXPECT_TRUE(layout.has_value());
  return RotarySpeaker(*layout, rate, values);
}

// Both channels get the same tone at amplitude 0.5. The tone is made at kRateF, so the speaker
// must be built at that rate too or its pitch would be off.
std::vector<std::pair<float, float>> render(RotarySpeaker& s, double hz, std::size_t frames) {
  std::vector<std::pair<float, float>> out;
  out.reserve(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const float x = 0.5f * testing::sine(hz, kRateF, n);
    out.push_back(s.process(x, x));
  }
  return out;
}

TEST(RotarySpeaker, EightLinesOfTheLongestTravelAndNoAllocationAfter) {
  const auto layout = rotary_layout(kRateF);
  ASSERT_TRUE(layout.has_value());
  // ceil(359.65) + 3 samples each.
  for (const auto& line : layout->audio.lines) EXPECT_EQ(line.samples, 363u);
  for (const auto& line : layout->angles.lines) EXPECT_EQ(line.samples, 363u);
  EXPECT_EQ(layout->total.allocations, 8u);
  // Eight lines of 363 four-byte samples come to 11616 bytes.
  EXPECT_EQ(layout->total.bytes, 8u * 4u * 363u);

  // Built before the counter starts, so this vector's own allocation is not counted among the
  // eight.
  const std::vector<double> values = defaults();
  test_support::AllocationCounter counter;
  RotarySpeaker s(*layout, kRateF, values);
  EXPECT_EQ(counter.count(), 8u);
  std::vector<double> changed = values;
  // Copying the vector above allocated, so the count restarts before the calls that must not.
  counter.reset();
  for (int n = 0; n < 5000; ++n) {
    changed[kMicAngle] = n % 180;
    changed[kMode] = n % 3;
    s.set(changed);
  }
  EXPECT_EQ(counter.count(), 0u);
  for (int n = 0; n < 5000; ++n) {
    s.process(testing::sine(440.0, kRateF, n), 0.0f);
  }
  EXPECT_EQ(counter.count(), 0u);
  for (int n = 0; n < 5000; ++n) {
    (void)s.is_silent();
  }
  s.reset();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(RotarySpeaker, RetardedSourceSolvesTheGeometryOfAStillRotor) {
  Rotor rotor;
  rotor.angle_cos = History(363);
  rotor.angle_sin = History(363);
  rotor.radius = 0.17;
  rotor.directivity_floor = 0.24;
  const double theta = 0.7;
  // With one angle in the whole history, a read at any delay finds the same rotor position. The
  // travel time then no longer depends on when the sound left, and a plain triangle gives the
  // answer.
  for (int n = 0; n < 363; ++n) {
    rotor.angle_cos.write(static_cast<float>(std::cos(theta)));
    rotor.angle_sin.write(static_cast<float>(std::sin(theta)));
  }
  const MicVector mic{std::cos(0.3), std::sin(0.3)};
  const double a = 1.1;
  const double s = kRateF / 343.0;
  const RetardedSource r = retarded_source(rotor, mic, a, s);
  // The histories hold floats, so the expected cosine is built from the same rounded values. Float
  // rounding of up to about 3e-8, multiplied by the samples per metre, would break the 1e-9
  // tolerance below.
  const double g = double(static_cast<float>(std::cos(theta))) * mic.x + double(static_cast<float>(std::sin(theta))) * mic.y;
  // The law of cosines for the side from source to microphone. Here g is about cos(0.7 − 0.3) =
  // 0.921, which gives about 0.946 m.
  const double distance = std::sqrt(0.17 * 0.17 + a * a - 2.0 * a * 0.17 * g);
  EXPECT_NEAR(r.delay_samples, distance * s, 1e-9);
  // The fraction is the cosine between the way the source faces and the line to the microphone;
  // adding 1 and halving maps −1 … 1 to 0 … 1. Facing the microphone gives 0.76 + 0.24 = 1, facing
  // away leaves the floor of 0.24.
  const double q = ((a * g - 0.17) / distance + 1.0) / 2.0;
  EXPECT_NEAR(r.gain, 0.76 * q * q + 0.24, 1e-12);
}

TEST(RotarySpeaker, BalanceEndsSilenceOneRotor) {
  // With a rotor's gain at 0 its settings cannot reach the output.
  struct Case {
    double balance;
    std::size_t unheard;
    double other;
  };
  for (const Case c : {Case{-1.0, kHornSlow, 2.2}, Case{1.0, kDrumSlow, 2.2}, Case{-1.0, kHornFast, 3.0}}) {
    std::vector<double> a = defaults();
    a[kBalance] = c.balance;
    // The changed speed has to be the one in use, or the outputs would match whatever the balance:
    // kHornFast needs mode 1, the slow speeds mode 0.
    a[kMode] = c.unheard == kHornFast ? 1 : 0;
    std::vector<double> b = a;
    b[c.unheard] = c.other;
    RotarySpeaker x = speaker(a);
    RotarySpeaker y = speaker(b);
    bool heard = false;
    for (std::size_t n = 0; n < 20000; ++n) {
      // The frequency hops between 300 and 12300 Hz from sample to sample, so there is input on
      // both sides of the 800 Hz crossover.
      const float in = 0.5f * testing::sine(300.0 + 2000.0 * (n % 7), kRateF, n);
      const auto p = x.process(in, -in);
      const auto q = y.process(in, -in);
      ASSERT_EQ(p, q) << n;
      heard = heard || p.first != 0.0f;
    }
    // Two speakers that both stayed at zero would also compare equal, so some output is required.
    EXPECT_TRUE(heard);
  }
  // At balance 0 both rotors are heard.
  std::vector<double> b = defaults();
  b[kHornSlow] = 2.2;
  RotarySpeaker x = speaker(defaults());
  RotarySpeaker y = speaker(b);
  bool differ = false;
  for (std::size_t n = 0; n < 20000; ++n) {
    const float in = 0.5f * testing::sine(3000.0, kRateF, n);
    differ = differ || x.process(in, in) != y.process(in, in);
  }
  EXPECT_TRUE(differ);
}

TEST(RotarySpeaker, DopplerZeroReadsAtTheStaticDistance) {
  // An impulse arrives when it is old enough for the first point of the
  // cubic read at the static delay: floor(0.62 × rate / 343) − 1 frames.
  const int expected = static_cast<int>(std::floor(0.62 * kRateF / 343.0)) - 1;
  struct Case {
    double doppler;
    double mode;
    double angle;
    bool at_static;
  };
  // The first three cases vary mode and angle to show that neither moves the arrival while Doppler
  // is 0. The last turns Doppler on, and the rotor's position then shifts it.
  for (const Case c : {Case{0, 0, 100, true}, Case{0, 1, 0, true}, Case{0, 1, 180, true}, Case{1, 0, 100, false}}) {
    std::vector<double> v = defaults();
    v[kDoppler] = c.doppler;
    v[kMode] = c.mode;
    v[kMicAngle] = c.angle;
    RotarySpeaker s = speaker(v);
    int first = -1;
    for (int n = 0; n < 200 && first < 0; ++n) {
      if (s.process(n == 0 ? 1.0f : 0.0f, n == 0 ? 1.0f : 0.0f).first != 0.0f) first = n;
    }
    if (c.at_static) {
      EXPECT_EQ(first, expected) << c.mode << " " << c.angle;
    } else {
      EXPECT_NE(first, expected);
    }
  }
}

TEST(RotarySpeaker, MicAngleZeroGivesIdenticalChannels) {
  for (const double angle : {0.0, 100.0}) {
    std::vector<double> v = defaults();
    v[kMicAngle] = angle;
    RotarySpeaker s = speaker(v);
    bool same = true;
    for (const auto& y : render(s, 1500.0, 10000)) same = same && y.first == y.second;
    // The 100 degree case proves that the comparison can fail: there the channels have to differ
    // somewhere.
    EXPECT_EQ(same, angle == 0.0) << angle;
  }
}

TEST(RotarySpeaker, MixZeroReturnsTheInput) {
  std::vector<double> v = defaults();
  v[kRotaryMix] = 0;
  RotarySpeaker s = speaker(v);
  for (std::size_t n = 0; n < 3000; ++n) {
    const float l = testing::sine(700.0, kRateF, n);
    const float r = testing::sine(90.0, kRateF, n);
    // Each channel carries its own tone, so swapped or blended channels would show up. The match
    // is exact, without a tolerance.
    ASSERT_EQ(s.process(l, r), std::make_pair(l, r));
  }
  // The output held nothing but the input, yet the signal has still left state inside the speaker.
  EXPECT_FALSE(s.is_silent());
}

TEST(RotarySpeaker, SpeedRampsReachNinetyPercentInTheirTimes) {
  struct Case {
    double from_mode;
    double to_mode;
    bool horn;
    std::size_t time_key;
  };
  const Case cases[] = {
      {0, 1, true, kHornAccel}, {0, 1, false, kDrumAccel}, {1, 0, true, kHornDecel}, {1, 0, false, kDrumDecel},
      {0, 2, true, kHornDecel}, {0, 2, false, kDrumDecel},
  };
  for (const Case& c : cases) {
    std::vector<double> v = defaults();
    v[kMode] = c.from_mode;
    RotarySpeaker s = speaker(v);
    const auto speed = [&] { return c.horn ? s.horn().speed : s.drum().speed; };
    const double start = speed();
    v[kMode] = c.to_mode;
    s.set(v);
    const double end = c.horn ? s.horn().speed_target : s.drum().speed_target;
    // A new mode moves the target alone; the speed stays put until process runs.
    EXPECT_EQ(speed(), start);
    // The times are in milliseconds: 270 ms at 48000 Hz is 12960 frames.
    const auto frames = static_cast<std::size_t>(std::round(v[c.time_key] * kRateF / 1000.0));
    for (std::size_t n = 0; n < frames; ++n) s.process(0.0f, 0.0f);
    // When the rotor slows, both differences are negative, so the ratio stays positive. For the
    // horn going from 0.88 to 6.65, the ninety percent point is about 6.07.
    EXPECT_NEAR((speed() - start) / (end - start), 0.9, 1e-3) << c.time_key << " " << c.to_mode;
    if (c.to_mode == 2) {
      // Ten ramp times in total must end at exactly 0. A ramp that leaves a tenth after each ramp
      // time would still hold 1e-10 of its start, so the speed has to land on the target and not
      // just approach it.
      for (std::size_t n = 0; n < 9 * frames; ++n) s.process(0.0f, 0.0f);
      EXPECT_EQ(speed(), 0.0);
    }
  }
}

// The frequency in 1 … 15 Hz at which the block envelope of `signal` swings
// most.
double envelope_rate(const std::vector<float>& signal, double rate) {
  // At 48000 Hz a block lasts 5 ms, giving 200 envelope values per second. The squared 120 Hz tone
  // ripples at 240 Hz, which folds to 40 Hz and so stays outside the 1 … 15 Hz scan.
  constexpr std::size_t kBlock = 240;
  std::vector<double> env;
  for (std::size_t b = 0; b + kBlock <= signal.size(); b += kBlock) {
    double e = 0.0;
    for (std::size_t i = 0; i < kBlock; ++i) e += double(signal[b + i]) * signal[b + i];
    env.push_back(std::sqrt(e / kBlock));
  }
  double mean = 0.0;
  for (const double e : env) mean += e;
  mean /= static_cast<double>(env.size());
  const double env_rate = rate / kBlock;
  double best = 0.0;
  double best_power = -1.0;
  for (double f = 1.0; f <= 15.0; f += 0.01) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t n = 0; n < env.size(); ++n) {
      const double w = 2.0 * std::numbers::pi * f * static_cast<double>(n) / env_rate;
      // Removing the mean keeps the constant level from leaking into the lowest frequencies and
      // winning the search.
      re += (env[n] - mean) * std::cos(w);
      im += (env[n] - mean) * std::sin(w);
    }
    if (re * re + im * im > best_power) {
      best_power = re * re + im * im;
      best = f;
    }
  }
  return best;
}

TEST(RotarySpeaker, AmplitudeSwingsAtTheRotorSpeed) {
  struct Case {
    double mode;
    double balance;
    double tone_hz;
    double rotor_hz;
  };
  // Horn alone on a treble tone, drum alone on a bass tone, both speeds.
  for (const Case c : {Case{1, 1, 4000, 6.65}, Case{0, 1, 4000, 2.4}, Case{1, -1, 120, 5.95}}) {
    std::vector<double> v = defaults();
    v[kMode] = c.mode;
    v[kBalance] = c.balance;
    // The default 0.88 Hz lies below the 1 Hz start of the scan, so the slow horn is set to 2.4
    // Hz.
    if (c.mode == 0) v[kHornSlow] = 2.4;
    RotarySpeaker s = speaker(v);
    std::vector<float> left;
    for (const auto& y : render(s, c.tone_hz, 4 * 48000)) left.push_back(y.first);
    // The first 24000 samples are dropped to let the output settle; the other 168000 give 700
    // envelope blocks.
    EXPECT_NEAR(envelope_rate({left.begin() + 24000, left.end()}, kRateF), c.rotor_hz, 0.1) << c.tone_hz;
  }
}

TEST(RotarySpeaker, DopplerShiftFollowsTheHornVelocity) {
  // A fast horn sweeps the delay by ±radius: the instantaneous frequency of a
  // treble tone swings by about tone × 2π × speed × radius / 343.
  std::vector<double> v = defaults();
  v[kMode] = 1;
  v[kBalance] = 1;
  v[kDirectivity] = 0;
  RotarySpeaker s = speaker(v);
  const double tone = 4000.0;
  const auto out = render(s, tone, 2 * 48000);
  // Zero-crossing periods over the second half.
  std::vector<double> crossings;
  for (std::size_t n = 48000; n + 1 < out.size(); ++n) {
    const float a = out[n].first;
    const float b = out[n + 1].first;
    // A straight line between the two samples places the crossing: a = −0.25 and b = 0.75 put it
    // 0.25 of a sample after n.
    if (a <= 0.0f && b > 0.0f) crossings.push_back(static_cast<double>(n) + a / (a - b));
  }
  double lowest = 1e9;
  double highest = 0.0;
  // Timing eight periods at once evens out errors in the crossings. At 4000 Hz that is 2 ms, short
  // against the horn's turn of about 150 ms, so the swing is hardly flattened.
  for (std::size_t i = 8; i < crossings.size(); i += 8) {
    const double hz = 8.0 * kRateF / (crossings[i] - crossings[i - 8]);
    lowest = std::fmin(lowest, hz);
    highest = std::fmax(highest, hz);
  }
  // This comes to about 83 Hz; the formula is approximate, hence the tolerance of a quarter.
  const double swing = tone * 2.0 * std::numbers::pi * 6.65 * 0.17 / 343.0;
  EXPECT_NEAR((highest - lowest) / 2.0, swing, 0.25 * swing);
}

TEST(RotarySpeaker, SilenceIgnoresTheAngleLines) {
  RotarySpeaker s = speaker(defaults());
  for (int n = 0; n < 100; ++n) s.process(0.0f, 0.0f);
  // The horn's angle is recorded even while the input is zero, so a silence test that counted
  // these lines would never succeed.
  EXPECT_GT(s.horn().angle_cos.nonzero(), 0u);
  EXPECT_TRUE(s.is_silent());
  s.process(1.0f, 1.0f);
  EXPECT_FALSE(s.is_silent());
  std::size_t n = 0;
  // The limit turns a tail that never ends into a failed expectation instead of an endless loop.
  while (!s.is_silent() && n < 10 * 48000) {
    s.process(0.0f, 0.0f);
    ++n;
  }
  EXPECT_LT(n, 10u * 48000u);
  EXPECT_EQ(s.process(0.0f, 0.0f), std::make_pair(0.0f, 0.0f));
}

TEST(RotarySpeaker, ModeSelectsTheSpeedTargets) {
  struct Case {
    double mode;
    double horn;
    double drum;
  };
  // A fraction is cut off, so 1.9 still means mode 1. Values outside 0 … 2 and NaN fall back to
  // mode 0, the slow speeds.
  const Case cases[] = {{0, 0.88, 0.68}, {1, 6.65, 5.95}, {1.9, 6.65, 5.95}, {2, 0, 0},
                        {3, 0.88, 0.68}, {-4, 0.88, 0.68}, {std::nan(""), 0.88, 0.68}, {1e9, 0.88, 0.68}};
  for (const Case& c : cases) {
    std::vector<double> v = defaults();
    v[kMode] = c.mode;
    const RotarySpeaker s = speaker(v);
    EXPECT_EQ(s.horn().speed_target, c.horn) << c.mode;
    EXPECT_EQ(s.drum().speed_target, c.drum) << c.mode;
  }
}

TEST(RotarySpeaker, ResetRunsTheRotorsAtTheirTargets) {
  std::vector<double> v = defaults();
  RotarySpeaker s = speaker(v);
  // A new speaker starts at its target speed, without a ramp from rest.
  EXPECT_EQ(s.horn().speed, 0.88);
  v[kMode] = 1;
  s.set(v);
  for (int n = 0; n < 100; ++n) s.process(0.3f, 0.1f);
  s.reset();
  // After 100 frames of a 270 ms ramp the horn is still far below 6.65, so reaching it exactly is
  // the work of reset.
  EXPECT_EQ(s.horn().speed, 6.65);
  EXPECT_EQ(s.drum().speed, 5.95);
  EXPECT_EQ(s.horn().phase, 0.0);
  EXPECT_EQ(s.horn().angle_cos.nonzero(), 0u);
  EXPECT_TRUE(s.is_silent());
}

} // namespace
} // namespace fx
