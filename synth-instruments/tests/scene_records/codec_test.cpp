/*
 * Compares the bytes that the scene encoders append with hand-written expectations, then checks
 * what happens when a buffer has no room. Each put call appends to the buffer given as its last
 * argument and returns a result that tests true on success and carries a SceneAppendError on
 * failure. Refusal is provoked by denying heap allocation and by filling a buffer close to
 * SCENE_BUFFER_LIMIT, and both must report LimitReached. A single value or byte run goes in whole
 * or not at all, while composites keep the parts written before the failing one.
 */
#include "synth/scene_records/codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "synth/trigger_delay/clock/transport.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::SCENE_BUFFER_LIMIT;
using synth::SceneBuffer;
namespace codec = synth::scene_codec;

TEST(SceneAppenders, LittleEndianAndComposites) {
  SceneBuffer buffer;
  ASSERT_TRUE(codec::put_u8(0xAB, buffer));
  ASSERT_TRUE(codec::put_u32(0x01020304u, buffer));
  ASSERT_TRUE(codec::put_u64(0x1122334455667788ull, buffer));
  ASSERT_TRUE(codec::put_f32(1200.0f, buffer));
  const std::uint8_t run[] = {9, 8, 7};
  ASSERT_TRUE(codec::put_bytes(run, buffer));
  ASSERT_TRUE(codec::put_u32x4({1, 2, 3, 0xFFFFFFFFu}, buffer));
  // An absent optional costs a single 0 byte; a present one is a 1 followed by the eight value
  // bytes, low byte first.
  ASSERT_TRUE(codec::put_optional_u64(std::nullopt, buffer));
  ASSERT_TRUE(codec::put_optional_u64(5, buffer));
  const SceneBuffer expected = {
      0xAB, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
      0x00, 0x00, 0x96, 0x44,  // 1200.0f
      9, 8, 7,
      1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
      0,
      1, 5, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(buffer, expected);

  SceneBuffer record;
  synth::SceneSettingsRecord settings;
  for (std::uint32_t i = 0; i < 11; ++i) settings.words[i] = i + 1;
  settings.trailing = {0xA, 0xB, 0xC};
  ASSERT_TRUE(codec::put_settings_record(settings, record));
  // Eleven words of 4 bytes plus 3 trailing bytes give 47. The eleventh word starts at 10 * 4 =
  // 40, and its low byte comes first, so record[40] is 11.
  ASSERT_EQ(record.size(), 47u);
  EXPECT_EQ(record[40], 11);
  EXPECT_EQ((std::vector<std::uint8_t>(record.end() - 3, record.end())), (std::vector<std::uint8_t>{0xA, 0xB, 0xC}));
}

TEST(SceneAppenders, TransportUpdateRecord) {
  struct Case {
    synth::TransportUpdate update;
    SceneBuffer bytes;
  };
  // Each optional double is a flag byte, followed by its eight bytes only when set, and one more
  // byte closes the record. 4.0 is 0x4010000000000000, so low byte first it ends in 0x10, 0x40,
  // and the first record takes 9 + 1 + 1 = 11 bytes.
  const Case cases[] = {
      {{4.0, std::nullopt, 1}, {0x01, 0, 0, 0, 0, 0, 0, 0x10, 0x40, 0x00, 0x01}},
      {{std::nullopt, std::nullopt, 0}, {0, 0, 0}},
      {{std::nullopt, 120.0, 1}, {0, 1, 0, 0, 0, 0, 0, 0, 0x5E, 0x40, 1}},
  };
  for (const Case& c : cases) {
    SceneBuffer buffer;
    ASSERT_TRUE(codec::put_transport_update(c.update, buffer));
    EXPECT_EQ(buffer, c.bytes);
  }
  SceneBuffer both;
  ASSERT_TRUE(codec::put_transport_update({-1.5, 90.0, 1}, both));
  // Two flags with their doubles and the closing byte: 9 + 9 + 1.
  EXPECT_EQ(both.size(), 19u);
}

// A buffer that cannot grow fails as one at the limit does and keeps what it
// had; an append that fits the capacity already there still succeeds.
TEST(SceneAppenders, ARefusedReservationFailsLikeTheLimit) {
  SceneBuffer buffer = {1, 2, 3};
  // Spare capacity would let a small append succeed without allocating, so it is dropped before
  // allocations are refused.
  buffer.shrink_to_fit();
  const SceneBuffer before = buffer;
  synth::SceneSettingsRecord settings;
  const std::vector<std::uint8_t> run(5, 9);
  {
    // Everything that allocates for the test itself, such as run and before, has to exist before
    // this object does. The braced list evaluates its calls in order on the same buffer.
    const test_support::RefuseLargeAllocations refuse(1);
    const auto cases = {
        codec::put_u8(9, buffer),
        codec::put_u32(9, buffer),
        codec::put_u64(9, buffer),
        codec::put_bytes(run, buffer),
        codec::put_u32x4({1, 2, 3, 4}, buffer),
        codec::put_u32x11({}, buffer),
        codec::put_settings_record(settings, buffer),
    };
    for (const synth::SceneAppend& appended : cases) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), synth::SceneAppendError::LimitReached);
    }
  }
  // The composites leave nothing behind here either, because their very first word is already
  // refused.
  EXPECT_EQ(buffer, before);

  SceneBuffer roomy;
  roomy.reserve(16);
  const test_support::RefuseLargeAllocations refuse(1);
  EXPECT_TRUE(codec::put_u64(7, roomy));
  // Two of the four words still fit the 16 bytes reserved; they stay.
  EXPECT_FALSE(codec::put_u32x4({}, roomy));
  EXPECT_EQ(roomy.size(), 16u);
}

// One buffer of nearly SCENE_BUFFER_LIMIT bytes, shared by the limit cases.
class SceneLimit : public ::testing::Test {
 protected:
  // Reserving the whole limit once means the resizes and appends below never move or regrow the
  // 256 MiB block.
  static void SetUpTestSuite() {
    buffer_ = new SceneBuffer();
    buffer_->reserve(SCENE_BUFFER_LIMIT);
  }
  static void TearDownTestSuite() {
    delete buffer_;
    buffer_ = nullptr;
  }
  // The shared buffer with `left` bytes below the limit.
  static SceneBuffer& with_left(std::size_t left) {
    // Growing fills with zeros, but bytes already below the new size keep what earlier cases
    // wrote, so tests should look only at bytes they appended. left must not exceed the limit, or
    // the unsigned subtraction wraps.
    buffer_->resize(SCENE_BUFFER_LIMIT - left);
    return *buffer_;
  }

  static SceneBuffer* buffer_;
};

SceneBuffer* SceneLimit::buffer_ = nullptr;

TEST_F(SceneLimit, SingleAppendsFitExactlyOrWriteNothing) {
  SceneBuffer& four = with_left(4);
  ASSERT_TRUE(codec::put_u32(0xDEADBEEFu, four));
  EXPECT_EQ(four.size(), SCENE_BUFFER_LIMIT);
  EXPECT_EQ(four.size(), 268435456u);
  // The most significant byte is written last, so 0xDE ends the buffer.
  EXPECT_EQ(four.back(), 0xDE);
  const auto refused = codec::put_u8(1, four);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), synth::SceneAppendError::LimitReached);
  EXPECT_EQ(synth::display_text(refused.error()), "scene exceeds its bounded document/assets/notes limit");
  EXPECT_EQ(four.size(), SCENE_BUFFER_LIMIT);
  EXPECT_TRUE(codec::put_bytes({}, four));  // an empty run fits even at the limit

  // This is the same vector that four refers to; with_left rewinds it, so sizes have to be checked
  // before the next call.
  SceneBuffer& three = with_left(3);
  EXPECT_FALSE(codec::put_u32(1, three));
  EXPECT_EQ(three.size(), SCENE_BUFFER_LIMIT - 3);
  // The refused word used up none of the three free bytes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(codec::put_u8(7, three));
  EXPECT_EQ(three.size(), SCENE_BUFFER_LIMIT);

  EXPECT_TRUE(codec::put_u64(1, with_left(8)));
  SceneBuffer& seven = with_left(7);
  EXPECT_FALSE(codec::put_u64(1, seven));
  EXPECT_EQ(seven.size(), SCENE_BUFFER_LIMIT - 7);

  const std::uint8_t run[5] = {};
  SceneBuffer& short_run = with_left(4);
  EXPECT_FALSE(codec::put_bytes(run, short_run));
  EXPECT_EQ(short_run.size(), SCENE_BUFFER_LIMIT - 4);
  EXPECT_TRUE(codec::put_bytes(std::span(run, 4), short_run));

  SceneBuffer& optional = with_left(8);
  // The flag takes one of the eight free bytes, leaving seven for an eight-byte value, which is
  // refused.
  EXPECT_FALSE(codec::put_optional_u64(9, optional));
  EXPECT_EQ(optional.size(), SCENE_BUFFER_LIMIT - 7);  // the presence byte stays
}

TEST_F(SceneLimit, CompositesKeepThePartsBeforeTheFailingOne) {
  // Twelve bytes hold words 1, 2 and 3. Word 3 begins four bytes before the end with its low byte,
  // so the last byte is its zero high byte.
  SceneBuffer& twelve = with_left(12);
  EXPECT_FALSE(codec::put_u32x4({1, 2, 3, 4}, twelve));
  EXPECT_EQ(twelve.size(), SCENE_BUFFER_LIMIT);
  EXPECT_EQ(twelve.back(), 0);
  EXPECT_EQ(twelve[SCENE_BUFFER_LIMIT - 4], 3);

  // Eleven words and two trailing bytes fit in 46; the third byte is refused.
  synth::SceneSettingsRecord settings;
  settings.trailing = {1, 2, 3};
  SceneBuffer& forty_six = with_left(46);
  EXPECT_FALSE(codec::put_settings_record(settings, forty_six));
  EXPECT_EQ(forty_six.size(), SCENE_BUFFER_LIMIT);
  EXPECT_EQ(forty_six.back(), 2);
}

}  // namespace
