/*
 * Reads a track's events once and pairs Note Ons with Note Offs into notes grouped by channel. A
 * table of open notes, one cell per channel and key, holds what has started and not ended; closing
 * a cell appends a note to its channel. Programs and note order are settled after the last event.
 */
#include "files/parse/track/extraction.hpp"

#include <algorithm>
#include <array>

namespace midi::files {

// A lead byte sets how many bytes must follow, and narrower second-byte ranges shut out overlong
// forms, surrogates and values past U+10FFFF. E2 82 41 gives one U+FFFD for the first two bytes,
// then the letter A.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF; // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    std::size_t taken = 1;
    bool complete = need > 0;
    for (std::size_t k = 0; k < need; ++k) {
      if (i + taken >= bytes.size()) { complete = false; break; }
      const std::uint8_t c = bytes[i + taken];
      const std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) { complete = false; break; }
      ++taken;
    }
    if (complete) out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
    else out.append(kReplacement);
    // The byte that broke a sequence is not consumed, so it is read again as a lead byte. A bad
    // lead byte has `taken` 1, so the loop still moves on.
    i += taken;
  }
  return out;
}

ExtractedTrack extract_notes(std::span<const std::uint8_t> track) {
  struct Open {
    std::uint64_t start;
    std::uint8_t velocity;
    bool open;
  };
  std::array<Open, 16 * 128> open{};
  std::array<int, 16> slot; // index into result.channels, or -1
  slot.fill(-1);
  std::array<std::optional<std::uint8_t>, 16> program{};

  ExtractedTrack result;
  auto close = [&](std::uint8_t channel, std::uint8_t key, std::uint64_t tick) {
    Open& o = open[channel * 128u + key];
    if (!o.open) return;
    o.open = false;
    result.channels[static_cast<std::size_t>(slot[channel])].notes.push_back({o.start, tick, key, o.velocity});
  };

  std::uint64_t tick = 0;
  smf::EventReader reader(track);
  smf::Event e;
  while (reader.next(e).value_or(false)) {
    tick += e.delta;
    if (e.kind == smf::EventKind::Meta) {
      if (e.status == smf::kMetaTrackName && !result.name)
        result.name = decode_utf8_lossy(e.payload);
      continue;
    }
    if (e.kind != smf::EventKind::Channel) continue;
    const std::uint8_t channel = e.status & 0x0F;
    switch (e.status & 0xF0) {
      case 0x90:
        if (e.data2 != 0) {
          if (slot[channel] < 0) {
            slot[channel] = static_cast<int>(result.channels.size());
            result.channels.push_back({channel, {}, {}});
          }
          // A key struck again while open ends its earlier note at the new start: Note Ons at 0
          // and 480 give a first note of 0 to 480.
          close(channel, e.data1, tick);
          open[channel * 128u + e.data1] = {tick, e.data2, true};
          break;
        }
        // A Note On with velocity 0 is a Note Off.
        [[fallthrough]];
      case 0x80:
        if (slot[channel] >= 0) close(channel, e.data1, tick);
        break;
      case 0xC0:
        // The first Program Change of a channel wins, even one that comes after notes.
        if (!program[channel]) program[channel] = e.data1;
        break;
      default: break;
    }
  }
  // Notes still open end at the tick of the last event read, End of Track included.
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    if (slot[channel] < 0) continue;
    for (std::uint8_t key = 0; key < 128; ++key) close(channel, key, tick);
  }
  for (ChannelNotes& c : result.channels) {
    c.program = program[c.channel];
    // Notes were appended as they closed, so a long note may follow ones that started later.
    std::stable_sort(c.notes.begin(), c.notes.end(), [](const TickNote& a, const TickNote& b) {
      return a.start != b.start ? a.start < b.start : a.key < b.key;
    });
  }
  return result;
}

} // namespace midi::files
