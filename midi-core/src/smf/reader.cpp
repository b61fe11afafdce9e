#include "smf/reader.hpp"

#include <cstring>

namespace midi::smf {
namespace {

std::unexpected<ReadError> malformed(std::string message) {
  return std::unexpected(ReadError{ReadError::Kind::Malformed, std::move(message)});
}

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0xF];
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A cursor over one track chunk's data.
class Cursor {
public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end) : bytes_(bytes), pos_(begin), end_(end) {}

  bool at_end() const noexcept { return pos_ >= end_; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return end_ - pos_; }

  std::expected<std::uint8_t, ReadError> byte(const char* what) {
    if (pos_ >= end_) return malformed(std::string("track ends inside ") + what);
    return bytes_[pos_++];
  }

  std::expected<std::uint32_t, ReadError> vlq(const char* what) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = byte(what);
      if (!b) return std::unexpected(b.error());
      value = (value << 7) | (*b & 0x7F);
      if ((*b & 0x80) == 0) return value;
    }
    return malformed(std::string(what) + " is longer than four bytes");
  }

  void skip(std::size_t n) { pos_ += n; }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  std::size_t end_;
};

std::expected<std::uint8_t, ReadError> data_byte(Cursor& c) {
  auto b = c.byte("a channel message");
  if (!b) return b;
  if (*b & 0x80) return malformed("channel message data byte " + hex_byte(*b) + " has its high bit set");
  return b;
}

std::expected<Track, ReadError> read_track(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end) {
  Track track;
  Cursor c(bytes, begin, end);
  std::uint8_t running = 0;
  while (!c.at_end()) {
    Event e;
    auto delta = c.vlq("a delta time");
    if (!delta) return std::unexpected(delta.error());
    e.delta = *delta;
    auto first = c.byte("an event");
    if (!first) return std::unexpected(first.error());
    std::uint8_t status = *first;
    bool have_first_data = false;
    if (status < 0x80) {
      if (running == 0) return malformed("running status without a prior status byte");
      have_first_data = true;
      status = running;
    }
    if (status < 0xF0) {
      running = status;
      e.kind = EventKind::Channel;
      e.status = status;
      if (have_first_data) {
        e.data1 = *first;
      } else {
        auto d1 = data_byte(c);
        if (!d1) return std::unexpected(d1.error());
        e.data1 = *d1;
      }
      const std::uint8_t high = status & 0xF0;
      if (high != 0xC0 && high != 0xD0) {
        auto d2 = data_byte(c);
        if (!d2) return std::unexpected(d2.error());
        e.data2 = *d2;
      }
      track.events.push_back(e);
      continue;
    }
    if (status == 0xFF) {
      auto type = c.byte("a meta event");
      if (!type) return std::unexpected(type.error());
      if (*type & 0x80) return malformed("meta event type " + hex_byte(*type) + " has its high bit set");
      auto length = c.vlq("a meta event length");
      if (!length) return std::unexpected(length.error());
      if (*length > c.remaining()) return malformed("meta event runs past the end of its track");
      e.kind = EventKind::Meta;
      e.status = *type;
      e.offset = c.pos();
      e.length = *length;
      const std::uint8_t* p = bytes.data() + c.pos();
      if (*type == kMetaSetTempo) {
        if (*length != 3) return malformed("Set Tempo meta event of " + std::to_string(*length) + " bytes");
        e.tempo = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      } else if (*type == kMetaTimeSignature) {
        if (*length != 4) return malformed("Time Signature meta event of " + std::to_string(*length) + " bytes");
        e.data1 = p[0];
        e.data2 = p[1];
      } else if (*type == kMetaEndOfTrack && *length != 0) {
        return malformed("End of Track meta event with data");
      }
      c.skip(*length);
      track.events.push_back(e);
      if (*type == kMetaEndOfTrack) break;
      continue;
    }
    if (status == 0xF0 || status == 0xF7) {
      auto length = c.vlq("a sysex event length");
      if (!length) return std::unexpected(length.error());
      if (*length > c.remaining()) return malformed("sysex event runs past the end of its track");
      e.kind = EventKind::SysEx;
      e.status = status;
      e.offset = c.pos();
      e.length = *length;
      c.skip(*length);
      track.events.push_back(e);
      continue;
    }
    return malformed("status byte " + hex_byte(status) + " is not allowed in a file");
  }
  return track;
}

} // namespace

std::expected<File, ReadError> read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 14 || std::memcmp(bytes.data(), "MThd", 4) != 0) return malformed("the file has no header chunk");
  const std::uint32_t header_length = be32(bytes.data() + 4);
  if (header_length < 6) return malformed("the header chunk is shorter than six bytes");
  if (header_length > bytes.size() - 8) return malformed("the header chunk runs past the end of the file");

  File file;
  file.format = be16(bytes.data() + 8);
  const std::uint16_t declared = be16(bytes.data() + 10);
  const std::uint16_t division = be16(bytes.data() + 12);
  if (file.format > 2) return malformed("unknown format " + std::to_string(file.format));
  if (division & 0x8000) {
    const int fps = -static_cast<int>(static_cast<std::int8_t>(division >> 8));
    file.division.timecode = true;
    file.division.subframes = static_cast<std::uint8_t>(division & 0xFF);
    switch (fps) {
      case 24: file.division.fps = FrameRate::Fps24; break;
      case 25: file.division.fps = FrameRate::Fps25; break;
      case 29: file.division.fps = FrameRate::Fps29; break;
      case 30: file.division.fps = FrameRate::Fps30; break;
      default: return malformed("timecode division with " + std::to_string(fps) + " frames per second");
    }
  } else {
    file.division.ticks_per_beat = division;
  }

  std::size_t pos = 8 + std::size_t{header_length};
  while (file.tracks.size() < declared) {
    if (bytes.size() - pos < 8)
      return malformed("the header declares " + std::to_string(declared) + " tracks but the file holds " +
                       std::to_string(file.tracks.size()));
    const std::uint32_t length = be32(bytes.data() + pos + 4);
    const bool is_track = std::memcmp(bytes.data() + pos, "MTrk", 4) == 0;
    pos += 8;
    if (length > bytes.size() - pos) return malformed("a chunk runs past the end of the file");
    if (is_track) {
      auto track = read_track(bytes, pos, pos + length);
      if (!track) return std::unexpected(track.error());
      file.tracks.push_back(std::move(*track));
    }
    pos += length;
  }
  return file;
}

} // namespace midi::smf
