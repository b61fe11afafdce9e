/*
 * Exercises the transport that turns a frame count into a quarter-note position: the anchor plus
 * the quarter notes elapsed at the current tempo and rate. Accepted changes normally fold the
 * elapsed frames into the anchor and restart the count at 0, so the position does not jump;
 * requests that change nothing must leave the count alone. The later tests check the conversion of
 * 128-bit frame counts to double, and the beat phase, which follows the elapsed quarter notes and
 * not the anchor.
 */
#include "synth/trigger_delay/clock/transport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using synth::TransportError;
using synth::TransportUpdate;
using synth::VoiceTransport;

// The largest accepted position, in either direction. Doubles above it are 2 apart, so kTwo53 +
// 2.0 is the first value out of range; adding 1 would round back to the limit.
constexpr double kTwo53 = 9007199254740992.0;

// At 120 BPM and 48 kHz a quarter note lasts 24000 frames, so the position is 3 + frames / 24000.
// The expected values below follow from that.
VoiceTransport playing(unsigned __int128 frames) {
  VoiceTransport t;
  t.frames = frames;
  t.anchor = 3.0;
  t.tempo = 120.0;
  t.rate = 48000.0;
  t.running = 1;
  return t;
}

TEST(TransportValidate, TempoBounds) {
  const VoiceTransport current = playing(24000);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1000000.5 sits just above the upper limit, which is itself accepted further down; 0 is
  // excluded. The update's fields are position, tempo and running byte, in that order.
  for (const double tempo : {0.0, -120.0, nan, inf, 1000000.5}) {
    const auto result = synth::transport::validate_tempo(current, {std::nullopt, tempo, 1});
    ASSERT_FALSE(result.has_value()) << tempo;
    EXPECT_EQ(result.error(), TransportError::TempoOutOfRange);
    EXPECT_EQ(synth::display_text(result.error()), "tempo must be finite and in (0, 1000000] BPM");
  }
  const auto top = synth::transport::validate_tempo(current, {std::nullopt, 1000000.0, 1});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->tempo, 1000000.0);
  // The half second at 120 BPM folded into the anchor.
  EXPECT_EQ(top->anchor, 4.0);
  EXPECT_EQ(top->frames, 0u);
}

TEST(TransportValidate, PositionBoundsAndPrecedence) {
  const VoiceTransport current = playing(100);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double position : {kTwo53 + 2.0, -(kTwo53 + 2.0), nan, std::numeric_limits<double>::infinity()}) {
    // The position is checked before the tempo.
    const auto result = synth::transport::validate_tempo(current, {position, 0.0, 1});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TransportError::PositionOutOfRange);
    EXPECT_EQ(synth::display_text(result.error()), "quarter-note position outside the supported finite range");
  }
  // Both limits are inclusive. A given position replaces the old one outright, so the 100 frames
  // already elapsed are dropped and not added to it.
  for (const double position : {kTwo53, -kTwo53}) {
    const auto result = synth::transport::validate_tempo(current, {position, std::nullopt, 0});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->anchor, position);
    EXPECT_EQ(result->frames, 0u);
    EXPECT_EQ(result->tempo, 120.0);  // a missing tempo keeps the current one
    EXPECT_EQ(result->running, 0);
  }
}

// 36000 frames are 1.5 quarter notes, which moves the anchor from 3 to 4.5 when the transport
// stops.
TEST(TransportValidate, RunningByteAloneRebasesWithoutMoving) {
  const VoiceTransport current = playing(36000);
  const auto stopped = synth::transport::validate_tempo(current, {std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->frames, 0u);
  EXPECT_EQ(stopped->running, 0);
  EXPECT_EQ(stopped->position(), current.position());
  EXPECT_EQ(stopped->anchor, 4.5);

  // Repeating the current tempo and running byte must return the transport untouched, with its
  // 36000 frames still counted and nothing folded.
  const auto unchanged = synth::transport::validate_tempo(current, {std::nullopt, 120.0, 1});
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, current);
}

TEST(TransportRate, RoundsClampsAndKeepsThePosition) {
  struct Case {
    float rate;
    double stored;
  };
  // Finite rates are rounded and held to 8000..384000. Negative infinity takes the 48000 default
  // like NaN; it is not clamped to the lower limit.
  const Case cases[] = {
      {44100.4f, 44100.0},
      {1000.0f, 8000.0},
      {1e9f, 384000.0},
      {std::numeric_limits<float>::quiet_NaN(), 48000.0},
      {-std::numeric_limits<float>::infinity(), 48000.0},
  };
  for (const Case& c : cases) {
    VoiceTransport t = playing(12345);
    // None of the cases ends at 96000, so each one is a real change. The 12345 frames are worth
    // 0.2571875 quarter notes at this rate and must be folded in before the new rate applies, or
    // the same frames would stand for a different length.
    t.rate = 96000.0;
    const double before = t.position();
    const VoiceTransport answered = t.set_rate(c.rate);
    EXPECT_EQ(t.rate, c.stored) << c.rate;
    EXPECT_EQ(answered, t);
    EXPECT_EQ(t.frames, 0u);
    EXPECT_EQ(t.position(), before);
  }
  // 48000.2 rounds to the rate already set, so this counts as no change and the 777 frames stay.
  VoiceTransport same = playing(777);
  EXPECT_EQ(same.set_rate(48000.2f), playing(777));
}

TEST(TransportFrames, ConvertRoundedToNearest) {
  // Between 2^53 and 2^54 doubles are 2 apart, so both odd offsets are ties and go to the even
  // neighbour: +1 down to 2^53, +3 up to 2^53 + 4. The largest count, 2^128 - 1, rounds up to
  // 2^128.
  const unsigned __int128 two53 = static_cast<unsigned __int128>(1) << 53;
  EXPECT_EQ(synth::frames_to_double(two53 + 1), kTwo53);
  EXPECT_EQ(synth::frames_to_double(two53 + 3), kTwo53 + 4.0);
  const unsigned __int128 huge = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(synth::frames_to_double(huge), std::ldexp(1.0, 128));
}

TEST(BeatPhase, LockedToElapsedQuarterNotes) {
  // 1.25 quarter notes at 120 BPM and 48 kHz: 30000 frames.
  VoiceTransport t = playing(30000);
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.0, 4.0, 0.0f), 0.0);
  // 1.25 quarter notes times 4 gives 5; adding 0.25 and 0.5 makes 5.75, and the fraction 0.75 is
  // kept. The multiplier applies to the elapsed time alone, not to the two offsets.
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.25, 4.0, 0.5f), 0.75);
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.0, 1.0, 0.0f), 0.25);
  // Phase non-finite counts as 0, above 1 as 1; the sum wraps into [0, 1).
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.0, 1.0, std::numeric_limits<float>::quiet_NaN()), 0.25);
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.0, 1.0, 3.0f), 0.25);
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, -0.5, 1.0, 0.0f), 0.75);
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.75, 1.0, 0.0f), 0.0);
  // The anchor does not enter.
  t.anchor = 1000.3;
  EXPECT_EQ(synth::trigger_clock::beat_phase(t, 0.0, 1.0, 0.0f), 0.25);
  // A result that rounds to exactly 1 becomes 0.
  VoiceTransport start = playing(0);
  // -1e-17 wrapped upwards is closer to 1 than to any smaller double, so the wrap alone would
  // leave [0, 1).
  EXPECT_EQ(synth::trigger_clock::beat_phase(start, -1e-17, 1.0, 0.0f), 0.0);
}

}  // namespace
