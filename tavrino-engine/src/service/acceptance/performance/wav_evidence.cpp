/*
 * Decodes a complete WAV held in memory into interleaved float samples and a sample rate,
 * accepting only stereo 32-bit float. It checks the RIFF header, walks the chunks to find the
 * format and the data, and converts samples only after the whole container has proved well formed.
 * Sizes are compared with the bytes that remain before they are used, so a truncated file gives an
 * error instead of a read past the end.
 */
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/service/acceptance/evidence.hpp"

namespace engine::acceptance::render {

namespace {

// The readers below do no bounds checks; callers must first make sure that the bytes exist.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, since shifting a promoted int by 24 could reach the
  // sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

} // namespace

std::expected<ObservedRender, std::string> decode_wav_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxWavEvidenceBytes) return fail("WAV evidence exceeds its bounded decoder size");
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    return fail("WAV evidence lacks complete RIFF/WAVE");
  }
  // The RIFF length leaves out its own 8-byte header, so a 60-byte file must state 52. The sum is
  // 64-bit so that a huge stated length cannot wrap round.
  if (std::uint64_t{le32(bytes, 4)} + 8 != bytes.size()) return fail("WAV evidence has an incomplete RIFF length");

  bool have_format = false;
  std::uint32_t rate = 0;
  std::span<const std::uint8_t> data;
  bool have_data = false;
  std::size_t pos = 12;
  while (true) {
    // pos never passes the end, so the subtraction cannot underflow. Landing exactly on the end is
    // the only normal way out; 1 to 7 leftover bytes are an error.
    if (bytes.size() - pos < 8) {
      if (pos != bytes.size()) return fail("WAV evidence has trailing truncated chunk data");
      break;
    }
    const std::uint64_t size = le32(bytes, pos + 4);
    const std::size_t body = pos + 8;
    if (size > bytes.size() - body) return fail("Truncated WAV evidence chunk");
    const auto chunk = bytes.subspan(body, static_cast<std::size_t>(size));
    if (tag_is(bytes, pos, "fmt ")) {
      if (chunk.size() < 16) return fail("Truncated WAV format");
      const std::uint16_t tag = le16(chunk, 0);
      // The extensible form keeps its real format code at offset 24, so the chunk must be at least
      // 40 bytes long before that is read.
      const bool float_format =
          tag == kFormatFloat || (tag == kFormatExtensible && chunk.size() >= 40 && le32(chunk, 24) == kFormatFloat);
      if (!float_format || le16(chunk, 2) != 2 || le16(chunk, 14) != 32) {
        return fail("WAV evidence is not stereo float32");
      }
      rate = le32(chunk, 4);
      have_format = true;
    } else if (tag_is(bytes, pos, "data")) {
      // A stereo float32 frame takes 8 bytes, so any remainder means a cut frame. An empty data
      // chunk passes and gives no samples.
      if (have_data || chunk.size() % 8 != 0) return fail("WAV evidence has duplicate or partial stereo data");
      data = chunk;
      have_data = true;
    }
    // An odd chunk is followed by one pad byte; a missing one truncates the file.
    const std::uint64_t next = body + size + (size & 1);
    // For example, a 5-byte chunk advances by 6 bytes after its header.
    if (next > bytes.size()) return fail("WAV evidence has trailing truncated chunk data");
    pos = static_cast<std::size_t>(next);
  }
  if (!have_format) return fail("WAV evidence format missing");
  if (!have_data) return fail("WAV evidence PCM missing");

  ObservedRender out;
  out.sample_rate = rate;
  out.pcm.resize(data.size() / 4);
  for (std::size_t i = 0; i < out.pcm.size(); ++i) {
    // Assembling the integer first makes the result independent of host byte order: bytes 00 00 80
    // 3F become 0x3F800000, which is 1.0.
    const float sample = std::bit_cast<float>(le32(data, i * 4));
    if (!std::isfinite(sample)) return fail("Published WAV contains nonfinite PCM");
    out.pcm[i] = sample;
  }
  return out;
}

} // namespace engine::acceptance::render
