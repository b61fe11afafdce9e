/*
 * Checks the WAV export from a prepared document to the bytes handed to a writer. The output is a
 * 68-byte header followed by interleaved stereo 32-bit floats, 8 bytes per frame, processed in
 * blocks of 1024 frames. The length is checked before anything is written; a block then passes an
 * inspection hook and a finiteness check before it reaches the writer, and the end must be silent
 * for the export to succeed. Tests step in at the hook, through the cancel flag or with a failing
 * writer, and read the results back from memory.
 */
#include "engine/service/export/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/audio_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using engine::exports::ExportFormat;
using engine::exports::ExportOptions;
using engine::exports::ExportScope;
using engine::exports::PreparedExport;
namespace audio_fx = engine::audio::testing;
namespace wav = engine::exports::wav;

// The default tail of one second, 48000 frames, is long enough for the short chord to fall silent.
// Tests that want a refusal pass a shorter one.
ExportOptions options(std::uint16_t tail_ms = 1000, std::uint32_t rate = 48000) {
  ExportOptions o;
  o.title = "Practice";
  o.sample_rate = rate;
  o.tail_ms = tail_ms;
  o.format = ExportFormat::Wav;
  o.scope = ExportScope::Progression;
  o.style = engine::audio::PlayStyle::Together;
  return o;
}

PreparedExport prepare(const engine::domain::Document& document, const ExportOptions& o) {
  auto prepared = engine::exports::prepare_export(document, o);
  if (!prepared) ADD_FAILURE() << prepared.error();
  return std::move(*prepared);
}

// One short step: half a second at 240 BPM... beats 1 of an open E.
engine::domain::Document short_chord() { return audio_fx::document({audio_fx::step("022100", 1)}, 240); }

float sample_at(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  float f;
  // Skips the 68-byte header. The index counts samples, so frame n has its left sample at 2n and
  // its right at 2n + 1. memcpy is used because the bytes need not be aligned for a float; it
  // takes them in the machine's byte order, which has to be little-endian as in WAV.
  std::memcpy(&f, bytes.data() + 68 + index * 4, 4);
  return f;
}

TEST(WavExport, TailFramesAreFlooredAndSkippedForRests) {
  PreparedExport p = prepare(short_chord(), options());
  p.sample_rate = 48000;
  EXPECT_EQ(wav::tail_frames(p, options(1500)), 72000u);
  EXPECT_EQ(wav::tail_frames(p, options(5000)), 240000u);
  p.sample_rate = 44100;
  // One millisecond at 44100 is 44.1 frames, and the fraction is dropped.
  EXPECT_EQ(wav::tail_frames(p, options(1, 44100)), 44u);
  // A piece of rests has nothing to ring out, so the requested 1500 ms add no frames.
  p.all_rest = true;
  EXPECT_EQ(wav::tail_frames(p, options(1500)), 0u);
}

TEST(WavExport, MusicAndTailAreWrittenAndTheEngineEndsSilent) {
  const ExportOptions o = options(1000);
  const PreparedExport p = prepare(short_chord(), o);
  engine::audio::MemoryByteWriter writer;
  const auto result = wav::export_wav_to(p, o, writer);
  ASSERT_TRUE(result) << result.error();
  // One beat at 240 BPM is 0.25 s, or 12000 frames, and the tail adds 48000. That makes 60000
  // frames and a file of 68 + 480000 bytes.
  EXPECT_EQ(result->frames, p.total_frames + 48000);
  EXPECT_EQ(writer.bytes().size(), 68 + result->frames * 8);
  float peak = 0.0f;
  // Two samples per frame, so both channels are covered. The reported peak must match exactly,
  // which holds only if the floats are stored as they were measured.
  for (std::size_t i = 0; i < result->frames * 2; ++i) peak = std::fmax(peak, std::fabs(sample_at(writer.bytes(), i)));
  EXPECT_GT(peak, 0.0f);
  EXPECT_EQ(result->peak, peak);
}

// The export tells the writer the file's size first: the memory buffer is
// allocated once and never grows past it.
TEST(WavExport, TheMemoryBufferIsReservedAtTheFileSize) {
  const ExportOptions o = options(1000);
  const PreparedExport p = prepare(short_chord(), o);
  engine::audio::MemoryByteWriter writer;
  const auto result = wav::export_wav_to(p, o, writer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(writer.bytes().size(), 68 + result->frames * 8);
  // A buffer that had grown step by step would normally have spare capacity, so equality points to
  // a single reservation of the exact size.
  EXPECT_EQ(writer.bytes().capacity(), writer.bytes().size());
}

TEST(WavExport, AllRestIsSilenceWithoutRendering) {
  ExportOptions o = options(1500);
  o.scope = ExportScope::Current;
  auto document = short_chord();
  document.draft.frets = audio_fx::frets("xxxxxx");
  const PreparedExport p = prepare(document, o);
  ASSERT_TRUE(p.all_rest);
  engine::audio::MemoryByteWriter writer;
  const auto result = wav::export_wav_to(p, o, writer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->frames, p.total_frames);  // no tail
  EXPECT_EQ(result->peak, 0.0f);
  // ASSERT stops at the first sample that is not zero instead of reporting thousands of them.
  for (std::size_t i = 0; i < result->frames * 2; ++i) ASSERT_EQ(sample_at(writer.bytes(), i), 0.0f);
}

TEST(WavExport, ASoundingEndIsRefused) {
  // With no tail the file would stop at the end of the beat, while the strings still ring. The
  // export refuses this rather than cut the sound off, so a caller can meet this failure even with
  // options inside their bounds.
  const ExportOptions o = options(0);
  const PreparedExport p = prepare(short_chord(), o);
  engine::audio::MemoryByteWriter writer;
  const auto result = wav::export_wav_to(p, o, writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The selected WAV tail window ends before release is silent; increase tail milliseconds");
}

TEST(WavExport, LengthsBeyondTheRiffFieldsAreRefusedBeforeAnythingIsWritten) {
  const ExportOptions o = options(0);
  PreparedExport p = prepare(short_chord(), o);
  // The samples alone would take 0x1FFFFFF0 * 8 = 4,294,967,168 bytes, 128 short of 4 GiB, and
  // that is already refused.
  p.total_frames = 0x1FFFFFF0;
  engine::audio::MemoryByteWriter writer;
  auto result = wav::export_wav_to(p, o, writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "This WAV exceeds the classic RIFF 4-GiB limit; choose fewer repeats or a lower sample rate");
  EXPECT_TRUE(writer.bytes().empty());
  // One millisecond of tail is 48 frames. Added to the largest 64-bit count they would wrap round
  // to 47, a length that looks harmless, so this case has an error of its own.
  p.total_frames = std::numeric_limits<std::uint64_t>::max();
  result = wav::export_wav_to(p, options(1), writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "WAV duration overflow");
  EXPECT_TRUE(writer.bytes().empty());
}

TEST(WavExport, ANonFiniteSampleStopsTheExport) {
  const ExportOptions o = options(1000);
  const PreparedExport p = prepare(short_chord(), o);
  engine::audio::MemoryByteWriter writer;
  wav::WavRun run;
  int blocks = 0;
  run.context = &blocks;
  // The hook gets the rendered block before it is checked, and may change it. It captures nothing,
  // so its state comes in through context.
  run.inspect = [](std::span<float>, std::span<float> right, void* context) {
    int& seen = *static_cast<int*>(context);
    if (++seen == 3) right[7] = std::numeric_limits<float>::quiet_NaN();
  };
  const auto result = wav::export_wav_to(p, o, writer, run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Nonfinite PCM refused before publishing the WAV");
  // Header and two blocks make 16452 bytes. They stay in the writer, so a failed export leaves
  // partial output behind.
  EXPECT_EQ(writer.bytes().size(), 68 + 2 * 1024 * 8u);  // the third block never reached the file
}

// State shared with the hook through its context pointer. It must outlive the export, because the
// run holds only pointers to it and to its cancel flag.
struct LoopProbe {
  std::atomic<bool> cancel{false};
  int blocks = 0;
  int after_cancel = 0;
  // Allocation totals, taken at the second block and at the latest one.
  std::uint64_t first_count = 0;
  std::uint64_t last_count = 0;
};

TEST(WavExport, TheBlockLoopAllocatesNothingAndStopsWithinABlockOfACancel) {
  const ExportOptions o = options(1000);
  const PreparedExport p = prepare(short_chord(), o);
  engine::audio::MemoryByteWriter writer;
  // Room for the whole file, so the memory writer itself never grows.
  ASSERT_TRUE(writer.write(std::vector<std::uint8_t>(68 + (p.total_frames + 48000) * 8)));
  // Back to the start, so that the export overwrites the filler instead of adding to it.
  ASSERT_TRUE(writer.seek(0));
  LoopProbe probe;
  wav::WavRun run;
  run.context = &probe;
  run.inspect = [](std::span<float>, std::span<float>, void* context) {
    auto& s = *static_cast<LoopProbe*>(context);
    // Counting starts at the second block, which leaves out anything set up for the first. Both
    // totals are read inside the hook, so allocations made after the loop do not enter the
    // comparison.
    if (++s.blocks == 2) s.first_count = test_support::allocation_count();
    s.last_count = test_support::allocation_count();
  };
  const auto result = wav::export_wav_to(p, o, writer, run);
  ASSERT_TRUE(result) << result.error();
  // Equal totals mean little unless many blocks ran; 60000 frames at 1024 each give more than 50.
  EXPECT_GT(probe.blocks, 10);
  EXPECT_EQ(probe.last_count, probe.first_count);

  // A cancel raised during a block ends the export before the next one.
  LoopProbe cancelling;
  run.cancel.cancel = &cancelling.cancel;
  run.context = &cancelling;
  run.inspect = [](std::span<float>, std::span<float>, void* context) {
    auto& s = *static_cast<LoopProbe*>(context);
    // The flag is tested before it is raised, so the fifth block, which raises it, does not count
    // itself. A later block would.
    if (s.cancel.load()) ++s.after_cancel;
    if (++s.blocks == 5) s.cancel.store(true);
  };
  engine::audio::MemoryByteWriter other;
  const auto cancelled = wav::export_wav_to(p, o, other, run);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Export cancelled");
  EXPECT_EQ(cancelling.blocks, 5);
  EXPECT_EQ(cancelling.after_cancel, 0);
}

// A writer that refuses after a given number of bytes, or at its flush.
class FailingWriter final : public engine::audio::ByteWriter {
public:
  explicit FailingWriter(std::uint64_t limit, bool fail_flush = false) : limit_(limit), fail_flush_(fail_flush) {}
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    // A write that would pass the limit is refused whole and not counted. written_ sums the
    // accepted writes, and since seek does not reset it, bytes written again after a seek count
    // again.
    if (written_ + bytes.size() > limit_) return std::unexpected(std::string("No space left on device (os error 28)"));
    written_ += bytes.size();
    return {};
  }
  std::expected<void, std::string> seek(std::uint64_t) override { return {}; }
  std::expected<void, std::string> flush() override {
    if (fail_flush_) return std::unexpected(std::string("Input/output error (os error 5)"));
    return {};
  }

private:
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  bool fail_flush_;
};

TEST(WavExport, WriterFailuresBecomeEncodeFailures) {
  const ExportOptions o = options(1000);
  const PreparedExport p = prepare(short_chord(), o);
  const struct {
    const char* name;
    std::uint64_t limit;
    bool fail_flush;
    const char* text;
  } cases[] = {
      {"header", 10, false, "encode failed: No space left on device (os error 28)"},
      {"mid-block", 68 + 3000, false, "encode failed: No space left on device (os error 28)"},
      {"finalize", std::numeric_limits<std::uint64_t>::max(), true, "encode failed: Input/output error (os error 5)"},
  };
  // The limits pick the stage that fails: 10 bytes cannot hold the header, 68 + 3000 holds the
  // header but not a block of 8192 bytes, and the last row accepts all data and fails at the
  // flush. The writer's own text is passed on behind a prefix.
  for (const auto& c : cases) {
    FailingWriter writer(c.limit, c.fail_flush);
    const auto result = wav::export_wav_to(p, o, writer);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
  }
}

}  // namespace
