/*
 * Pins down the recording error codes and the two limit checks. The first test treats an error's
 * numeric value as an index into a table of messages, so reordering the enum or rewording a
 * message fails here. The second probes the accepted ranges at and just beyond their ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "dsp/recording/errors.hpp"

namespace {

using dsp::RecordingError;

TEST(RecordingErrorTest, EveryValueHasItsMessage) {
  const std::string_view messages[] = {
      "recording sample rate must be8..=384kHz",
      "recording capacity exceeds16384 commands",
      "recording writer is still active",
      "recording queue has unread commands",
      "take metadata, frame order or execution order is invalid",
      "take contains an explicit recording gap",
      "take exceeds the portable command/byte limit",
      "invalid or truncated performance file",
      "unsupported performance file version",
      "replay engine sample rate does not match the take",
      "replay block extends beyond the take or exhausts its frame clock",
      "replay block needs more preallocated command slots",
      "a saved graph replacement was refused; project replay cannot continue",
      "DSP rendering stopped after a committed frame and command prefix",
      "replacement snapshot capacity or byte budget is exhausted",
      "replacement recording identities are exhausted",
  };
  // The assertions fix the one-byte size and two numeric positions at compile time: 13 must stay
  // the stopped render and 15, the last entry, the exhausted identities.
  static_assert(sizeof(RecordingError) == 1);
  static_assert(static_cast<int>(RecordingError::RenderStopped) == 13);
  static_assert(static_cast<int>(RecordingError::IdentitiesExhausted) == 15);
  for (std::uint8_t value = 0; value < 16; ++value) {
    const auto error = static_cast<RecordingError>(value);
    EXPECT_EQ(display_text(error), messages[value]) << int(value);
    // Both lookup functions must give the same text for a code.
    EXPECT_EQ(dsp::message_of(error), messages[value]) << int(value);
  }
}

TEST(RecordingErrorTest, LimitsAreInclusive) {
  struct Case {
    std::uint32_t rate;
    bool accepted;
  };
  // Both ends, 8000 and 384000, are accepted, and their outer neighbours are refused.
  for (const Case c : {Case{7999, false}, Case{8000, true}, Case{48000, true}, Case{384000, true},
                       Case{384001, false}, Case{0, false}}) {
    EXPECT_EQ(dsp::check_recording_sample_rate(c.rate).has_value(), c.accepted) << c.rate;
  }
  EXPECT_TRUE(dsp::check_recording_capacity(16384).has_value());
  // Zero is a valid capacity, although a zero sample rate is not.
  EXPECT_TRUE(dsp::check_recording_capacity(0).has_value());
  const auto over = dsp::check_recording_capacity(16385);
  // This must stop the test on failure, because the next line reads the error.
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(display_text(over.error()), "recording capacity exceeds16384 commands");
  EXPECT_EQ(dsp::check_recording_sample_rate(400000).error(), RecordingError::SampleRateOutOfRange);
}

} // namespace
