/*
 * Decodes the bytes of a Standard MIDI File into a flat list of note and controller events,
 * refusing input that breaks its rules. Decoding is one forward pass, header first and then each
 * track, with a read position that must land exactly on the end of the data. Key state, clock and
 * running status start afresh per track, while tempo and the event list span the file. Totals are
 * counted after the pass, and the JSON and timing helpers work from the finished result. Failures
 * come back as text, with no partial result.
 */
#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/service/acceptance/evidence.hpp"

namespace engine::acceptance::midi_evidence {

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, because a plain byte promotes to int and a top byte of
  // 0x80 or more would reach the sign bit.
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaTempo = 0x51;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kAllNotesOff = 123;

// Per track: 16 channels of 128 keys.
using ActiveKeys = std::array<std::bitset<128>, 16>;

} // namespace

// The longest track sets the length. Returns seconds, then quarters: a last tick of 960 with ppq
// 480 and tempo 500000 gives 1.0 second and 2 quarters. No tracks or a zero ppq gives zero for
// both.
std::pair<double, double> SmfEvidence::duration() const {
  const std::uint64_t last = end_ticks.empty() ? 0 : *std::max_element(end_ticks.begin(), end_ticks.end());
  const double quarters = ppq == 0 ? 0.0 : static_cast<double>(last) / static_cast<double>(ppq);
  return {static_cast<double>(tempo_us_per_quarter) * quarters / 1000000.0, quarters};
}

// Gathers seven bits per byte, high group first, until a byte has its top bit clear: 0x81 0x48
// gives 1 * 128 + 72 = 200. On success pos is just past the last byte read. The end bound keeps a
// quantity from running over into the next track.
std::expected<std::uint32_t, std::string> read_vlq(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                                    std::size_t end) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= end || pos >= bytes.size()) return fail("Truncated MIDI delta");
    const std::uint8_t byte = bytes[pos++];
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) return value;
  }
  return fail("MIDI evidence VLQ exceeds four bytes");
}

std::expected<SmfEvidence, std::string> decode_smf_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxSmfEvidenceBytes) return fail("MIDI evidence exceeds the bounded independent decoder size");
  static constexpr std::uint8_t kHeaderLength[4] = {0, 0, 0, 6};
  if (bytes.size() < 14 || std::memcmp(bytes.data(), "MThd", 4) != 0 ||
      std::memcmp(bytes.data() + 4, kHeaderLength, 4) != 0) {
    return fail("MIDI evidence lacks a standard header");
  }
  const std::uint16_t tracks = be16(bytes, 10);
  const std::uint16_t division = be16(bytes, 12);
  // A division above 32767 has its top bit set, which in MIDI files means SMPTE time rather than
  // ticks per quarter, and the arithmetic on ppq would not hold for it.
  if (tracks < 1 || tracks > kMaxTracks || division < 1 || division > 32767) {
    return fail("MIDI evidence track/PPQ bound exceeded");
  }

  SmfEvidence out;
  out.ppq = division;
  std::optional<std::uint32_t> tempo;
  std::size_t pos = 14;
  for (std::uint64_t track = 0; track < tracks; ++track) {
    if (bytes.size() - pos < 8 || std::memcmp(bytes.data() + pos, "MTrk", 4) != 0) {
      return fail("MIDI evidence omits a track header");
    }
    // Summed in 64 bits because the declared length can be near 4 GiB and would wrap a 32-bit
    // size. With end held inside the span, pos can't pass the data, so the subtraction in the next
    // track's header test can't underflow.
    const std::uint64_t end64 = std::uint64_t{pos} + 8 + be32(bytes, pos + 4);
    if (end64 > bytes.size()) return fail("Truncated MIDI track");
    const auto end = static_cast<std::size_t>(end64);
    pos += 8;

    // Fresh for each track, so a note started in one track can't be released from another.
    ActiveKeys active{};
    std::uint64_t track_events = 0;
    bool end_seen = false;
    std::uint8_t running = 0; // 0: no running status
    std::uint64_t tick = 0;
    while (pos < end) {
      ++track_events;
      if (track_events > kMaxEvents || out.events.size() >= kMaxEvents) return fail("MIDI evidence event bound exceeded");
      auto delta = read_vlq(bytes, pos, end);
      if (!delta) return std::unexpected(std::move(delta.error()));
      if (*delta > std::numeric_limits<std::uint64_t>::max() - tick) return fail("MIDI evidence clock overflow");
      tick += *delta;
      if (pos >= end) return fail("MIDI evidence ends before its status");
      std::uint8_t status = 0;
      if (bytes[pos] & 0x80) {
        status = bytes[pos++];
        // A channel status becomes the running status. SysEx and meta events clear it, so the next
        // channel event must spell out its status byte.
        running = status < 0xF0 ? status : 0;
      } else {
        if (running == 0) return fail("MIDI evidence has invalid running status");
        status = running;
      }

      if (status == 0xF0 || status == 0xF7) {
        auto length = read_vlq(bytes, pos, end);
        if (!length) return std::unexpected(std::move(length.error()));
        if (*length > end - pos) return fail("Truncated MIDI SysEx");
        pos += *length;
        continue;
      }
      if (status == 0xFF) {
        if (pos >= end) return fail("Truncated MIDI meta type");
        const std::uint8_t type = bytes[pos++];
        auto length = read_vlq(bytes, pos, end);
        if (!length) return std::unexpected(std::move(length.error()));
        if (*length > end - pos) return fail("Truncated MIDI meta payload");
        const std::size_t payload = pos;
        pos += *length;
        if (type == kMetaEndOfTrack) {
          // The event must be empty and end exactly where the track's declared length ends, which
          // makes it the last one.
          if (*length != 0 || pos != end) return fail("MIDI EndOfTrack is incomplete or followed by data");
          end_seen = true;
        } else if (type == kMetaTempo) {
          if (*length != 3) return fail("MIDI tempo has invalid size");
          const std::uint32_t value = (std::uint32_t{bytes[payload]} << 16) |
                                      (std::uint32_t{bytes[payload + 1]} << 8) | bytes[payload + 2];
          // Tempo is kept across tracks. The same value may be repeated, but a different one is
          // refused because duration and tick checks use one tempo for the whole file.
          if (value == 0 || (tempo && *tempo != value)) return fail("MIDI evidence has changing/invalid tempo");
          tempo = value;
        }
        continue;
      }
      if (status >= 0xF0) return fail("MIDI evidence contains unsupported system status");

      const std::size_t data_bytes = (status >= 0xC0 && status <= 0xDF) ? 1 : 2;
      if (end - pos < data_bytes) return fail("MIDI evidence has truncated/invalid channel data");
      // Data bytes must be below 0x80, which also keeps the key within the 128 bits tested below.
      for (std::size_t i = 0; i < data_bytes; ++i) {
        if (bytes[pos + i] >= 0x80) return fail("MIDI evidence has truncated/invalid channel data");
      }
      const std::uint8_t first = bytes[pos];
      const std::uint8_t second = data_bytes == 2 ? bytes[pos + 1] : 0;
      pos += data_bytes;
      const std::uint8_t kind = status & 0xF0;
      const std::uint8_t channel = status & 0x0F;
      // Status stays 0 until the event is classified. For a controller, the key field holds the
      // controller number and value holds its setting.
      SmfEvidenceEvent event{track, tick, channel, 0, first, second};
      // A note-on with velocity 0 is a release by MIDI convention, so it falls to the next branch
      // and is stored as 0x80.
      if (kind == 0x90 && second != 0) {
        if (active[channel].test(first)) return fail("MIDI restruck an active key without its ordered release");
        active[channel].set(first);
        event.status = 0x90;
      } else if (kind == 0x80 || kind == 0x90) {
        if (!active[channel].test(first)) return fail("MIDI released a key outside its actual active channel");
        active[channel].reset(first);
        event.status = 0x80;
      } else if (kind == 0xB0) {
        // Both controllers clear the whole channel, so a later note-off for a key they cleared is
        // refused as a release of an inactive key. A release must therefore come before a choke at
        // the same tick.
        if (first == kAllSoundOff || first == kAllNotesOff) active[channel].reset();
        event.status = 0xB0;
      } else {
        continue;
      }
      out.events.push_back(event);
    }
    if (!end_seen) return fail("MIDI evidence lacks complete EndOfTrack");
    for (const auto& keys : active) {
      if (keys.any()) return fail("MIDI evidence leaves stuck channel keys");
    }
    out.end_ticks.push_back(tick);
  }
  if (pos != bytes.size()) return fail("MIDI evidence has trailing bytes");

  for (const SmfEvidenceEvent& event : out.events) {
    // Chokes count only controller 120. Controller 123 clears keys above but is not counted.
    if (event.status == 0x90) ++out.attack_count;
    else if (event.status == 0x80) ++out.release_count;
    else if (event.status == 0xB0 && event.key == kAllSoundOff) ++out.choke_count;
  }
  if (!tempo) return fail("MIDI evidence lacks actual tempo");
  out.tempo_us_per_quarter = *tempo;
  out.no_stuck_keys = true;
  return out;
}

json::Value event_json(const SmfEvidenceEvent& event) {
  json::Value out = json::Value::object();
  out["channel"] = json::Value(std::uint64_t{event.channel});
  out["key"] = json::Value(std::uint64_t{event.key});
  out["status"] = json::Value(std::uint64_t{event.status});
  out["tick"] = json::Value(event.tick);
  out["track"] = json::Value(event.track);
  out["value"] = json::Value(std::uint64_t{event.value});
  return out;
}

json::Value summary_json(const SmfEvidence& evidence) {
  json::Value out = json::Value::object();
  out["attack_count"] = json::Value(evidence.attack_count);
  out["choke_count"] = json::Value(evidence.choke_count);
  json::Value ends = json::Value::array();
  for (std::uint64_t tick : evidence.end_ticks) ends.push_back(json::Value(tick));
  out["end_ticks"] = std::move(ends);
  json::Value events = json::Value::array();
  for (const SmfEvidenceEvent& event : evidence.events) events.push_back(event_json(event));
  out["events"] = std::move(events);
  out["no_stuck_keys"] = json::Value(evidence.no_stuck_keys);
  out["ppq"] = json::Value(std::uint64_t{evidence.ppq});
  out["release_count"] = json::Value(evidence.release_count);
  out["tempo_us_per_quarter"] = json::Value(std::uint64_t{evidence.tempo_us_per_quarter});
  return out;
}

bool event_at_expected_time(const SmfEvidenceEvent& event, const SmfEvidence& evidence) {
  if (event.channel != 0 || evidence.tempo_us_per_quarter == 0) return false;
  // Works out the tick half a second in, rounded to nearest by adding half the denominator:
  // 24000000000 / 48000 is 500000 microseconds. With ppq 480, tempo 500000 gives tick 480 and
  // tempo 250000 gives tick 960.
  const std::uint64_t denominator = std::uint64_t{evidence.tempo_us_per_quarter} * 48000;
  const std::uint64_t expected = (std::uint64_t{evidence.ppq} * 24000000000ull + denominator / 2) / denominator;
  return event.tick == expected;
}

} // namespace engine::acceptance::midi_evidence
