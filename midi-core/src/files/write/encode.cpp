/*
 * Encodes tracks, controls, tempo and meter changes as a Standard MIDI File. The input is checked
 * first, and the writers after it index and subtract without testing again. A conductor track with
 * the tempo and meter events comes first, then a track for each input track. Each writer sorts its
 * events by tick, carries the last written tick through the helpers, which turn absolute ticks
 * into deltas, and ends with End of Track at `end_tick`. A failure at any step returns an error
 * and no bytes.
 */
#include "midi/files/encode.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "smf/writer.hpp"

namespace midi {

std::string display_text(const SmfExportError& error) {
  switch (error.kind()) {
    case SmfExportError::Kind::InvalidExport: return "invalid SMF export: " + error.detail();
    case SmfExportError::Kind::SizeBounds: return "SMF export exceeds its supported size bounds";
    case SmfExportError::Kind::EncodingFailed: return "SMF encoding failed: " + error.detail();
  }
  return {};
}

namespace encode {
namespace {

constexpr std::uint32_t kMaxTempo = 0xFFFFFF;
constexpr std::uint64_t kTickLimit = std::uint64_t{1} << 32;

constexpr std::uint8_t kMetaText = 0x01;
constexpr std::uint8_t kMetaTrackName = 0x03;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaSetTempo = 0x51;
constexpr std::uint8_t kMetaTimeSignature = 0x58;

using Result = std::expected<void, std::string>;

// The denominator is written as an exponent of two, so 6 has no form; has_single_bit also rejects
// 0.
bool writable_meter(std::uint8_t numerator, std::uint8_t denominator) {
  return numerator >= 1 && std::has_single_bit(denominator);
}

// Returns the first violation found. Later code leans on these ranges: a `control.track` past the
// tracks would index out of bounds, and an event past `end_tick` would make the End of Track delta
// wrap.
std::expected<void, SmfExportError> check(const SmfHeader& header, const std::vector<SmfTrack>& tracks,
                                          const std::vector<SmfControl>& controls, const TempoMap& tempo_map,
                                          const std::vector<MeterChange>& meters) {
  using E = SmfExportError;
  if (header.ppq == 0 || header.ppq >= 32768 || header.tempo == 0 || header.tempo > kMaxTempo)
    return std::unexpected(E::invalid_export("tempo or PPQ outside SMF bounds"));
  if (tracks.empty() || tracks.size() > kMaxSmfTracks || header.end_tick >= kTickLimit ||
      controls.size() > kMaxSmfControls)
    return std::unexpected(E::size_bounds());
  std::size_t notes = 0;
  for (const SmfTrack& track : tracks) {
    notes += track.notes.size();
    if (notes > kMaxSmfNotes || track.name.size() > kMaxSmfTrackNameBytes) return std::unexpected(E::size_bounds());
    if (track.channel > 15 || (track.program && *track.program >= 128))
      return std::unexpected(E::invalid_export("channel or program outside MIDI bounds"));
    for (const MidiNote& note : track.notes) {
      // Zero-length notes are refused: their Note Off would sort ahead of the Note On at the same
      // tick and leave the note sounding. Velocity 0 is refused because it reads as a Note Off.
      if (note.start >= note.end || note.end > header.end_tick || note.key > 127 || note.velocity == 0 ||
          note.velocity > 127)
        return std::unexpected(E::invalid_export("invalid note pitch, velocity or tick interval"));
    }
  }
  for (const SmfControl& control : controls) {
    if (control.track >= tracks.size() || control.tick > header.end_tick || control.controller > 127 ||
        control.value > 127)
      return std::unexpected(E::invalid_export("invalid control track, tick, controller or value"));
  }
  const TempoPoint* previous = nullptr;
  for (const TempoPoint& point : tempo_map.points) {
    if (point.tempo == 0 || point.tempo > kMaxTempo) return std::unexpected(E::invalid_export("tempo outside 1..=0xffffff"));
    if (point.tick > header.end_tick)
      return std::unexpected(E::invalid_export("a tempo change lies past the end of the file"));
    // Equal ticks are refused as well, so a tick holds one tempo at most.
    if (previous && point.tick <= previous->tick)
      return std::unexpected(E::invalid_export("a tempo map is not in tick order"));
    previous = &point;
  }
  // write_conductor writes the first point at tick 0 whatever its own tick, so it must be there.
  if (!tempo_map.points.empty() && tempo_map.points.front().tick != 0)
    return std::unexpected(E::invalid_export("a tempo map opens at the first tick"));
  // A later meter change would sort after End of Track and wrap its delta.
  for (const MeterChange& meter : meters) {
    if (meter.tick > header.end_tick)
      return std::unexpected(E::invalid_export("a meter change lies past the end of the file"));
  }
  return {};
}

// Writes the empty Text events that bridge a gap too long for one delta and
// returns the delta left for the event at `tick`.
std::expected<std::uint32_t, std::string> bridge(smf::TrackWriter& writer, std::uint64_t& last_tick, std::uint64_t tick) {
  // `tick` must not lie before `last_tick`, or the unsigned difference wraps. A gap of 2 × kMaxVlq
  // + 5 gives two empty Text events and returns 5; a gap of exactly kMaxVlq needs none.
  std::uint64_t delta = tick - last_tick;
  last_tick = tick;
  while (delta > smf::kMaxVlq) {
    if (auto r = writer.meta(smf::kMaxVlq, kMetaText, {}); !r) return std::unexpected(r.error());
    delta -= smf::kMaxVlq;
  }
  return static_cast<std::uint32_t>(delta);
}

Result meta_at(smf::TrackWriter& writer, std::uint64_t& last_tick, std::uint64_t tick, std::uint8_t type,
               std::span<const std::uint8_t> payload) {
  auto delta = bridge(writer, last_tick, tick);
  if (!delta) return std::unexpected(delta.error());
  return writer.meta(*delta, type, payload);
}

Result tempo_at(smf::TrackWriter& writer, std::uint64_t& last_tick, std::uint64_t tick, std::uint32_t tempo) {
  // Three bytes, high first: 500000 is 0x07A120, written 07 A1 20. The kMaxTempo check ensures
  // that no higher bits are lost.
  const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(tempo >> 16), static_cast<std::uint8_t>(tempo >> 8),
                                 static_cast<std::uint8_t>(tempo)};
  return meta_at(writer, last_tick, tick, kMetaSetTempo, bytes);
}

Result meter_at(smf::TrackWriter& writer, std::uint64_t& last_tick, std::uint64_t tick, std::uint8_t numerator,
                std::uint8_t denominator) {
  // Callers pass meters that satisfy writable_meter, so countr_zero is the exact exponent: 6/8
  // starts with bytes 6 and 3.
  const std::uint8_t bytes[4] = {numerator, static_cast<std::uint8_t>(std::countr_zero(denominator)), 24, 8};
  return meta_at(writer, last_tick, tick, kMetaTimeSignature, bytes);
}

std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Merges tempo and meter changes into one list sorted by tick, since deltas can only count
// forward. The name, first tempo and initial meter go out directly at tick 0.
Result write_conductor(smf::TrackWriter& writer, const SmfHeader& header, const TempoMap& tempo_map,
                       const std::vector<MeterChange>& meters) {
  struct Change {
    std::uint64_t tick;
    bool is_tempo;
    std::uint32_t tempo;
    std::uint8_t numerator, denominator;
  };
  std::vector<Change> changes;
  changes.reserve(tempo_map.points.size() + meters.size());
  // Starts at 1 because the first point is written as the opening tempo.
  for (std::size_t i = 1; i < tempo_map.points.size(); ++i)
    changes.push_back({tempo_map.points[i].tick, true, tempo_map.points[i].tempo, 0, 0});
  // A meter with no written form is left out without an error.
  for (const MeterChange& m : meters)
    if (writable_meter(m.numerator, m.denominator)) changes.push_back({m.tick, false, 0, m.numerator, m.denominator});
  // `meters` need not arrive sorted. At equal ticks the stable sort puts tempo before meter, the
  // order of insertion.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.tick < b.tick; });

  std::uint64_t last = 0;
  static const std::string kConductorName = "Tempo";
  if (auto r = meta_at(writer, last, 0, kMetaTrackName, text_bytes(kConductorName)); !r) return r;
  const std::uint32_t first_tempo = tempo_map.points.empty() ? header.tempo : tempo_map.points.front().tempo;
  if (auto r = tempo_at(writer, last, 0, first_tempo); !r) return r;
  if (const auto& m = tempo_map.initial_meter; m && writable_meter(m->numerator, m->denominator))
    if (auto r = meter_at(writer, last, 0, m->numerator, m->denominator); !r) return r;
  for (const Change& c : changes) {
    auto r = c.is_tempo ? tempo_at(writer, last, c.tick, c.tempo) : meter_at(writer, last, c.tick, c.numerator, c.denominator);
    if (!r) return r;
  }
  return meta_at(writer, last, header.end_tick, kMetaEndOfTrack, {});
}

struct Entry {
  std::uint64_t tick;
  std::uint8_t order; // 0 Note Off, 1 Control Change, 2 Note On
  std::uint8_t d1, d2;
};

// Turns notes and controls into one sorted list of channel events. `entries` is a buffer shared
// between calls to reuse its memory, so its old content is cleared first.
Result write_track(smf::TrackWriter& writer, const SmfHeader& header, const SmfTrack& track,
                   std::span<const SmfControl* const> controls, std::vector<Entry>& entries) {
  entries.clear();
  for (const MidiNote& note : track.notes) {
    entries.push_back({note.start, 2, note.key, note.velocity});
    entries.push_back({note.end, 0, note.key, 0});
  }
  for (const SmfControl* control : controls) entries.push_back({control->tick, 1, control->controller, control->value});
  // At equal ticks, offs go first so that a key ending at 480 and struck again at 480 is not cut
  // off by the old note's Note Off. Controls go before Note Ons, so they apply when the note
  // starts.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });

  writer.reserve(16 + track.name.size() + entries.size() * 4);
  std::uint64_t last = 0;
  if (auto r = meta_at(writer, last, 0, kMetaTrackName, text_bytes(track.name)); !r) return r;
  // With delta 0 straight after the name, the program is set before any note.
  if (track.program)
    if (auto r = writer.channel1(0, static_cast<std::uint8_t>(0xC0 | track.channel), *track.program); !r) return r;
  // Indexed by Entry::order, so both must change together.
  static constexpr std::uint8_t kStatus[3] = {0x80, 0xB0, 0x90};
  for (const Entry& e : entries) {
    auto delta = bridge(writer, last, e.tick);
    if (!delta) return std::unexpected(delta.error());
    if (auto r = writer.channel2(*delta, static_cast<std::uint8_t>(kStatus[e.order] | track.channel), e.d1, e.d2); !r)
      return r;
  }
  // The delta up to `end_tick` keeps the silence after the last event.
  return meta_at(writer, last, header.end_tick, kMetaEndOfTrack, {});
}

} // namespace

std::expected<std::vector<std::uint8_t>, SmfExportError>
encode_smf(const SmfHeader& header, const std::vector<SmfTrack>& tracks, const std::vector<SmfControl>& controls,
           TempoMap tempo_map, const std::vector<MeterChange>& meters) {
  if (auto ok = check(header, tracks, controls, tempo_map, meters); !ok) return std::unexpected(std::move(ok.error()));

  auto failed = [](std::string message) { return std::unexpected(SmfExportError::encoding_failed(std::move(message))); };

  // Controls grouped by track, keeping their order.
  std::vector<std::size_t> first(tracks.size() + 1, 0);
  // Counts go one slot higher, so the running sum turns them into start offsets: controls on
  // tracks 0, 2 and 2 of three give 0 1 0 2, then 0 1 1 3. Track i owns first[i] up to first[i +
  // 1], an empty range for track 1.
  for (const SmfControl& c : controls) ++first[c.track + 1];
  for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
  std::vector<const SmfControl*> grouped(controls.size());
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (const SmfControl& c : controls) grouped[next[c.track]++] = &c;
  }

  // A note counts 8 bytes: two events of three bytes, each with a one-byte delta. Longer deltas go
  // beyond the estimate.
  std::size_t estimate = 64 + 16 * (tempo_map.points.size() + meters.size());
  for (const SmfTrack& t : tracks) estimate += 32 + t.name.size() + t.notes.size() * 8;
  estimate += controls.size() * 4;

  smf::FileWriter file(1, static_cast<std::uint16_t>(tracks.size() + 1), header.ppq, estimate);
  {
    smf::TrackWriter conductor;
    if (auto r = write_conductor(conductor, header, tempo_map, meters); !r) return failed(r.error());
    if (auto r = file.add_track(conductor); !r) return failed(r.error());
  }
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    smf::TrackWriter writer;
    std::span<const SmfControl* const> own(grouped.data() + first[i], first[i + 1] - first[i]);
    if (auto r = write_track(writer, header, tracks[i], own, entries); !r) return failed(r.error());
    if (auto r = file.add_track(writer); !r) return failed(r.error());
  }
  auto bytes = std::move(file).finish();
  if (!bytes) return failed(bytes.error());
  return std::move(*bytes);
}

} // namespace encode
} // namespace midi
