/*
 * Builds the bytes of a Standard MIDI File in memory. A TrackWriter turns timed events into one
 * track's data, and a FileWriter writes the header chunk in its constructor, then copies that data
 * in behind a chunk head for each added track. Events are tested against their bounds before a
 * byte is appended, so a refused call leaves the data as it was. finish() gives the buffer away
 * only once add_track has succeeded as often as the header declares.
 */
#include "smf/writer.hpp"

#include <limits>

namespace midi::smf {
namespace {

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::unexpected<std::string> delta_too_large() {
  return std::unexpected(std::string("delta time exceeds the variable-length quantity range"));
}

} // namespace

// Splits the value into seven-bit groups, lowest first, then emits them highest first with the
// high bit set on all but the last. 1920 is 15 * 128 + 0 and gives 8F 00; zero still gives one
// byte, because the body runs before the test. Bits above the 28th are dropped, so callers compare
// with kMaxVlq first.
void append_vlq(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t groups[4];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && n < 4);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

std::expected<void, std::string> TrackWriter::status(std::uint32_t delta, std::uint8_t status) {
  if (delta > kMaxVlq) return delta_too_large();
  append_vlq(data_, delta);
  if (status != running_) {
    data_.push_back(status);
    running_ = status;
  }
  return {};
}

std::expected<void, std::string> TrackWriter::channel2(std::uint32_t delta, std::uint8_t st, std::uint8_t d1, std::uint8_t d2) {
  if (st < 0x80 || st >= 0xF0 || d1 > 0x7F || d2 > 0x7F) return std::unexpected(std::string("channel message out of range"));
  if (auto r = status(delta, st); !r) return r;
  data_.push_back(d1);
  data_.push_back(d2);
  return {};
}

std::expected<void, std::string> TrackWriter::channel1(std::uint32_t delta, std::uint8_t st, std::uint8_t d1) {
  if (st < 0x80 || st >= 0xF0 || d1 > 0x7F) return std::unexpected(std::string("channel message out of range"));
  if (auto r = status(delta, st); !r) return r;
  data_.push_back(d1);
  return {};
}

std::expected<void, std::string> TrackWriter::meta(std::uint32_t delta, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (delta > kMaxVlq) return delta_too_large();
  if (type > 0x7F || payload.size() > kMaxVlq) return std::unexpected(std::string("meta event out of range"));
  append_vlq(data_, delta);
  data_.push_back(0xFF);
  data_.push_back(type);
  append_vlq(data_, static_cast<std::uint32_t>(payload.size()));
  data_.insert(data_.end(), payload.begin(), payload.end());
  // Zero cannot equal a status that channel1 or channel2 lets through (0x80 to 0xEF), so the next
  // channel message must state its byte again.
  running_ = 0;
  return {};
}

FileWriter::FileWriter(std::uint16_t format, std::uint16_t track_count, std::uint16_t division, std::size_t reserve_bytes)
    : declared_(track_count) {
  // 14 is the header chunk: four bytes of type, four of length and the six of its body.
  out_.reserve(14 + reserve_bytes);
  out_.insert(out_.end(), {'M', 'T', 'h', 'd'});
  append_u32(out_, 6);
  append_u16(out_, format);
  append_u16(out_, track_count);
  append_u16(out_, division);
}

std::expected<void, std::string> FileWriter::add_track(const TrackWriter& track) {
  if (written_ == declared_) return std::unexpected(std::string("more tracks than the header declares"));
  const auto& data = track.data();
  if (data.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("track chunk exceeds 4 GiB"));
  out_.insert(out_.end(), {'M', 'T', 'r', 'k'});
  append_u32(out_, static_cast<std::uint32_t>(data.size()));
  out_.insert(out_.end(), data.begin(), data.end());
  ++written_;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> FileWriter::finish() && {
  if (written_ != declared_) return std::unexpected(std::string("fewer tracks than the header declares"));
  return std::move(out_);
}

} // namespace midi::smf
