/*
 * Assembles MIDI files byte by byte without the writer, so a test controls exactly what the reader
 * sees. Event bytes are joined with cat, wrapped into chunks by smf, and can be taken apart again
 * with chunks_of. Numbers are big-endian, as the format requires.
 */
#pragma once
// Hand-made Standard MIDI File bytes for the tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace midi::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The five-character array type makes the compiler reject string literals that are not four
// letters long; the terminator is not copied.
inline Bytes chunk(const char (&id)[5], const Bytes& data) {
  Bytes out(id, id + 4);
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A header chunk followed by one MTrk chunk per track's event data.
inline Bytes smf(std::uint16_t format, std::uint16_t division, std::initializer_list<Bytes> tracks) {
  Bytes header;
  put_u16(header, format);
  put_u16(header, static_cast<std::uint16_t>(tracks.size()));
  put_u16(header, division);
  Bytes out = chunk("MThd", header);
  for (const Bytes& t : tracks) {
    // Track data goes in unchanged, so callers append kEndOfTrack themselves when they want it.
    Bytes c = chunk("MTrk", t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

inline Bytes track_name(const std::string& name) {
  // The length is a single byte, so names must stay within 127 bytes; a set high bit would mark a
  // longer variable-length number.
  Bytes out = {0x00, 0xFF, 0x03, static_cast<std::uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// Splits a file into its chunks' data (header first).
inline std::vector<Bytes> chunks_of(const Bytes& file) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  // Fewer than eight trailing bytes are ignored, but each declared length must fit within the
  // file.
  while (pos + 8 <= file.size()) {
    const std::uint32_t len = (std::uint32_t{file[pos + 4]} << 24) | (std::uint32_t{file[pos + 5]} << 16) |
                              (std::uint32_t{file[pos + 6]} << 8) | file[pos + 7];
    out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                     file.begin() + static_cast<std::ptrdiff_t>(pos + 8 + len));
    pos += 8 + len;
  }
  return out;
}

} // namespace midi::test
