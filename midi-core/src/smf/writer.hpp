#pragma once
// Byte-level Standard MIDI File writing: chunks, variable-length quantities and
// running status for channel messages.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace midi::smf {

inline constexpr std::uint32_t kMaxVlq = 0x0FFFFFFF;

// Appends `value` (at most kMaxVlq) as a variable-length quantity.
void append_vlq(std::vector<std::uint8_t>& out, std::uint32_t value);

// One track's event data. A status byte is left out when it equals the
// previous channel message's and no meta event came in between.
class TrackWriter {
public:
  void reserve(std::size_t bytes) { data_.reserve(bytes); }

  std::expected<void, std::string> channel2(std::uint32_t delta, std::uint8_t status, std::uint8_t d1, std::uint8_t d2);
  std::expected<void, std::string> channel1(std::uint32_t delta, std::uint8_t status, std::uint8_t d1);
  std::expected<void, std::string> meta(std::uint32_t delta, std::uint8_t type, std::span<const std::uint8_t> payload);

  const std::vector<std::uint8_t>& data() const noexcept { return data_; }

private:
  std::expected<void, std::string> status(std::uint32_t delta, std::uint8_t status);

  std::vector<std::uint8_t> data_;
  std::uint8_t running_ = 0; // 0: no running status
};

// Header chunk then one track chunk per track.
class FileWriter {
public:
  FileWriter(std::uint16_t format, std::uint16_t track_count, std::uint16_t division, std::size_t reserve_bytes);

  std::expected<void, std::string> add_track(const TrackWriter& track);
  std::expected<std::vector<std::uint8_t>, std::string> finish() &&;

private:
  std::vector<std::uint8_t> out_;
  std::uint16_t declared_ = 0;
  std::uint16_t written_ = 0;
};

} // namespace midi::smf
