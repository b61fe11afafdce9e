/*
 * Builds little-endian RIFF/WAVE and big-endian MIDI files in memory, so a test can state a file
 * and its fault in one expression. Bodies are made first, a chunk or track then wraps them with
 * tag and length, and `wav` or `smf` puts the file header around the finished pieces. Nothing is
 * validated here, and several parameters exist to make a length, a count or an ending disagree
 * with the content.
 */
#pragma once
// Byte builders of small WAV and Standard MIDI files for the evidence readers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace engine_test {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `n` bytes of `v`, so 0x1234 with n = 2 gives 34 12; higher bits are dropped
// without an error.
inline void put_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_be(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_tag(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

// A chunk with its body and, for an odd body, its pad byte unless `pad` is false.
inline Bytes chunk(const char* tag, const Bytes& body, bool pad = true) {
  Bytes b;
  put_tag(b, tag);
  put_le(b, body.size(), 4);
  b.insert(b.end(), body.begin(), body.end());
  if (pad && body.size() % 2) b.push_back(0);
  return b;
}

inline Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, std::uint32_t rate = 48000) {
  Bytes b;
  put_le(b, tag, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  // Widened to 64 bits before multiplying; 48000 Hz, 2 channels and 32 bits give 384000 bytes per
  // second.
  put_le(b, std::uint64_t{rate} * channels * bits / 8, 4);
  put_le(b, channels * bits / 8, 2);
  put_le(b, bits, 2);
  return b;
}

inline Bytes extensible_body(std::uint32_t sub_format) {
  Bytes b = fmt_body(0xFFFE, 2, 32);
  // The extension size counts the four fields after it: 2 + 4 + 4 + 12 = 22 bytes.
  put_le(b, 22, 2);
  put_le(b, 32, 2);
  put_le(b, 3, 4);
  put_le(b, sub_format, 4);
  for (int i = 0; i < 12; ++i) b.push_back(0);
  return b;
}

inline Bytes float_body(const std::vector<float>& samples) {
  Bytes b;
  for (float s : samples) {
    std::uint32_t bits = 0;
    // Copies the bit pattern, so negative zero and NaN reach the file unchanged.
    std::memcpy(&bits, &s, 4);
    put_le(b, bits, 4);
  }
  return b;
}

// RIFF/WAVE around the chunks; `size_error` is added to the RIFF size field.
inline Bytes wav(const std::vector<Bytes>& chunks, std::int64_t size_error = 0) {
  Bytes body;
  put_tag(body, "WAVE");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  put_tag(b, "RIFF");
  put_le(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(body.size()) + size_error), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Track events as raw bytes (delta then message); `end` appends an EndOfTrack.
inline Bytes track(const Bytes& events, bool end = true) {
  Bytes body = events;
  if (end) body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
  Bytes b;
  put_tag(b, "MTrk");
  put_be(b, body.size(), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes tempo_event(std::uint32_t us) {
  return {0x00, 0xFF, 0x51, 0x03, static_cast<std::uint8_t>(us >> 16), static_cast<std::uint8_t>(us >> 8),
          static_cast<std::uint8_t>(us)};
}

inline Bytes smf(const std::vector<Bytes>& tracks, std::uint16_t division = 480, std::int64_t count = -1) {
  Bytes b;
  put_tag(b, "MThd");
  put_be(b, 6, 4);
  put_be(b, 1, 2);
  // A negative `count` stands for the real number of tracks, while zero is written as it is.
  put_be(b, count < 0 ? tracks.size() : static_cast<std::uint64_t>(count), 2);
  put_be(b, division, 2);
  for (const Bytes& t : tracks) b.insert(b.end(), t.begin(), t.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

} // namespace engine_test
