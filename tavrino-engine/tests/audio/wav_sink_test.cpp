/*
 * Checks the bytes, limits and error texts of the float WAV sinks and the byte writers beneath
 * them. Most tests push small planar left and right blocks through a sink, finalize it, and read
 * the resulting file back by fixed offset, with 68 header bytes followed by 8 bytes per stereo
 * frame. A counting writer replaces storage where the test needs gigabytes of output or a failure
 * at a chosen point. The last test sends the same samples through a real descriptor and through
 * memory, compares the two, and then asks outside command-line tools to read the file.
 */
#include "engine/service/audio/wav_sink.hpp"

#include <gtest/gtest.h>

#include "test_support/command.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "preferences/temp_folder.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using engine::audio::AudioFileError;
using engine::audio::ByteWriter;
using engine::audio::display_text;
using engine::audio::FdByteWriter;
using engine::audio::WavFileSink;
using engine::audio::WavMemorySink;

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more never
// shifts into the sign bit of an int. Indexing is unchecked: the caller must make sure that at + 3
// is inside the vector, which is why tests assert the size first.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The bytes promote to int here, which is harmless because the largest result, 0xFFFF, still
  // fits.
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Builds a whole file from one block. It uses EXPECT rather than ASSERT because the fatal gtest
// macros need a function that returns void.
std::vector<std::uint8_t> memory_file(std::uint32_t rate, const std::vector<float>& left,
                                      const std::vector<float>& right) {
  auto sink = WavMemorySink::create(rate);
  EXPECT_TRUE(sink.has_value());
  EXPECT_TRUE(sink->write_block(left, right).has_value());
  // Finalize is called on an rvalue, so the sink counts as used up from here on.
  auto bytes = std::move(*sink).finalize();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

TEST(WavSink, EmptyAndOneFrameFilesHaveTheExactHeader) {
  const auto empty = memory_file(48000, {}, {});
  ASSERT_EQ(empty.size(), 68u);
  // The RIFF size leaves out its own 8 leading bytes: 68 - 8 = 60 for an empty file, and 76 - 8 =
  // 68 for one frame.
  EXPECT_EQ(le32(empty, 4), 60u);
  EXPECT_EQ(le32(empty, 64), 0u);

  // The right sample lies outside -1 to 1 on purpose: it must come back as -1.5, so the sink may
  // not clip.
  const auto one = memory_file(48000, {0.25f}, {-1.5f});
  ASSERT_EQ(one.size(), 76u);
  EXPECT_EQ(std::memcmp(one.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32(one, 4), 68u);
  EXPECT_EQ(std::memcmp(one.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32(one, 16), 40u);
  // The format tag 0xFFFE is stored low byte first.
  EXPECT_EQ(one[20], 0xFE);
  EXPECT_EQ(one[21], 0xFF);
  EXPECT_EQ(le16(one, 22), 2u);
  EXPECT_EQ(le32(one, 24), 48000u);
  // Bytes per second is rate times frame size: 48000 * 8 = 384000, where a frame is two channels
  // of 4 bytes.
  EXPECT_EQ(le32(one, 28), 384000u);
  EXPECT_EQ(le16(one, 32), 8u);
  EXPECT_EQ(le16(one, 34), 32u);
  // The extension size is the 40-byte format chunk less its first 18 bytes, which include this
  // field itself.
  EXPECT_EQ(le16(one, 36), 22u);
  EXPECT_EQ(le16(one, 38), 32u);
  EXPECT_EQ((std::vector<std::uint8_t>(one.begin() + 40, one.begin() + 44)),
            (std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x00}));
  const std::vector<std::uint8_t> guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin() + 44, one.begin() + 60), guid);
  EXPECT_EQ(std::memcmp(one.data() + 60, "data", 4), 0);
  EXPECT_EQ(le32(one, 64), 8u);
  // These copies take the host's byte order, so they match the file on a little-endian host; le32
  // gives the same answer on any host.
  float l = 0, r = 0;
  std::memcpy(&l, one.data() + 68, 4);
  std::memcpy(&r, one.data() + 72, 4);
  EXPECT_EQ(l, 0.25f);
  EXPECT_EQ(r, -1.5f);
}

// Every sample's bits land little-endian, left then right, across the
// sink's internal groups of frames and a short last group; a NaN or an
// infinity anywhere refuses the block.
TEST(WavSink, EverySampleKeepsItsBitsAcrossGroupsAndOnlyFiniteBlocksPass) {
  std::vector<float> left(301), right(301);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = std::sin(static_cast<float>(i) * 0.37f) * static_cast<float>(i);
    // Dividing by i + 1 keeps frame 0 finite.
    right[i] = -std::cos(static_cast<float>(i) * 1.1f) / static_cast<float>(i + 1);
  }
  const float specials[] = {-0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  for (std::size_t k = 0; k < std::size(specials); ++k) {
    // Puts the special values at left frames 127 to 131 and at right frames 300 down to 296, so
    // the very last frame carries one too.
    left[127 + k] = specials[k];
    right[300 - k] = specials[k];
  }
  const auto bytes = memory_file(48000, left, right);
  ASSERT_EQ(bytes.size(), 68u + 8u * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Frame i starts at 68 + 8 * i with its right sample 4 bytes later; frame 300 is at 2468 and
    // 2472, and the file ends at 2476.
    const std::uint32_t l = le32(bytes, 68 + 8 * i);
    const std::uint32_t r = le32(bytes, 72 + 8 * i);
    // Compares bit patterns because -0.0f == 0.0f as floats, so a lost sign would otherwise go
    // unnoticed.
    ASSERT_EQ(l, std::bit_cast<std::uint32_t>(left[i])) << i;
    ASSERT_EQ(r, std::bit_cast<std::uint32_t>(right[i])) << i;
  }
  const float bad[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (const float b : bad) {
    // The first, a middle and the last frame are tried, so a check that skips the start or the
    // tail is caught.
    for (const std::size_t at : {std::size_t{0}, std::size_t{129}, std::size_t{300}}) {
      std::vector<float> broken = right;
      broken[at] = b;
      auto sink = WavMemorySink::create(48000);
      ASSERT_TRUE(sink.has_value());
      EXPECT_FALSE(sink->write_block(left, broken).has_value()) << b << " at " << at;
      // The same sink is used again with the bad value on the left, so this also covers a call
      // made after a refusal.
      EXPECT_FALSE(sink->write_block(broken, left).has_value()) << b << " at " << at;
    }
  }
}

// The byte rate field has 32 bits and holds rate * 8. 0x1FFFFFFF gives 0xFFFFFFF8, which fits,
// while 0x20000000 would give 2^32 and must be refused, as must a rate of zero.
TEST(WavSink, RatesAtAndBeyondTheLimits) {
  auto top = WavMemorySink::create(0x1FFFFFFF);
  ASSERT_TRUE(top.has_value());
  const auto bytes = std::move(*top).finalize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(le32(*bytes, 28), 0xFFFFFFF8u);
  for (std::uint32_t rate : {0u, 0x20000000u, 0xFFFFFFFFu}) {
    auto refused = WavMemorySink::create(rate);
    ASSERT_FALSE(refused.has_value()) << rate;
    EXPECT_EQ(display_text(refused.error()), "invalid input: Float WAV requires a valid rate");
  }
}

TEST(WavSink, RefusedBlocksWriteNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The NaN sits in the second frame, behind a valid one, so a sink that wrote frames while still
  // checking them would leave a stray frame. The last case has channels of unequal length.
  struct Case {
    std::vector<float> left, right;
  } cases[] = {
      {{0.1f, 0.2f}, {0.1f, nan}},
      {{inf, 0.2f}, {0.1f, 0.2f}},
      {{0.1f, 0.2f}, {0.1f}},
  };
  for (const Case& c : cases) {
    auto sink = WavMemorySink::create(44100);
    ASSERT_TRUE(sink.has_value());
    const float half[1] = {0.5f};
    // One good frame goes in first, so the later checks show that a refusal leaves earlier data
    // alone: 68 + 8 = 76 bytes and one frame.
    ASSERT_TRUE(sink->write_block(half, half).has_value());
    auto refused = sink->write_block(c.left, c.right);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display_text(refused.error()),
              "invalid input: Float WAV block must be finite stereo within the RIFF size limit");
    EXPECT_EQ(sink->frames(), 1u);
    const auto bytes = std::move(*sink).finalize();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 76u) << "nothing of the refused block reached the file";
  }
}

// Writes, seeks back and overwrites the way the sinks do, with one write
// that straddles the end.
void write_script(engine::audio::MemoryByteWriter& w) {
  std::vector<std::uint8_t> bytes(1500);
  // Neighbouring bytes differ and the pattern repeats only after 256 steps, so data copied from a
  // slightly wrong offset shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::span<const std::uint8_t> all(bytes);
  ASSERT_TRUE(w.write(all.first(68)));
  ASSERT_TRUE(w.write(all.subspan(68, 1024)));
  // An empty write must succeed and leave the position where it is.
  ASSERT_TRUE(w.write(all.first(0)));
  ASSERT_TRUE(w.write(all.subspan(100, 333)));
  ASSERT_TRUE(w.seek(4));
  ASSERT_TRUE(w.write(all.subspan(900, 4)));
  // The end is at 1425 here, so the 10 bytes written from 1422 replace 3 and append 7, for a final
  // size of 1432.
  ASSERT_TRUE(w.seek(68 + 1024 + 333 - 3));
  ASSERT_TRUE(w.write(all.subspan(1200, 10)));
}

TEST(MemoryByteWriter, ReservedWritesKeepTheirBytesAndNeverMoveTheBuffer) {
  engine::audio::MemoryByteWriter plain;
  write_script(plain);
  // The run without a reservation serves as the reference for the reserved one; the reference
  // stays good because plain is not touched again.
  const std::vector<std::uint8_t>& expected = plain.bytes();
  ASSERT_EQ(expected.size(), 68u + 1024 + 333 + 7);
  EXPECT_EQ(expected[4], static_cast<std::uint8_t>(900 * 7 + 3));
  EXPECT_EQ(expected[68 + 1024 + 333 - 3], static_cast<std::uint8_t>(1200 * 7 + 3));

  engine::audio::MemoryByteWriter reserved;
  ASSERT_TRUE(reserved.reserve(expected.size()));
  // The address is taken before any write, so a single reallocation during the script would make
  // the later comparison fail.
  const std::uint8_t* buffer = reserved.bytes().data();
  write_script(reserved);
  EXPECT_EQ(reserved.bytes(), expected);
  EXPECT_EQ(reserved.bytes().data(), buffer);
  EXPECT_EQ(reserved.bytes().capacity(), expected.size());
  EXPECT_TRUE(reserved.reserve(10)) << "less than the buffer holds changes nothing";
  EXPECT_EQ(reserved.bytes().data(), buffer);
  // Seeking one past the end is refused, so a seek cannot open a gap in the buffer.
  EXPECT_FALSE(reserved.seek(expected.size() + 1));
}

TEST(MemoryByteWriter, AnImpossibleReservationIsAnError) {
  engine::audio::MemoryByteWriter w;
  // The failure must come back as an error value, not as an exception, and must leave the writer
  // empty.
  const auto refused = w.reserve(UINT64_MAX);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot hold 18446744073709551615 bytes in memory");
  EXPECT_TRUE(w.bytes().empty());
}

// Counts bytes and can fail at a chosen byte or operation.
class CountingWriter final : public ByteWriter {
public:
  // A write that would pass this limit is refused whole and leaves the count as it was.
  std::uint64_t fail_after = UINT64_MAX;  // bytes accepted before a write fails
  bool fail_seek = false;
  bool fail_flush = false;
  // Totals the bytes passed in, not the file size: seek ignores its position, so overwritten bytes
  // are counted again.
  std::uint64_t written = 0;
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (written + bytes.size() > fail_after) return std::unexpected(std::string("disk full"));
    written += bytes.size();
    return {};
  }
  std::expected<void, std::string> seek(std::uint64_t) override {
    if (fail_seek) return std::unexpected(std::string("seek refused"));
    return {};
  }
  std::expected<void, std::string> flush() override {
    if (fail_flush) return std::unexpected(std::string("flush refused"));
    return {};
  }
};

// The largest file holds 0x1FFFFFEF = 536870895 frames, or 4294967160 sample bytes, which still
// fits a 32-bit size field. The counting writer keeps none of those roughly 4 GB.
TEST(WavSink, FrameLimitIsExactlyTheRiffLimit) {
  CountingWriter counter;
  auto sink = WavFileSink::create(counter, 48000);
  ASSERT_TRUE(sink.has_value());
  const std::size_t block = std::size_t{1} << 20;
  const std::vector<float> zeros(block, 0.0f);
  std::uint64_t left_to_write = engine::audio::wav::kMaxFrames;
  while (left_to_write > 0) {
    // The limit is 17 short of 512 full blocks, so the last pass writes 1048559 frames. The
    // comparison comes before the cast, so the narrowed value is at most one block.
    const std::size_t n = left_to_write < block ? static_cast<std::size_t>(left_to_write) : block;
    ASSERT_TRUE(sink->write_block(std::span(zeros).first(n), std::span(zeros).first(n)).has_value());
    left_to_write -= n;
  }
  EXPECT_EQ(sink->frames(), 0x1FFFFFEFu);
  EXPECT_EQ(sink->sample_bytes(), 4294967160u);
  const std::uint64_t before = counter.written;
  // One frame over the limit must be refused before any byte reaches the writer, hence the
  // comparison with the earlier count.
  EXPECT_FALSE(sink->write_block(std::span(zeros).first(1), std::span(zeros).first(1)).has_value());
  EXPECT_EQ(counter.written, before);
  EXPECT_TRUE(sink->write_block({}, {}).has_value()) << "an empty block is always accepted";
  EXPECT_TRUE(std::move(*sink).finalize().has_value());
}

TEST(WavSink, WriterFailuresBecomeEncodeFailures) {
  const std::vector<float> block(3000, 0.125f);
  {
    CountingWriter w;
    // Less than the 68-byte header, so creating the sink already fails.
    w.fail_after = 10;
    auto sink = WavFileSink::create(w, 48000);
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(display_text(sink.error()), "encode failed: disk full");
  }
  {
    CountingWriter w;
    // Leaves room for the header and 1000 of the 3000 frames. The failed block must not count at
    // all, so frames() stays 0.
    w.fail_after = 68 + 8 * 1000;
    auto sink = WavFileSink::create(w, 48000);
    ASSERT_TRUE(sink.has_value());
    auto r = sink->write_block(block, block);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), "encode failed: disk full");
    EXPECT_EQ(sink->frames(), 0u);
  }
  // The first pass fails the seek and the second the flush. Creation succeeds in both, so the
  // error has to surface from finalize.
  for (int which = 0; which < 2; ++which) {
    CountingWriter w;
    (which == 0 ? w.fail_seek : w.fail_flush) = true;
    auto sink = WavFileSink::create(w, 48000);
    ASSERT_TRUE(sink.has_value());
    auto r = std::move(*sink).finalize();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), which == 0 ? "encode failed: seek refused" : "encode failed: flush refused");
  }
}

TEST(WavSink, BlocksAllocateNothing) {
  CountingWriter w;
  auto sink = WavFileSink::create(w, 48000);
  ASSERT_TRUE(sink.has_value());
  const std::vector<float> block(1024, 0.5f);
  // Declared after the sink and the sample vector, so their own setup stays outside the counted
  // stretch.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sink->write_block(block, block).has_value());
  EXPECT_EQ(counter.count(), 0u);
}

TEST(AudioFileError, DisplayTexts) {
  using E = AudioFileError;
  // 2^100 + 7 does not fit in 64 bits, so the expected digits appear only if the full 128-bit
  // value is printed.
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 7;
  struct Case {
    AudioFileError error;
    const char* text;
  } cases[] = {
      {{E::Io{"No such file or directory"}}, "io error: No such file or directory"},
      {{E::DecodeFailed{"x"}}, "decode failed: x"},
      {{E::EncodeFailed{"x"}}, "encode failed: x"},
      {{E::UnsupportedChannelLayout{"5.1"}}, "unsupported channel layout: 5.1"},
      {{E::InvalidInput{"x"}}, "invalid input: x"},
      {{E::LimitExceeded{"frames", big, 0}}, "audio frames exceeds its limit (1267650600228229401496703205383 > 0)"},
      {{E::AllocationFailed{"mix buffer", 4096}}, "audio allocation failed for mix buffer (4096 bytes requested)"},
      {{E::BackendUnavailable{"x"}}, "backend unavailable: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.error), c.text);
}

// The file form through a real descriptor equals the memory form byte for
// byte, and independent readers accept it.
TEST(WavSink, FileFormMatchesMemoryAndIndependentReadersAgree) {
  // Declared first and so destroyed last, after the file, the writer and the sink that depend on
  // it.
  engine_test::TempFolder folder;
  auto file = base::fs::TempFile::create_beside(folder / "out.wav");
  ASSERT_TRUE(file.has_value()) << file.error();
  std::vector<float> left(48000), right(48000);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0575f);
    right[i] = -0.25f * std::sin(static_cast<float>(i) * 0.0575f);
  }
  // The left sine peaks at 0.5, so this one sample sets the maximum amplitude that sox is expected
  // to report below.
  left[1234] = 0.75f;
  FdByteWriter writer(file->fd());
  auto sink = WavFileSink::create(writer, 48000);
  ASSERT_TRUE(sink.has_value());
  // The file is written in 48 blocks of 1000 frames but the memory copy in a single block, so
  // equality also shows that block boundaries leave no trace.
  for (std::size_t at = 0; at < left.size(); at += 1000)
    ASSERT_TRUE(sink->write_block(std::span(left).subspan(at, 1000), std::span(right).subspan(at, 1000)).has_value());
  ASSERT_TRUE(std::move(*sink).finalize().has_value());
  const std::string on_disk = engine_test::read_file(file->path());
  const auto in_memory = memory_file(48000, left, right);
  // Must be fatal: the comparison after it reads in_memory.size() bytes from both buffers.
  ASSERT_EQ(on_disk.size(), in_memory.size());
  EXPECT_EQ(std::memcmp(on_disk.data(), in_memory.data(), in_memory.size()), 0);

  const std::string path = file->path().string();  // a folder we made: no shell metacharacters
  const std::string soxi = test_support::run_command("soxi '" + path + "' 2>/dev/null");
  ASSERT_FALSE(soxi.empty()) << "soxi gave nothing: scripts/install-deps.sh installs sox";
  EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("Sample Rate    : 48000"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("32-bit Floating Point PCM"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("48000 samples"), std::string::npos) << soxi;
  // sox prints its statistics on stderr, so the redirect is needed to capture them; -n means no
  // output file is made.
  const std::string stat = test_support::run_command("sox '" + path + "' -n stat 2>&1");
  EXPECT_NE(stat.find("Maximum amplitude:     0.750000"), std::string::npos) << stat;
  const std::string info = test_support::run_command("sndfile-info '" + path + "' 2>&1");
  // The searches match the tools' wording and column spacing exactly, so a change in their output
  // format fails the test even when the file is right.
  EXPECT_NE(info.find("Format        : 0xFFFE => WAVE_FORMAT_EXTENSIBLE"), std::string::npos) << info;
  EXPECT_NE(info.find("Frames      : 48000"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
}

}  // namespace
