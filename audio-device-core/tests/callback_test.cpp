/*
 * Checks the device buffer fill and the callbacks around it with a scripted source in place of an
 * engine. The tests build a render state, fill a buffer directly or through a callback, then
 * compare the samples and what the source recorded about its calls. They cover format conversion,
 * channel mapping, the handoff, chunk timing, thread promotion and freedom from allocation.
 */
#include "audio/stream/callback.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/device/priority.hpp"
#include "fakes.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using audio::DeviceCallbackState;
using audio::testing::ScriptedSource;

// The source's shared record is held by the test as well, so calls and levels can be read after
// the state has taken its source, and even after it is destroyed.
DeviceCallbackState make_state(std::shared_ptr<ScriptedSource::Shared> source, std::size_t frames,
                               std::size_t channels, bool waveform = false) {
  std::optional<pcm::WaveformCaptureWriter> capture;
  if (waveform) capture.emplace(std::move(*pcm::WaveformCaptureWriter::create(48000)));
  audio::EngineOutputState out{pcm::RenderSource(std::make_unique<ScriptedSource>(std::move(source))),
                               std::move(capture), 48000};
  return DeviceCallbackState(std::move(out), frames, channels, std::nullopt);
}

// Sends one stereo frame through the whole fill rather than the converter alone, so the results
// include the clamping and the replacement of non-finite values. The left sample is returned.
template <class T>
T convert(float left, float right = 0.0f) {
  auto source = std::make_shared<ScriptedSource::Shared>();
  source->left = left;
  source->right = right;
  auto state = make_state(source, 4, 2);
  std::vector<T> buffer(2);
  audio::callback::fill_device_buffer(std::span<T>(buffer), state, std::nullopt, 48000);
  return buffer[0];
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DeviceCallback, ConvertsEachFormatWithSaturation) {
  EXPECT_EQ(convert<std::int8_t>(1.0f), 127);
  EXPECT_EQ(convert<std::int8_t>(-1.0f), -128);
  EXPECT_EQ(convert<std::int8_t>(0.5f), 64);
  EXPECT_EQ(convert<std::uint8_t>(0.0f), 128);
  EXPECT_EQ(convert<std::uint8_t>(1.0f), 255);
  EXPECT_EQ(convert<std::uint8_t>(-1.0f), 0);
  EXPECT_EQ(convert<std::int16_t>(1.0f), 32767);
  EXPECT_EQ(convert<std::int16_t>(-1.0f), -32768);
  EXPECT_EQ(convert<std::int16_t>(0.00001f), 0); // truncation toward zero
  // Scaling gives about -1.31, which is cut to -1; rounding down would have given -2.
  EXPECT_EQ(convert<std::int16_t>(-0.00004f), -1);
  // Infinity counts as unplayable and becomes silence, whereas the finite 3.0 in the next line is
  // clamped to full scale.
  EXPECT_EQ(convert<std::int16_t>(kInf), 0);
  EXPECT_EQ(convert<std::int16_t>(3.0f), 32767);
  EXPECT_EQ(convert<std::uint16_t>(1.0f), 65535);
  EXPECT_EQ(convert<std::uint16_t>(0.0f), 32768);
  EXPECT_EQ(convert<std::int32_t>(1.0f), 2147483647);
  EXPECT_EQ(convert<std::int32_t>(-1.0f), std::numeric_limits<std::int32_t>::min());
  // Half of 2147483648 is 1 << 30, exact in float, so no saturation is involved.
  EXPECT_EQ(convert<std::int32_t>(0.5f), 1 << 30);
  EXPECT_EQ(convert<std::uint32_t>(1.0f), 4294967295u);
  EXPECT_EQ(convert<std::uint32_t>(0.0f), 2147483648u);
  EXPECT_EQ(convert<std::int64_t>(1.0f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(convert<std::int64_t>(-1.0f), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(convert<std::uint64_t>(1.0f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(convert<std::uint64_t>(0.0f), 1ull << 63);
  // Float output gets no scaling, but the clamp to -1 still applies.
  EXPECT_EQ(convert<float>(-2.0f), -1.0f);
  EXPECT_EQ(convert<float>(kNaN), 0.0f);
  EXPECT_EQ(convert<double>(0.1f), static_cast<double>(0.1f));
}

TEST(DeviceCallback, NonFiniteSamplesAreSilenceOnTheirOwnChannel) {
  auto source = std::make_shared<ScriptedSource::Shared>();
  source->left = kNaN;
  source->right = 0.5f;
  auto state = make_state(source, 8, 2);
  std::vector<std::int16_t> buffer(4);
  audio::callback::fill_device_buffer(std::span<std::int16_t>(buffer), state, std::nullopt, 48000);
  // The right channel keeps 0.5 * 32768 = 16384 in both frames, so the NaN on the left does not
  // spread to its neighbour.
  EXPECT_EQ(buffer, (std::vector<std::int16_t>{0, 16384, 0, 16384}));
}

// One and zero channels both give the average, (0.5 + 0.25) / 2 = 0.375; channels past the second
// are silent.
TEST(DeviceCallback, MapsChannelsAndSilencesPartialFrames) {
  struct Case {
    std::size_t channels;
    std::size_t samples;
    std::vector<float> expected;
  };
  // left 0.5, right 0.25
  const Case cases[] = {
      {0, 2, {0.375f, 0.375f}},
      {1, 3, {0.375f, 0.375f, 0.375f}},
      {2, 5, {0.5f, 0.25f, 0.5f, 0.25f, 0.0f}},
      {4, 8, {0.5f, 0.25f, 0.0f, 0.0f, 0.5f, 0.25f, 0.0f, 0.0f}},
      {4, 3, {0.0f, 0.0f, 0.0f}}, // shorter than a frame: nothing is rendered
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<ScriptedSource::Shared>();
    source->left = 0.5f;
    source->right = 0.25f;
    auto state = make_state(source, 16, c.channels);
    // The 9.0 filling would show up in the comparison if the fill skipped a sample.
    std::vector<float> buffer(c.samples, 9.0f);
    audio::callback::fill_device_buffer(std::span<float>(buffer), state, std::nullopt, 48000);
    EXPECT_EQ(buffer, c.expected) << c.channels << " channels, " << c.samples << " samples";
    // Integer division drops the partial frame: 5 samples on 2 channels render 2 frames, and 3
    // samples on 4 channels render none.
    EXPECT_EQ(source->rendered_frames.load(), c.samples / (c.channels < 1 ? 1 : c.channels));
  }
}

// Two slots are used: an empty one, then a filled one shared by two callbacks of different
// formats, of which the first to be called gets the state.
TEST(DeviceCallback, SilenceBeforeTheHandOffAndOnlyOneClosureTakesTheState) {
  auto handoff = std::make_shared<audio::CallbackHandoff>();
  auto silent = audio::callback::data_callback(audio::SampleFormat::U16, handoff, 48000);
  std::vector<std::uint16_t> u16(6, 1);
  silent->on_data(u16.data(), u16.size(), {});
  EXPECT_EQ(u16, std::vector<std::uint16_t>(6, 32768)); // the slot is empty: silence, and the flag is taken
  EXPECT_EQ(handoff->taken.load(), 1);

  auto source = std::make_shared<ScriptedSource::Shared>();
  auto second = std::make_shared<audio::CallbackHandoff>();
  second->state.emplace(make_state(source, 16, 2));
  auto first = audio::callback::data_callback(audio::SampleFormat::F32, second, 48000);
  auto late = audio::callback::data_callback(audio::SampleFormat::U8, second, 48000);
  std::vector<float> f32(4);
  first->on_data(f32.data(), f32.size(), {});
  EXPECT_EQ(f32, (std::vector<float>{0.25f, -0.25f, 0.25f, -0.25f}));
  // Taking the state also empties the slot, so the callback is now its sole holder.
  EXPECT_FALSE(second->state);
  std::vector<std::uint8_t> u8(4);
  late->on_data(u8.data(), u8.size(), {});
  // The flag is already set, so the late callback writes its own format's silence, which is 128
  // for U8.
  EXPECT_EQ(u8, std::vector<std::uint8_t>(4, 128));
  first.reset(); // dropping the closure drops the state and its source
  EXPECT_TRUE(source->released.load());
}

// 2000 samples on two channels are 1000 frames, which planes of 512 split into chunks of 512 and
// 488.
TEST(DeviceCallback, SplitsLargeBuffersIntoChunksAnnouncedAtTheirOwnInstants) {
  auto source = std::make_shared<ScriptedSource::Shared>();
  auto state = make_state(source, 512, 2);
  std::vector<float> buffer(2000);
  // The nanoseconds sit just below a full second so that the second chunk's offset has to carry
  // into the seconds.
  const pcm::HostInstant base{100, 999'000'000};
  audio::callback::fill_device_buffer(std::span<float>(buffer), state, base, 48000);
  ASSERT_EQ(source->calls.load(), 2u);
  EXPECT_EQ(source->chunk_frames[0], 512u);
  EXPECT_EQ(source->chunk_frames[1], 488u);
  EXPECT_EQ(source->instants[0], base);
  // 512 / 48000 s = 10.666667 ms after the base.
  EXPECT_EQ(source->instants[1], (pcm::HostInstant{101, 9'666'667}));

  // Without a base instant no chunk carries one.
  audio::callback::fill_device_buffer(std::span<float>(buffer), state, std::nullopt, 48000);
  EXPECT_FALSE(source->instants[2]);
  EXPECT_FALSE(source->instants[3]);
}

// The limit is tested on both sides: a lead of exactly 2'000'000'000 ns passes, one more is
// refused. Playback one nanosecond before the callback is refused as well, while equal times
// return now unchanged.
TEST(DeviceCallback, BaseInstantOnlyForPlaybackUpToTwoSecondsAhead) {
  const pcm::HostInstant now{5, 500'000'000};
  using audio::CallbackTimes;
  EXPECT_EQ(audio::callback::base_instant(now, CallbackTimes{1'000, 1'000 + 2'000'000'000}),
            (pcm::HostInstant{7, 500'000'000}));
  EXPECT_FALSE(audio::callback::base_instant(now, CallbackTimes{1'000, 1'000 + 2'000'000'001}));
  EXPECT_FALSE(audio::callback::base_instant(now, CallbackTimes{1'000, 999}));
  EXPECT_EQ(audio::callback::base_instant(now, CallbackTimes{1'000, 1'000}), now);
  EXPECT_FALSE(audio::callback::base_instant(now, CallbackTimes{}));
  // One more nanosecond completes the second, and the seconds are already at their maximum, so the
  // result is no instant rather than a wrapped one.
  EXPECT_FALSE(audio::callback::base_instant(pcm::HostInstant{std::numeric_limits<std::uint64_t>::max(), 999'999'999},
                                             CallbackTimes{0, 1}));
}

// Counted on the device thread, but reset and read on the test thread.
std::atomic<int> g_promotions{0};
std::expected<audio::priority::PromotionHandle, int> counting_facility(std::uint32_t, std::uint32_t) noexcept {
  ++g_promotions;
  return std::unexpected(1); // refused: the callback must still not try again
}

TEST(DeviceCallback, ZeroCapacityIsSilentAndThePromotionIsTakenOnce) {
  const auto previous = audio::priority::set_facility_for_testing(&counting_facility);
  g_promotions = 0;
  auto source = std::make_shared<ScriptedSource::Shared>();
  // A thread of its own, as a device thread: its promotion slot is fresh.
  std::thread device([&] {
    audio::EngineOutputState out{pcm::RenderSource(std::make_unique<ScriptedSource>(source)), std::nullopt, 48000};
    // Zero frames make both planes empty, which sends the fill down its silent path while a
    // promotion is still pending.
    DeviceCallbackState state(std::move(out), 0, 2, audio::PendingPromotion{256, 48000});
    std::vector<std::uint8_t> buffer(8, 7);
    audio::callback::fill_device_buffer(std::span<std::uint8_t>(buffer), state, std::nullopt, 48000);
    audio::callback::fill_device_buffer(std::span<std::uint8_t>(buffer), state, std::nullopt, 48000);
    std::span<std::uint8_t> none;
    // An empty buffer must pass through without a write or another promotion attempt.
    audio::callback::fill_device_buffer(none, state, std::nullopt, 48000);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 128));
  });
  device.join();
  // Silence comes from the fill itself here; the source is not asked to render.
  EXPECT_EQ(source->calls.load(), 0u);
  EXPECT_EQ(g_promotions.load(), 1);
  // Puts the earlier facility back, so that later tests do not run with the counting one.
  audio::priority::set_facility_for_testing(previous);
}

// The waveform capture is switched on so that its push is measured along with rendering and
// conversion.
TEST(DeviceCallback, FillingAllocatesNothing) {
  auto source = std::make_shared<ScriptedSource::Shared>();
  auto state = make_state(source, 256, 2, true);
  std::vector<std::int32_t> buffer(4 * 1024);
  const pcm::HostInstant base{1, 0};
  // Read after the state and the buffer exist, which keeps their allocations out of the
  // difference.
  const auto before = test_support::thread_allocation_count();
  for (int i = 0; i < 100; ++i) {
    audio::callback::fill_device_buffer(std::span<std::int32_t>(buffer), state, base, 48000);
  }
  EXPECT_EQ(test_support::thread_allocation_count() - before, 0u);
  // 4096 samples on two channels are 2048 frames per fill, rendered as 8 chunks of 256; the total
  // shows that the capture took them all over 100 fills.
  EXPECT_EQ(state.capture->frames_written(), 100u * 2048u);
}

} // namespace
