/*
 * Tests a reverb that runs in two modes, room and acoustic, through impulses, noise and direct
 * looks at its delay histories. Each mode takes its own list of values, with its own length and
 * order, so indexes such as v[2] mean different controls in the two. The tests build a room,
 * sometimes store new values, feed it frame by frame, and compare outputs, smoothed delays or ring
 * contents with numbers derived from the settings. Several also count allocations, which may
 * happen during construction but not while audio runs.
 */
#include "fx/spatial/room.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRate;

// Dry/wet, pre-delay, RT60, size, diffusion, balance, ratio, crossover, low
// cut, high cut, width, modulation rate, modulation depth.
std::vector<double> room_values() { return {0.25, 16, 2.1, 1, 0.78, 0.76, 0.48, 3900, 80, 10500, 1, 0.62, 0.15}; }
// Dry/wet, mid decay, pre-delay, size, reflection width, balance,
// diffusion, tail width, modulation rate, modulation depth, bass ratio, bass
// crossover, treble ratio, treble crossover, low cut, high cut, ducking
// depth, ducking recovery.
std::vector<double> acoustic_values() {
  return {0.25, 1.5, 18, 0.92, 0.72, 0.68, 0.75, 1.18, 0.46, 0.2, 0.82, 225, 0.55, 4100, 95, 9800, 4, 230};
}

// A late-only, unmodulated, full-band room of the given decay.
RoomReverb measuring_room(RoomMode mode, double rt60, double rate = kRate) {
  // Balance 1 leaves only the late part, ratio 1 gives both bands the same decay, and depth 0
  // stops the modulation, so the set RT60 is the only decay to measure.
  if (mode == RoomMode::room) {
    return RoomReverb::new_room(rate, std::vector<double>{1, 0, rt60, 1, 0.78, 1, 1, 3900, 0, 172800, 1, 0.62, 0});
  }
  // This list has another order: the decay comes second and the pre-delay third. Bass and treble
  // ratios of 1 and a ducking depth of 0 keep the decay even.
  return RoomReverb::new_acoustic(
      rate, std::vector<double>{1, rt60, 0, 1, 1, 1, 0.75, 1, 0.46, 0, 1, 225, 1, 4100, 0, 20000, 0, 230});
}

// RT60 from the backward-integrated energy decay between −5 and −25 dB of
// the response below about 1 kHz (the room's linear line reads also damp
// the top octaves a little on every pass, which is not the set decay).
double measured_rt60(RoomReverb& room, std::size_t frames, double rate) {
  std::vector<double> energy(frames);
  // One-pole coefficient for 1 kHz, about 0.123 at 48 kHz. Two such stages run in series for each
  // channel: lp[0] and lp[1] for the left, lp[2] and lp[3] for the right.
  const double k = 1.0 - std::exp(-2.0 * 3.141592653589793 * 1000.0 / rate);
  std::array<double, 4> lp{};
  for (std::size_t n = 0; n < frames; ++n) {
    const auto y = room.process_frame(n == 0 ? 1.0f : 0.0f, n == 0 ? 1.0f : 0.0f);
    lp[0] += (y.first - lp[0]) * k;
    lp[1] += (lp[0] - lp[1]) * k;
    lp[2] += (y.second - lp[2]) * k;
    lp[3] += (lp[2] - lp[3]) * k;
    energy[n] = lp[1] * lp[1] + lp[3] * lp[3];
  }
  // Turns the energies into sums from each frame to the end. The condition decrements n before the
  // body runs, so the first pass handles frames − 2 and n + 1 stays in range. At least one frame
  // is required.
  for (std::size_t n = frames - 1; n-- > 0;) energy[n] += energy[n + 1];
  const double total = energy[0];
  // The summed energy never rises, so the first frame at or below the level is the crossing. If
  // the response is too short to get there, the infinity makes the caller's comparison fail.
  auto crossing = [&](double db) {
    for (std::size_t n = 0; n < frames; ++n) {
      if (10.0 * std::log10(energy[n] / total) <= db) return static_cast<double>(n) / rate;
    }
    return std::numeric_limits<double>::infinity();
  };
  // From −5 to −25 dB is a fall of 20 dB, so three times that span is the time for 60 dB. An RT60
  // of 2.1 s takes 0.7 s between the two points.
  return 3.0 * (crossing(-25.0) - crossing(-5.0));
}

TEST(RoomLayout, EighteenHistoriesHoldTheLongestReads) {
  const auto layout = room_history_layouts(kRate);
  ASSERT_TRUE(layout.has_value());
  // 250 ms at 48 kHz is 12000 samples, with 3 added as for the other rings.
  EXPECT_EQ(layout->predelay.lines[0].samples, 12003u);
  EXPECT_EQ(layout->early.lines[0].samples, 2624u);  // ceil(2620.8) + 3
  EXPECT_EQ(layout->early.lines[1].samples, 3047u);
  EXPECT_EQ(layout->diffusers.lines[5].samples, 470u);  // ceil(466.08) + 3
  // Line 7: (2 × 62.98 + 2) ms.
  EXPECT_EQ(layout->lines.lines[7].samples, 6146u);  // ceil(6142.08) + 3
  EXPECT_EQ(layout->total.allocations, 18u);
  EXPECT_EQ(layout->total.bytes, layout->predelay.total.bytes + layout->early.total.bytes +
                                     layout->diffusers.total.bytes + layout->lines.total.bytes);

  const std::vector<double> r = room_values();
  const std::vector<double> a = acoustic_values();
  test_support::AllocationCounter counter;
  RoomReverb room = RoomReverb::new_room(kRate, r);
  EXPECT_EQ(counter.count(), 18u);
  counter.reset();
  RoomReverb acoustic = RoomReverb::new_acoustic(kRate, a);
  EXPECT_EQ(counter.count(), 18u);
  // Both modes get rings of the same length in the same order, so a test can use one index for a
  // history in either mode.
  for (std::size_t i = 0; i < RoomReverb::kHistories; ++i) {
    EXPECT_EQ(room.histories()[i]->length(), acoustic.histories()[i]->length());
  }
}

TEST(RoomReverb, LargestSizeAndModulationStayInsideTheRings) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (const double rate : {8000.0, 44100.0, 96000.0}) {
    std::vector<double> r = room_values();
    // Index 1 is the pre-delay here, while the acoustic list below has it at 2. Size and
    // modulation depth go to 2 and the modulation rate to 4 in both modes.
    r[1] = 250;
    r[3] = 2;
    r[11] = 4;
    r[12] = 2;
    std::vector<double> a = acoustic_values();
    a[2] = 250;
    a[3] = 2;
    a[8] = 4;
    a[9] = 2;
    RoomReverb room = RoomReverb::new_room(rate, r);
    RoomReverb acoustic = RoomReverb::new_acoustic(rate, a);
    // Created after both rooms, so the histories they allocate are not counted.
    test_support::AllocationCounter counter;
    for (int n = 0; n < 20000; ++n) {
      const float l = noise(random);
      const auto y = room.process_frame(l, -l);
      const auto z = acoustic.process_frame(l, l);
      ASSERT_TRUE(std::isfinite(y.first) && std::isfinite(z.second));
      // Storing, the silence check and both resets happen in the middle of the run so that the
      // counter covers them as well as the frames.
      if (n == 10000) {
        room.store_room(r);
        acoustic.store_acoustic(a);
        (void)room.is_silent();
        room.reset();
        acoustic.reset();
      }
    }
    EXPECT_EQ(counter.count(), 0u);
  }
}

TEST(RoomReverb, WrongCountsEndWithTheShapeMessage) {
  // The room takes 13 values, so 12 is one short. Below, those 13 are handed to the acoustic room,
  // which takes 18.
  const std::vector<double> twelve(12, 0.5);
  try {
    (void)RoomReverb::new_room(kRate, twelve);
    FAIL();
  } catch (const base::InvariantFailure& e) {
    EXPECT_EQ(e.message(), "room descriptor shape");
  }
  try {
    (void)RoomReverb::new_acoustic(kRate, room_values());
    FAIL();
  } catch (const base::InvariantFailure& e) {
    EXPECT_EQ(e.message(), "acoustic room descriptor shape");
  }
  RoomReverb room = RoomReverb::new_room(kRate, room_values());
  // Storing acoustic values into a room of the other mode ends the process, while a wrong count at
  // construction throws an exception that can be caught.
  EXPECT_DEATH(room.store_acoustic(acoustic_values()), "acoustic room");
}

TEST(RoomReverb, LineGainsFollowTheRt60) {
  std::vector<double> v = room_values();
  v[6] = 1.0;
  const RoomReverb room = RoomReverb::new_room(kRate, v);
  EXPECT_FLOAT_EQ(room.line_high_gain(7), 0.8128840f);
  EXPECT_EQ(room.line_high_gain(7), static_cast<float>(std::pow(10.0, -3.0 * 0.06298 / 2.1)));
  // With ratio 1 the two bands share one gain, so the stored difference is exactly zero.
  EXPECT_EQ(room.line_low_minus_high(7), 0.0f);
  // A ratio below 1 makes the high band die sooner.
  const RoomReverb damped = RoomReverb::new_room(kRate, room_values());
  // The ratio shortens the high band's RT60 to 2.1 × 0.48 = 1.008 s, which lowers its gain to
  // about 0.649.
  EXPECT_EQ(damped.line_high_gain(7), static_cast<float>(std::pow(10.0, -3.0 * 0.06298 / (2.1 * 0.48))));
  EXPECT_GT(damped.line_low_minus_high(7), 0.0f);
}

TEST(RoomReverb, DryWetZeroPassesTheInputWhileTheWetPathRuns) {
  std::mt19937 random(2);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<double> r = room_values();
  r[0] = 0;
  std::vector<double> a = acoustic_values();
  a[0] = 0;
  // The rooms are copied out of a braced list, so RoomReverb must stay copyable for this loop and
  // the one in the impulse test.
  for (RoomReverb room : {RoomReverb::new_room(kRate, r), RoomReverb::new_acoustic(kRate, a)}) {
    for (int n = 0; n < 4000; ++n) {
      const float l = noise(random);
      const float rr = noise(random);
      ASSERT_EQ(room.process_frame(l, rr), std::make_pair(l, rr));
    }
    // A room that skipped the wet path at dry/wet 0 would still be silent here, and raising the
    // control later would start from empty lines.
    EXPECT_FALSE(room.is_silent());
  }
}

TEST(RoomReverb, DiffusionZeroFeedsThePredelayedSignalToTheLines) {
  // No pre-delay and no low cut: an impulse enters every line at once as
  // 0.35355338 × 0.67 of the channel sum or difference.
  const float share = 0.35355338f * 0.67f;
  struct Case {
    double diffusion;
    bool plain;
  };
  for (const Case c : {Case{0.0, true}, Case{0.78, false}}) {
    RoomReverb room = RoomReverb::new_room(kRate, std::vector<double>{1, 0, 2.1, 1, c.diffusion, 0.76, 0.48, 3900, 0,
                                                                     10500, 1, 0.62, 0.15});
    // Only the right channel carries the impulse, so the channel sum is 1 and the left minus right
    // difference is −1. The expected entries therefore share one size, about 0.237, and differ
    // only in sign.
    room.process_frame(0.0f, 1.0f);
    const auto lines = room.histories();
    const std::array<float, 8> expected = {share, -share, share, -share, -share, share, -share, share};
    for (std::size_t i = 0; i < 8; ++i) {
      // The eight late lines are the last of the 18 histories, at indexes 10 to 17, and sample(1)
      // is the value written by the frame just processed.
      const float newest = lines[10 + i]->sample(1);
      if (c.plain) {
        EXPECT_EQ(newest, expected[i]) << i;
      } else {
        EXPECT_NE(newest, expected[i]) << i;
      }
    }
  }
}

TEST(RoomReverb, PredelayJumpsSlewInTheRoomAndCrossfadeInTheAcousticRoom) {
  std::vector<double> r = room_values();
  r[1] = 0;
  RoomReverb room = RoomReverb::new_room(kRate, r);
  r[1] = 250;
  room.store_room(r);
  for (int n = 1; n <= 1000; ++n) {
    room.process_frame(0.0f, 0.0f);
    // The room moves its pre-delay by 0.45 samples a frame, so after 1000 frames it has reached
    // 450 on the way to 12000.
    ASSERT_NEAR(room.smoothed_predelay(), 0.45 * n, 1e-9);
  }

  std::vector<double> a = acoustic_values();
  a[2] = 0;
  RoomReverb acoustic = RoomReverb::new_acoustic(kRate, a);
  a[2] = 250;
  acoustic.store_acoustic(a);
  const std::size_t glide = acoustic.predelay_glide().length();
  EXPECT_EQ(glide, 1152u);
  // The loop stops one frame short of the glide's 1152 frames (24 ms). The glide must still be
  // active through frame 1151 and become idle on the next.
  for (std::size_t n = 0; n + 1 < glide; ++n) {
    acoustic.process_frame(0.0f, 0.0f);
    ASSERT_FALSE(acoustic.predelay_glide().is_idle());
    ASSERT_EQ(acoustic.predelay_glide().to(), 12000.0);
  }
  acoustic.process_frame(0.0f, 0.0f);
  EXPECT_TRUE(acoustic.predelay_glide().is_idle());
  // On the frame that ends the glide the reported delay is still just short of the target; it
  // takes the exact value one frame later.
  EXPECT_GT(acoustic.smoothed_predelay(), 11999.9);
  EXPECT_LT(acoustic.smoothed_predelay(), 12000.0);
  acoustic.process_frame(0.0f, 0.0f);
  EXPECT_EQ(acoustic.smoothed_predelay(), 12000.0);
}

TEST(RoomReverb, MeasuredDecayMatchesTheSetRt60) {
  for (const RoomMode mode : {RoomMode::room, RoomMode::acoustic}) {
    for (const double rt60 : {0.5, 2.1, 8.0}) {
      const double rate = kRate;
      RoomReverb room = measuring_room(mode, rt60, rate);
      // The response covers one and a half times the RT60, a fall of about 90 dB. The energy cut
      // off at its end is then far too small to shift the −25 dB crossing.
      const double measured = measured_rt60(room, static_cast<std::size_t>(1.5 * rt60 * rate), rate);
      EXPECT_NEAR(measured, rt60, 0.1 * rt60) << static_cast<int>(mode) << " " << rt60;
    }
  }
}

TEST(RoomReverb, ImpulseTailEndsInExactSilence) {
  for (RoomReverb room : {RoomReverb::new_room(kRate, room_values()), RoomReverb::new_acoustic(kRate, acoustic_values())}) {
    room.process_frame(1.0f, -0.5f);
    std::size_t n = 0;
    // The limit is one minute of frames. The check after the loop tells a tail that ended from one
    // that ran into the limit.
    while (!room.is_silent() && n < 60 * 48000) {
      room.process_frame(0.0f, 0.0f);
      ++n;
    }
    EXPECT_LT(n, 60u * 48000u);
    EXPECT_EQ(room.process_frame(0.0f, 0.0f), std::make_pair(0.0f, 0.0f));
    struct Case {
      float value;
    };
    for (const Case c : {Case{std::numeric_limits<float>::denorm_min()}, Case{std::numeric_limits<float>::quiet_NaN()}}) {
      // damping_state returns a reference, so the test can plant a value in an otherwise silent
      // room. Even the smallest subnormal and a NaN must count as sound, and clearing the state
      // must bring silence back.
      room.damping_state(3) = c.value;
      EXPECT_FALSE(room.is_silent());
      room.damping_state(3) = 0.0f;
    }
    EXPECT_TRUE(room.is_silent());
  }
}

TEST(RoomReverb, FullScaleNoiseAtTheLongestDecayStaysBounded) {
  // The low rate keeps five minutes of audio down to 2.4 million frames.
  constexpr std::size_t kLowRate = 8000;
  std::vector<double> v = room_values();
  v[2] = 20;
  RoomReverb room = RoomReverb::new_room(static_cast<double>(kLowRate), v);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::array<double, 5> minute_energy{};
  for (std::size_t n = 0; n < 5 * 60 * kLowRate; ++n) {
    const auto y = room.process_frame(noise(random), noise(random));
    ASSERT_TRUE(std::isfinite(y.first) && std::isfinite(y.second)) << n;
    // A minute is 480000 frames, so the division gives a minute index from 0 to 4.
    minute_energy[n / (60 * kLowRate)] += double(y.first) * y.first + double(y.second) * y.second;
  }
  // With a 20 s decay the level has settled long before the fourth minute. The RMS levels of the
  // last two minutes must agree within 10 percent, which a slow build-up in the loop would break.
  EXPECT_NEAR(std::sqrt(minute_energy[4] / minute_energy[3]), 1.0, 0.1);
}

TEST(RoomReverb, AcousticFeedbackReadsIgnoreTheModulation) {
  // The modulation moves only the output taps: the lines stay identical.
  std::vector<double> still = acoustic_values();
  still[9] = 0;
  std::vector<double> moving = acoustic_values();
  moving[9] = 2;
  RoomReverb a = RoomReverb::new_acoustic(kRate, still);
  RoomReverb b = RoomReverb::new_acoustic(kRate, moving);
  std::mt19937 random(9);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  bool outputs_differ = false;
  for (int n = 0; n < 6000; ++n) {
    const float l = noise(random);
    const float r = noise(random);
    outputs_differ = outputs_differ || a.process_frame(l, r) != b.process_frame(l, r);
  }
  EXPECT_TRUE(outputs_differ);
  for (std::size_t i = 0; i < RoomReverb::kHistories; ++i) {
    const auto x = a.histories()[i]->samples();
    const auto y = b.histories()[i]->samples();
    // Only the first range has an end here, so both rings must have the same length; they do, as
    // both rooms have one rate.
    ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin())) << i;
  }
  // In the room the modulation moves the feedback delays as well.
  std::vector<double> r0 = room_values();
  r0[12] = 0;
  std::vector<double> r2 = room_values();
  r2[12] = 2;
  RoomReverb c = RoomReverb::new_room(kRate, r0);
  RoomReverb d = RoomReverb::new_room(kRate, r2);
  for (int n = 0; n < 6000; ++n) {
    const float l = noise(random);
    c.process_frame(l, l);
    d.process_frame(l, l);
  }
  // Index 17 is the last late line. One line that differs is enough to show that the modulation
  // reaches the feedback path.
  const auto x = c.histories()[17]->samples();
  const auto y = d.histories()[17]->samples();
  EXPECT_FALSE(std::equal(x.begin(), x.end(), y.begin()));
}

TEST(RoomReverb, CrossTapsReadTheEarlyHistoryBeforeTheFrameWrites) {
  // An impulse on the right reaches the left tap (right history at 7.9 ms ×
  // size) when it is floor(delay) − 1 samples old before the frame's write:
  // the cubic read's first point.
  std::vector<double> a = acoustic_values();
  // Pre-delay and low cut are both set to 0, so neither should hold back or reshape the impulse on
  // its way to the early histories.
  a[2] = 0;
  a[14] = 0;
  RoomReverb room = RoomReverb::new_acoustic(kRate, a);
  // 0.92 × 379.2 is 348.864 samples, so the first point of the cubic read is 347 back and the tap
  // should first respond on frame 347. The 400 frames below leave room for that.
  const double delay = a[3] * (7.9 * kRate / 1000.0);
  const int first = static_cast<int>(std::floor(delay)) - 1;
  int seen = -1;
  for (int n = 0; n < 400 && seen < 0; ++n) {
    room.process_frame(0.0f, n == 0 ? 1.0f : 0.0f);
    // The search stops at the first frame with a nonzero left tap. If none comes, seen stays −1
    // and the comparison fails.
    if (room.cross_taps().first != 0.0f) seen = n;
  }
  EXPECT_EQ(seen, first);
}

} // namespace
} // namespace fx
