/*
 * Parses a Standard MIDI File in two stages. `read` checks the header and cuts the file into track
 * chunks, then an EventReader walks a track and yields an event per call to `next`. Tracks and
 * payloads are views into the caller's bytes, which must outlive them. Between calls the reader
 * keeps its position, the running status and whether End of Track was seen. Malformed data comes
 * back as a ReadError.
 */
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

// SMF integers are big-endian. The caller must have checked that four bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads over a track's data. `pos_` refers to the owner's position, so progress made here carries
// over to the next event.
class Cursor {
public:
  Cursor(std::span<const std::uint8_t> data, std::size_t& pos) : data_(data), pos_(pos) {}

  std::size_t remaining() const noexcept { return data_.size() - pos_; }

  std::expected<std::uint8_t, ReadError> byte(const char* what) {
    if (pos_ >= data_.size()) return malformed(std::string("track ends inside ") + what);
    return data_[pos_++];
  }

  // Seven bits per byte, high group first, with the top bit set on all but the last: 81 48 gives 1
  // × 128 + 72 = 200. The four-byte limit keeps the value within 28 bits.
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

  std::expected<std::uint8_t, ReadError> data_byte() {
    auto b = byte("a channel message");
    if (b && (*b & 0x80)) return malformed("channel message data byte " + hex_byte(*b) + " has its high bit set");
    return b;
  }

  // Does not test `n`; callers compare it with remaining() first.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

private:
  std::span<const std::uint8_t> data_;
  std::size_t& pos_;
};

} // namespace

// Returns true with `e` filled, false at the end, or an error. After an error the position may be
// left inside the event, so reading must not go on.
std::expected<bool, ReadError> EventReader::next(Event& e) {
  // Bytes after End of Track are ignored, and a track that lacks one ends with its data.
  if (ended_ || pos_ >= data_.size()) return false;
  Cursor c(data_, pos_);
  // Clears fields of the previous event that this kind would not set.
  e = Event{};
  auto delta = c.vlq("a delta time");
  if (!delta) return std::unexpected(delta.error());
  e.delta = *delta;
  auto first = c.byte("an event");
  if (!first) return std::unexpected(first.error());
  std::uint8_t status = *first;

  if (status < 0xF0) {
    bool running = false;
    // A first byte below 0x80 reuses the last channel status and is itself the first data byte:
    // after 90 3C 64, the bytes 3C 00 mean 90 3C 00.
    if (status < 0x80) {
      if (running_ == 0) return malformed("running status without a prior status byte");
      running = true;
      status = running_;
    }
    running_ = status;
    e.kind = EventKind::Channel;
    e.status = status;
    if (running) {
      e.data1 = *first;
    } else {
      auto d1 = c.data_byte();
      if (!d1) return std::unexpected(d1.error());
      e.data1 = *d1;
    }
    const std::uint8_t high = status & 0xF0;
    // Program Change and Channel Pressure carry one data byte; a second read would take the next
    // delta time.
    if (high != 0xC0 && high != 0xD0) {
      auto d2 = c.data_byte();
      if (!d2) return std::unexpected(d2.error());
      e.data2 = *d2;
    }
    return true;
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
    e.payload = c.take(*length);
    const std::uint8_t* p = e.payload.data();
    switch (*type) {
      case kMetaSetTempo:
        // The exact length is required before `p` is indexed.
        if (*length != 3) return malformed("Set Tempo meta event of " + std::to_string(*length) + " bytes");
        e.tempo = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        break;
      case kMetaTimeSignature:
        if (*length != 4) return malformed("Time Signature meta event of " + std::to_string(*length) + " bytes");
        e.data1 = p[0];
        e.data2 = p[1];
        break;
      case kMetaEndOfTrack:
        if (*length != 0) return malformed("End of Track meta event with data");
        ended_ = true;
        break;
      default: break;
    }
    return true;
  }

  if (status == 0xF0 || status == 0xF7) {
    auto length = c.vlq("a sysex event length");
    if (!length) return std::unexpected(length.error());
    if (*length > c.remaining()) return malformed("sysex event runs past the end of its track");
    e.kind = EventKind::SysEx;
    e.status = status;
    e.payload = c.take(*length);
    return true;
  }
  return malformed("status byte " + hex_byte(status) + " is not allowed in a file");
}

std::expected<File, ReadError> read(std::span<const std::uint8_t> bytes) {
  // 14 bytes are the chunk's 8-byte head and six bytes of fields, so the fixed offsets below stay
  // inside the data.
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
    // The high byte is a negative frame rate: 0xE728 has E7, or -25, so 25 frames per second, and
    // 0x28 = 40 subframes.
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
  // Chunks of other types are skipped and do not count towards `declared`; bytes after the last
  // declared track are not read. `pos` never passes the size, so the subtractions cannot wrap.
  while (file.tracks.size() < declared) {
    if (bytes.size() - pos < 8)
      return malformed("the header declares " + std::to_string(declared) + " tracks but the file holds " +
                       std::to_string(file.tracks.size()));
    const std::uint32_t length = be32(bytes.data() + pos + 4);
    const bool is_track = std::memcmp(bytes.data() + pos, "MTrk", 4) == 0;
    pos += 8;
    if (length > bytes.size() - pos) return malformed("a chunk runs past the end of the file");
    if (is_track) file.tracks.push_back(bytes.subspan(pos, length));
    pos += length;
  }
  return file;
}

} // namespace midi::smf
