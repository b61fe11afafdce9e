/*
 * Streams stereo float samples into a WAV whose sizes are unknown until the end. Creating a sink
 * writes a header with both size fields at zero, each block is checked and appended as interleaved
 * frames, and finalize seeks back to fill in the sizes. The bytes pass through a writer that
 * either buffers for a file descriptor or grows a vector in memory. The running byte count kept in
 * the sink links these calls, so finalize has to come last.
 */
#include "engine/service/audio/wav_sink.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <unistd.h>

#include "base/fs.hpp"
#include "service/audio/finite_four.hpp"

namespace engine::audio {

namespace {

// Splitting by shifts gives little-endian output on any host, as RIFF requires.
void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, wav::kHeaderBytes> header(std::uint32_t rate) {
  std::array<std::uint8_t, wav::kHeaderBytes> h{};
  std::memcpy(h.data() + 0, "RIFF", 4);
  // 4: RIFF size, 0 until finalize
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  // The format chunk holds 40 bytes: 16 of common fields, a 2-byte extension length and the
  // 22-byte extension which that length announces.
  put_u32(h.data() + 16, 40);
  put_u16(h.data() + 20, 0xFFFE);  // extensible
  put_u16(h.data() + 22, 2);
  put_u32(h.data() + 24, rate);
  put_u32(h.data() + 28, rate * 8u);  // cannot wrap: rate <= 0x1FFFFFFF
  put_u16(h.data() + 32, 8);
  put_u16(h.data() + 34, 32);
  put_u16(h.data() + 36, 22);
  put_u16(h.data() + 38, 32);
  put_u32(h.data() + 40, 3);  // front left, front right
  static constexpr std::uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(h.data() + 44, kFloatGuid, 16);
  std::memcpy(h.data() + 60, "data", 4);
  // 64: data size, 0 until finalize
  return h;
}

// One frame's eight bytes: the left sample's bits, then the right's, each
// little-endian.
void put_wav_frame(std::uint8_t* out, float left, float right) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t bits[2] = {std::bit_cast<std::uint32_t>(left), std::bit_cast<std::uint32_t>(right)};
    std::memcpy(out, bits, sizeof bits);
  } else {
    put_u32(out, std::bit_cast<std::uint32_t>(left));
    put_u32(out + 4, std::bit_cast<std::uint32_t>(right));
  }
}

constexpr const char* kBlockRefusal = "Float WAV block must be finite stereo within the RIFF size limit";

}  // namespace

// ---- writers ----

FdByteWriter::FdByteWriter(int fd, std::filesystem::path reported) : fd_(fd), reported_(std::move(reported)) {
  buffer_.reserve(kBufferBytes);
}

std::string FdByteWriter::failure_text(int code) const {
  if (reported_.empty()) return std::strerror(code);
  return base::fs::error_at(code, reported_);
}

// A call to ::write may accept only part of the buffer, so the loop resumes from the count done so
// far, and an interrupted call is repeated. On any other failure errno is saved before later calls
// can change it, and the buffer is emptied, so the unsent rest is dropped and not retried by a
// later drain.
std::expected<void, std::string> FdByteWriter::drain() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      buffer_.clear();
      return std::unexpected(failure_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

// Every pass has room for at least one byte, so the loop makes progress: a buffer that becomes
// full is drained at once, and drain empties it on success and failure alike. A partly filled
// buffer stays in memory until the next drain, seek or flush.
std::expected<void, std::string> FdByteWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t room = kBufferBytes - buffer_.size();
    const std::size_t take = bytes.size() < room ? bytes.size() : room;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buffer_.size() == kBufferBytes) {
      if (auto r = drain(); !r) return r;
    }
  }
  return {};
}

std::expected<void, std::string> FdByteWriter::seek(std::uint64_t offset) {
  // Buffered bytes belong at the old offset, so they must reach the descriptor before it moves.
  if (auto r = drain(); !r) return r;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(failure_text(errno));
  return {};
}

std::expected<void, std::string> FdByteWriter::flush() { return drain(); }

// Relies on position_ never passing the vector's size, which seek enforces; otherwise the
// subtraction below would wrap. With 68 bytes held and the position at 66, four new bytes
// overwrite two, append two and leave the position at 70.
std::expected<void, std::string> MemoryByteWriter::write(std::span<const std::uint8_t> bytes) {
  // The part that lands on bytes already there is overwritten; the rest is
  // appended, so new room is never zero-filled before it is copied into.
  const std::size_t inside = std::min(bytes.size(), bytes_.size() - position_);
  if (inside != 0) std::memcpy(bytes_.data() + position_, bytes.data(), inside);
  bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(inside), bytes.end());
  position_ += bytes.size();
  return {};
}

std::expected<void, std::string> MemoryByteWriter::reserve(std::uint64_t total_bytes) {
  if (total_bytes <= bytes_.capacity()) return {};
  // Beyond max_size the vector would throw std::length_error, which the handler below does not
  // catch, so that case is refused first.
  if (total_bytes > bytes_.max_size()) {
    return std::unexpected("cannot hold " + std::to_string(total_bytes) + " bytes in memory");
  }
  try {
    bytes_.reserve(static_cast<std::size_t>(total_bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected("not enough memory for " + std::to_string(total_bytes) + " bytes");
  }
  return {};
}

std::expected<void, std::string> MemoryByteWriter::seek(std::uint64_t offset) {
  if (offset > bytes_.size()) return std::unexpected(std::string("seek beyond the end of the buffer"));
  position_ = static_cast<std::size_t>(offset);
  return {};
}

// ---- sinks ----

std::expected<WavFileSink, AudioFileError> WavFileSink::create(ByteWriter& writer, std::uint32_t sample_rate) {
  if (sample_rate == 0 || sample_rate > wav::kMaxRate)
    return std::unexpected(AudioFileError::invalid_input("Float WAV requires a valid rate"));
  const auto h = header(sample_rate);
  if (auto r = writer.write(h); !r) return std::unexpected(AudioFileError::encode_failed(r.error()));
  return WavFileSink(writer, sample_rate);
}

// All checks run before any byte is written, so a refused block leaves both the output and the
// counters as they were. The two channels must have equal length, and the new frame total is
// tested for overflow before it is compared with the cap.
std::expected<void, AudioFileError> WavFileSink::write_block(std::span<const float> left,
                                                             std::span<const float> right) {
  std::uint64_t total = 0;
  if (left.size() != right.size() || !four::all_finite(left) || !four::all_finite(right) ||
      __builtin_add_overflow(frames_, static_cast<std::uint64_t>(left.size()), &total) || total > wav::kMaxFrames)
    return std::unexpected(AudioFileError::invalid_input(kBlockRefusal));
  // Frames go out in groups through a small stack buffer, so the writer sees
  // few calls and nothing is allocated per block.
  std::array<std::uint8_t, 1024> chunk;
  std::size_t used = 0;
  std::uint32_t written = 0;
  auto emit = [&]() -> std::expected<void, AudioFileError> {
    if (used == 0) return {};
    auto r = writer_->write(std::span<const std::uint8_t>(chunk.data(), used));
    if (!r) {
      // Earlier chunks of this block have already gone out, so their bytes are still counted,
      // while frames_ keeps its value from before the block.
      sample_bytes_ += written;
      return std::unexpected(AudioFileError::encode_failed(r.error()));
    }
    written += static_cast<std::uint32_t>(used);
    used = 0;
    return {};
  };
  // A chunk holds 1024 / 8 = 128 frames. A block of 300 frames goes out as two full chunks and
  // then 44 frames (352 bytes) through the emit after the loop; when nothing is left over, that
  // last emit returns at once.
  constexpr std::size_t kChunkFrames = chunk.size() / 8;
  for (std::size_t i = 0; i < left.size();) {
    const std::size_t frames = std::min(kChunkFrames, left.size() - i);
    for (std::size_t j = 0; j < frames; ++j) put_wav_frame(chunk.data() + 8 * j, left[i + j], right[i + j]);
    used = 8 * frames;
    i += frames;
    if (used == chunk.size()) {
      if (auto r = emit(); !r) return r;
    }
  }
  if (auto r = emit(); !r) return r;
  sample_bytes_ += written;
  frames_ = total;
  return {};
}

// The RIFF size counts everything after its own field, that is the file length less 8, hence 60
// plus the sample bytes. For 100 frames the data size is 800 and the RIFF size 860, in a file of
// 868 bytes. The flush comes last because the patched fields may still sit in the writer's buffer.
std::expected<void, AudioFileError> WavFileSink::finalize() && {
  std::array<std::uint8_t, 4> field{};
  auto put_at = [&](std::uint64_t offset, std::uint32_t value) -> std::expected<void, std::string> {
    if (auto r = writer_->seek(offset); !r) return r;
    put_u32(field.data(), value);
    return writer_->write(field);
  };
  if (auto r = put_at(4, 60u + sample_bytes_); !r) return std::unexpected(AudioFileError::encode_failed(r.error()));
  if (auto r = put_at(64, sample_bytes_); !r) return std::unexpected(AudioFileError::encode_failed(r.error()));
  if (auto r = writer_->flush(); !r) return std::unexpected(AudioFileError::encode_failed(r.error()));
  return {};
}

std::expected<WavMemorySink, AudioFileError> WavMemorySink::create(std::uint32_t sample_rate) {
  // The sink writes through this object after create returns, so it lives on the heap, where its
  // address stays the same when the owning pointer is moved into the result.
  auto buffer = std::make_unique<MemoryByteWriter>();
  auto sink = WavFileSink::create(*buffer, sample_rate);
  if (!sink) return std::unexpected(std::move(sink.error()));
  return WavMemorySink(std::move(buffer), std::move(*sink));
}

std::expected<std::vector<std::uint8_t>, AudioFileError> WavMemorySink::finalize() && {
  if (auto r = std::move(sink_).finalize(); !r) return std::unexpected(std::move(r.error()));
  return buffer_->take();
}

}  // namespace engine::audio
