/*
 * Tests how sinc reads turn a position and ratio into a kernel row and a 64-tap window, without
 * doing any filtering. A fake SincReader carries recording kernels that write their arguments into
 * the global recorder, and the tests compare those with expected addresses and samples.
 * recording_reader() clears the recorder, so it has to run before the reads whose records are
 * examined. Single reads, batches of four and eight, huge positions, allocations and fatal range
 * checks are covered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "dsp/sample_sinc/batch.hpp"
#include "dsp/sample_sinc/window.hpp"
#include "test_support/alloc_counter.hpp"

namespace dsp::sample_sinc {
namespace {

// A reader whose kernels note what they receive: the rows, the window
// pointers and a copy of each window (buffers live on the caller's stack).
struct Call {
  SincKernelRow row;
  SincWindowPair window;
  // The samples are copied because a window built in a temporary buffer is gone once the read
  // returns; the saved pointer is then good for comparing addresses only.
  std::array<float, kTaps> a;
  std::array<float, kTaps> b;
};

struct Recorder {
  int kernel = 0;  // 1, 4 or 8
  // A kernel fills just its own lanes from index 0, so entries above that keep whatever an earlier
  // call left until the recorder is reset.
  std::array<Call, 8> calls;
  bool address8_answers = false;
  int address8_calls = 0;
};
// The kernels are plain functions without a context argument, so what they note has to live in a
// global.
Recorder recorder;

void note(int lane, const SincKernelRow& row, const SincWindowPair& w) {
  Call& c = recorder.calls[lane];
  c.row = row;
  c.window = w;
  std::copy(w.a, w.a + kTaps, c.a.begin());
  std::copy(w.b, w.b + kTaps, c.b.begin());
}

SincPair record1(const SincKernelRow& row, const float* a, const float* b) {
  recorder.kernel = 1;
  note(0, row, {a, b});
  // The result comes from two different taps, which shows that the reader passes the kernel's own
  // output through and keeps A and B apart.
  return {a[31], b[32]};
}

template <int N>
void record_n(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows) {
  recorder.kernel = N;
  for (int i = 0; i < N; ++i) {
    note(i, rows[i], windows[i]);
    // The second value is the lane number, so results delivered in the wrong order would show.
    out[i] = {windows[i].a[31], static_cast<float>(i)};
  }
}

bool record_address8(const SincTable& table, const SincReadRequest*, SincKernelRow* rows, std::int64_t* starts) {
  ++recorder.address8_calls;
  // When it declines, neither rows nor starts are written, so the caller has to compute them
  // itself.
  if (!recorder.address8_answers) return false;
  for (int i = 0; i < 8; ++i) {
    rows[i] = {table.base + 64 * i, 0.125, 0.5};
    // These starts deliberately differ from what the requests imply, so a test can tell whose
    // addresses were used.
    starts[i] = 100 + i;
  }
  return true;
}

// Rows are never read by the recording kernels; the base only has to give
// addresses to compare.
const std::vector<float> fake_table(64);
const SincTable table{fake_table.data()};

SincReader recording_reader(bool with_address8 = false) {
  // The reset also sets address8_answers back to false, so a test must set that flag after making
  // the reader.
  recorder = {};
  return {&table, record1, record_n<4>, record_n<8>, with_address8 ? record_address8 : nullptr};
}

// Channel A holds its own indices, B their negatives.
struct Level {
  std::vector<float> a, b;
  explicit Level(std::size_t len) : a(len), b(len) {
    for (std::size_t i = 0; i < len; ++i) {
      a[i] = static_cast<float>(i);
      b[i] = -static_cast<float>(i);
    }
  }
  // The request holds raw pointers into the two vectors, so the Level must outlive it.
  SincReadRequest request(double position, double ratio = 1.0) const {
    return {a.data(), a.size(), b.data(), b.size(), position, ratio};
  }
};

// Rows are ordered by ratio step m first and phase l second, each kTaps floats long.
const float* fake_row_of(int m, int l) { return table.base + (m * kPhaseRows + l) * kTaps; }

bool in_place(const Call& c, const Level& level) {
  return c.window.a >= level.a.data() && c.window.a < level.a.data() + level.a.size();
}

TEST(SincAddressing, RowsAndPhases) {
  struct Case {
    double position, ratio;
    int m, l;
    double phase_fraction, ratio_fraction;
  };
  // The phase is the position's fraction times 512: 0.25 gives row 128. The ratio step is (ratio -
  // 1) * 32: 1.5 gives 16 and 1.99 gives 31.68, so row 31 and fraction 0.68. Ratio 2 would be step
  // 32 but stays at 31 with fraction 1, and ratios below 1 or NaN use step 0.
  const Case cases[] = {
      {100.25, 1.0, 0, 128, 0.0, 0.0},
      {0.999999, 1.0, 0, 511, 0.999999 * 512.0 - 511.0, 0.0},
      {3.0, 1.0, 0, 0, 0.0, 0.0},
      {200.5, 1.5, 16, 256, 0.0, 0.0},
      {200.5, 2.0, 31, 256, 0.0, 1.0},
      {200.5, 1.25, 8, 256, 0.0, 0.0},
      {200.5, 1.99, 31, 256, 0.0, 0.99 * 32.0 - 31.0},
      {200.5, 0.5, 0, 256, 0.0, 0.0},
      {200.5, std::numeric_limits<double>::quiet_NaN(), 0, 256, 0.0, 0.0},
  };
  const Level level(1000);
  for (const Case& c : cases) {
    const SincReader reader = recording_reader();
    window_addressing(reader, level.a, level.b, c.position, c.ratio, false);
    const Call& call = recorder.calls[0];
    EXPECT_EQ(call.row.row, fake_row_of(c.m, c.l)) << c.position << " " << c.ratio;
    EXPECT_NEAR(call.row.phase_fraction, c.phase_fraction, 1e-9) << c.position;
    EXPECT_EQ(call.row.ratio_fraction, c.ratio_fraction) << c.ratio;
  }
  // Checks the expected value itself: 511.999488 - 511 is 0.999488, close to a full step but still
  // in row 511.
  EXPECT_NEAR(0.999999 * 512.0 - 511.0, 0.9995, 1e-4);
}

TEST(SincAddressing, InPlaceWindow) {
  const Level level(1000);
  const SincReader reader = recording_reader();
  const SincPair got = window_addressing(reader, level.a, level.b, 100.25, 1.0, false);
  EXPECT_EQ(recorder.kernel, 1);
  // The window starts 31 samples before the floor of the position: 100 - 31 = 69. Pointing into
  // the level itself shows that nothing was copied.
  EXPECT_EQ(recorder.calls[0].window.a, level.a.data() + 69);
  EXPECT_EQ(recorder.calls[0].window.b, level.b.data() + 69);
  EXPECT_EQ(got[0], 100.0f);  // what the kernel returned: tap 31 of A
  EXPECT_EQ(got[1], -101.0f);
  // The last in-place window ends at the last sample.
  window_addressing(reader, level.a, level.b, 967.5, 1.0, false);
  // 967 - 31 = 936, and 936 + 64 is exactly the length of 1000, so one sample further would need a
  // copy.
  EXPECT_EQ(recorder.calls[0].window.a, level.a.data() + 936);
}

// The window a read must see: looping wraps indices, otherwise they clamp.
std::array<float, kTaps> expected_window(const Level& level, std::int64_t start, bool looping) {
  std::array<float, kTaps> w;
  const auto len = static_cast<std::int64_t>(level.a.size());
  for (int j = 0; j < kTaps; ++j) {
    const std::int64_t i = start + j;
    // C++ keeps the sign in %, so the length is added before the second %: for index -35 and
    // length 48 this gives 13.
    const std::int64_t k = looping ? ((i % len) + len) % len : std::clamp<std::int64_t>(i, 0, len - 1);
    w[j] = level.a[k];
  }
  return w;
}

TEST(SincAddressing, CopiedWindows) {
  struct Case {
    std::size_t len;
    double position;
    bool looping;
    std::int64_t start;  // of the window the read sees
  };
  // Without looping, any start at or beyond the last sample gives the same held window, and
  // likewise for windows wholly before the start. The values 1e19 exceed the 64-bit integer range,
  // so they must be reduced before conversion: by fmod when looping, by clamping otherwise.
  const Case cases[] = {
      {1000, 10.0, false, -21},          // 21 × sample 0, then 0 … 42
      {1000, 990.0, false, 959},         // the end is held
      {1000, -5e18, false, -1000},       // entirely before the start
      {1000, 1e19, false, 1000 + 64},    // moved to len + 64
      {1000, -1e19, false, -64 - 31},    // moved to −64
      {48, 40.0, true, 9},               // 9 … 47, then 0 … 24
      {48, -3.5, true, -35},
      {10, 3.0, true, -28},              // a loop shorter than the window repeats
      {1, 0.0, false, -31},
      {1, 0.0, true, -31},
      {1000, 1e19, true, static_cast<std::int64_t>(std::fmod(1e19, 1000.0)) - 31},
      {48, -1e19, true, static_cast<std::int64_t>(std::fmod(-1e19, 48.0) + 48.0) - 31},
  };
  for (const Case& c : cases) {
    const Level level(c.len);
    const SincReader reader = recording_reader();
    window_addressing(reader, level.a, level.b, c.position, 1.0, c.looping);
    const Call& call = recorder.calls[0];
    EXPECT_FALSE(in_place(call, level)) << c.position;
    EXPECT_EQ(call.a, expected_window(level, c.start, c.looping)) << c.len << " at " << c.position;
    // B is the negative of A, so this shows that both channels were copied through the same
    // indices.
    for (int j = 0; j < kTaps; ++j) ASSERT_EQ(call.b[j], -call.a[j]);
  }
  // Spelled out once: position 10 without looping.
  const Level level(1000);
  const SincReader reader = recording_reader();
  window_addressing(reader, level.a, level.b, 10.0, 1.0, false);
  // The window starts at 10 - 31 = -21, so taps 0 to 20 repeat sample 0, tap 21 is sample 0 itself
  // and tap 63 is sample 42.
  for (int j = 0; j < 21; ++j) EXPECT_EQ(recorder.calls[0].a[j], 0.0f);
  for (int j = 21; j < 64; ++j) EXPECT_EQ(recorder.calls[0].a[j], static_cast<float>(j - 21));
}

TEST(SincAddressing, PositionsAtTheEndsOfTheIntegerRange) {
  const Level level(100);
  struct Case {
    double position;
    float every_sample;
  };
  // The first position is 2^63 - 1024, the largest double below 2^63, so it still fits a signed
  // 64-bit integer, but barely.
  const Case cases[] = {
      {9223372036854774784.0, 99.0f},  // floor saturates; the window indices would overflow
      {9.2e18, 99.0f},
      {std::numeric_limits<double>::infinity(), 99.0f},
      {-std::numeric_limits<double>::infinity(), 0.0f},
      {std::numeric_limits<double>::quiet_NaN(), 0.0f},
  };
  for (const Case& c : cases) {
    const SincReader reader = recording_reader();
    window_addressing(reader, level.a, level.b, c.position, 1.0, false);
    const Call& call = recorder.calls[0];
    // For NaN only taps 0 to 30 are compared. They lie before sample 0 in a window placed for
    // position 0, so they hold that sample.
    for (int j = 0; j < (std::isnan(c.position) ? 31 : kTaps); ++j) {
      ASSERT_EQ(call.a[j], c.every_sample) << c.position << " tap " << j;
    }
  }
}

TEST(SincBatch, FourLanesInPlaceAndMixed) {
  const Level level(1000);
  const SincReader reader = recording_reader();
  std::array<SincPair, 4> out;
  read_batch(out, reader, {level.request(100.25), level.request(200.5, 1.5), level.request(300.0),
                           level.request(400.75, 2.0)},
             false);
  EXPECT_EQ(recorder.kernel, 4);
  const std::int64_t starts[] = {69, 169, 269, 369};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recorder.calls[i].window.a, level.a.data() + starts[i]);
  EXPECT_EQ(recorder.calls[1].row.row, fake_row_of(16, 256));
  // The fraction 0.75 * 512 selects phase row 384, and ratio 2 takes the last ratio step with its
  // fraction at 1.
  EXPECT_EQ(recorder.calls[3].row.row, fake_row_of(31, 384));
  EXPECT_EQ(recorder.calls[3].row.ratio_fraction, 1.0);
  EXPECT_EQ(out[2][0], 300.0f);

  // One lane can be read in place and three need copies: position 5 starts before the level, 1e19
  // is far beyond it, and 998 starts at 967 and runs past sample 999.
  read_batch(out, reader, {level.request(100.0), level.request(5.0), level.request(1e19), level.request(998.0)},
             false);
  EXPECT_TRUE(in_place(recorder.calls[0], level));
  EXPECT_EQ(recorder.calls[1].a, expected_window(level, -26, false));
  EXPECT_EQ(recorder.calls[2].a, expected_window(level, 1064, false));
  EXPECT_EQ(recorder.calls[3].a, expected_window(level, 967, false));
}

TEST(SincBatch, EightLanesWithOneBuffered) {
  const Level level(1000);
  const SincReader reader = recording_reader();
  Batch8 requests;
  for (int i = 0; i < 8; ++i) requests[i] = level.request(100.0 + 50.0 * i + 0.125);
  // This lane's window would cover 959 to 1022, past the end at 999, so it alone has to be
  // buffered. Its whole-number position also gives phase row 0, while the others have 0.125 * 512
  // = 64.
  requests[5].position = 990.0;
  std::array<SincPair, 8> out;
  read_batch_interleaved(out, reader, requests, false);
  EXPECT_EQ(recorder.kernel, 8);
  int in_place_lanes = 0;
  for (int i = 0; i < 8; ++i) {
    if (in_place(recorder.calls[i], level)) {
      ++in_place_lanes;
      EXPECT_EQ(recorder.calls[i].window.a, level.a.data() + 100 + 50 * i - 31);
      EXPECT_EQ(recorder.calls[i].window.b, level.b.data() + 100 + 50 * i - 31);
    }
    EXPECT_EQ(recorder.calls[i].row.row, fake_row_of(0, i == 5 ? 0 : 64));
  }
  // A single buffered lane must not force copies on the other seven.
  EXPECT_EQ(in_place_lanes, 7);
  EXPECT_FALSE(in_place(recorder.calls[5], level));
  EXPECT_EQ(recorder.calls[5].a, expected_window(level, 959, false));
}

TEST(SincBatch, EightLanesUseAddress8WhenItAnswers) {
  const Level level(1000);
  Batch8 requests;
  for (int i = 0; i < 8; ++i) requests[i] = level.request(500.0 + i);
  std::array<SincPair, 8> out;

  SincReader reader = recording_reader(true);
  recorder.address8_answers = true;
  read_batch_interleaved(out, reader, requests, false);
  EXPECT_EQ(recorder.address8_calls, 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(recorder.calls[i].row.row, table.base + 64 * i);
    EXPECT_EQ(recorder.calls[i].row.phase_fraction, 0.125);
    // The starts come from the recorder's answer, 100 + i, and not from the positions, which would
    // give 469 + i.
    EXPECT_EQ(recorder.calls[i].window.a, level.a.data() + 100 + i);
  }

  // A new reader clears the call count, so the second half again expects exactly one query before
  // the fallback.
  reader = recording_reader(true);
  recorder.address8_answers = false;
  read_batch_interleaved(out, reader, requests, false);
  EXPECT_EQ(recorder.address8_calls, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(recorder.calls[i].window.a, level.a.data() + 469 + i);
}

TEST(SincBatch, HugePositionsAreReducedForEveryLane) {
  const Level level(48);
  const SincReader reader = recording_reader();
  std::array<SincPair, 4> out;
  read_batch(out, reader, {level.request(1e19), level.request(-3e19), level.request(40.0), level.request(1e300)},
             true);
  // The remainder of a negative position is negative or zero, so one loop length is added to bring
  // it back into the loop.
  const double reduced[] = {std::fmod(1e19, 48.0), std::fmod(-3e19, 48.0) + 48.0, 40.0, std::fmod(1e300, 48.0)};
  for (int i = 0; i < 4; ++i) {
    const std::int64_t start = static_cast<std::int64_t>(std::floor(reduced[i])) - 31;
    EXPECT_EQ(recorder.calls[i].a, expected_window(level, start, true)) << i;
  }
}

TEST(SincReads, AllocateNothing) {
  const Level level(1000);
  const SincReader reader = recording_reader();
  std::array<SincPair, 4> out4;
  std::array<SincPair, 8> out8;
  Batch8 requests;
  // Positions run from -30 to 950, so the batches mix buffered and in-place lanes.
  for (int i = 0; i < 8; ++i) requests[i] = level.request(i * 140.0 - 30.0);
  // Counting begins once the level, the reader and the requests exist, so just the reads are
  // measured. Their buffers must therefore come from the stack.
  const test_support::AllocationCounter allocations;
  for (int k = 0; k < 16; ++k) {
    window_addressing(reader, level.a, level.b, k * 70.3, 1.3, k % 2 == 0);
    read_batch(out4, reader, {requests[0], requests[1], requests[2], requests[3]}, k % 2 == 0);
    read_batch_interleaved(out8, reader, requests, k % 2 == 1);
  }
  EXPECT_EQ(allocations.count(), 0u);
}

using SincInvariantsDeathTest = ::testing::Test;

TEST(SincInvariantsDeathTest, BrokenChannelsStop) {
  // The threadsafe style runs the test program again for each death check instead of continuing in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Level level(100);
  const std::vector<float> empty;
  const std::vector<float> short_b(80);
  const SincReader reader = recording_reader();
  // An empty channel has no sample to hold and no length to wrap by, so the read must stop with or
  // without looping.
  EXPECT_DEATH(window_addressing(reader, empty, empty, 5.0, 1.0, false), "out of range for slice of length 0");
  EXPECT_DEATH(window_addressing(reader, empty, empty, 5.0, 1.0, true), "out of range for slice of length 0");
  // In place in A, but B is too short.
  EXPECT_DEATH(window_addressing(reader, level.a, short_b, 60.0, 1.0, false),
               "range 29..93 out of range for slice of length 80");
  // Copied: the held end of A lies beyond B.
  EXPECT_DEATH(window_addressing(reader, level.a, short_b, 95.0, 1.0, false), "out of range for slice of length 80");
  // Indices wrap by A's length of 100: the window runs from 64 to 99 before returning to 0, and
  // passes the end of B at 80.
  EXPECT_DEATH(window_addressing(reader, level.a, short_b, 95.0, 1.0, true), "out of range for slice of length 80");
  std::array<SincPair, 4> out;
  // Three lanes are valid, yet the one empty level must stop the whole batch.
  EXPECT_DEATH(read_batch(out, reader,
                          {level.request(50.0), level.request(50.0), level.request(50.0),
                           SincReadRequest{empty.data(), 0, empty.data(), 0, 3.0, 1.0}},
                          true),
               "out of range for slice of length 0");
}

}  // namespace
}  // namespace dsp::sample_sinc
