#pragma once
// Stereo 32-bit float WAV files in the extensible format. Both sinks share
// one writer: a 68-byte header with both size fields 0, planar blocks written
// as interleaved frames, and the sizes filled in by `finalize`. A block is
// checked whole before any of it is written, so a refused block leaves the
// file as it was; an unfinished file keeps size fields of 0.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/service/audio/file_error.hpp"

namespace engine::audio {

// Where a sink's bytes go. Failures carry the destination's own text.
class ByteWriter {
public:
  virtual ~ByteWriter() = default;
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::string> seek(std::uint64_t offset) = 0;
  virtual std::expected<void, std::string> flush() = 0;
  // Told once, before the first write, how many bytes will be written in
  // all, so the destination can make room; by default it needs none.
  virtual std::expected<void, std::string> reserve(std::uint64_t total_bytes) {
    (void)total_bytes;
    return {};
  }
};

// A buffered writer over an open file descriptor (it neither opens nor closes
// it). Writes collect in an 8,192-byte buffer; a seek or flush empties it.
// Failures are the system's text; with a `reported` file, followed by
// " at path " and that file, as every file failure names the user's file.
class FdByteWriter final : public ByteWriter {
public:
  static constexpr std::size_t kBufferBytes = 8192;
  explicit FdByteWriter(int fd, std::filesystem::path reported = {});
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> seek(std::uint64_t offset) override;
  std::expected<void, std::string> flush() override;

private:
  std::expected<void, std::string> drain();
  std::string failure_text(int code) const;
  int fd_;
  std::filesystem::path reported_;
  std::vector<std::uint8_t> buffer_;
};

// A growable byte buffer with a write position. Writes past the end append
// (without filling the new room first); after `reserve`, writes up to the
// reserved size never move the buffer.
class MemoryByteWriter final : public ByteWriter {
public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> seek(std::uint64_t offset) override;
  std::expected<void, std::string> flush() override { return {}; }
  // Fails when the memory cannot be had.
  std::expected<void, std::string> reserve(std::uint64_t total_bytes) override;
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

namespace wav {
inline constexpr std::uint32_t kMaxRate = 0x1FFFFFFF;
inline constexpr std::uint64_t kMaxFrames = 0x1FFFFFEF;  // keeps both size fields inside u32
inline constexpr std::size_t kHeaderBytes = 68;
}  // namespace wav

// Writes through a caller-supplied writer, which must outlive the sink.
class WavFileSink {
public:
  static std::expected<WavFileSink, AudioFileError> create(ByteWriter& writer, std::uint32_t sample_rate);
  std::expected<void, AudioFileError> write_block(std::span<const float> left, std::span<const float> right);
  // Writes both size fields, then flushes the writer. The sink is spent after it.
  std::expected<void, AudioFileError> finalize() &&;

  std::uint32_t sample_rate() const noexcept { return rate_; }
  std::uint64_t frames() const noexcept { return frames_; }
  std::uint32_t sample_bytes() const noexcept { return sample_bytes_; }

  WavFileSink(WavFileSink&&) noexcept = default;
  WavFileSink& operator=(WavFileSink&&) noexcept = default;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

private:
  WavFileSink(ByteWriter& writer, std::uint32_t rate) : writer_(&writer), rate_(rate) {}
  ByteWriter* writer_;
  std::uint32_t rate_;
  std::uint64_t frames_ = 0;
  std::uint32_t sample_bytes_ = 0;
};

// Writes into memory; `finalize` hands the finished file over.
class WavMemorySink {
public:
  static std::expected<WavMemorySink, AudioFileError> create(std::uint32_t sample_rate);
  std::expected<void, AudioFileError> write_block(std::span<const float> left, std::span<const float> right) {
    return sink_.write_block(left, right);
  }
  std::expected<std::vector<std::uint8_t>, AudioFileError> finalize() &&;
  std::uint64_t frames() const noexcept { return sink_.frames(); }

private:
  // The buffer lives on the heap so the sink's reference to it survives moves.
  WavMemorySink(std::unique_ptr<MemoryByteWriter> buffer, WavFileSink sink)
      : buffer_(std::move(buffer)), sink_(std::move(sink)) {}
  std::unique_ptr<MemoryByteWriter> buffer_;
  WavFileSink sink_;
};

}  // namespace engine::audio
