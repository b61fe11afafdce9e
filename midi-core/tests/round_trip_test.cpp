/*
 * Encodes known input, parses the bytes back and checks that tracks, notes, tempo and meter
 * survive. The tests share one comparison routine, which takes its expected times from a separate
 * tick-to-seconds sum, so the reader is not checked against its own arithmetic. Control changes
 * are written along with the rest but not compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "midi/files/parse.hpp"
#include "reference_files.hpp"

namespace midi {
namespace {

// Seconds at a tick, summed segment by segment.
double seconds_at(const test::WriterInput& in, std::uint64_t tick) {
  const auto& points = in.tempo_map.points;
  double seconds = 0.0;
  std::uint64_t from = 0;
  // The first point's tempo also covers any ticks before that point; the header's tempo counts
  // only when the map is empty.
  std::uint32_t tempo = points.empty() ? in.header.tempo : points.front().tempo;
  for (const TempoPoint& p : points) {
    // Relies on points sorted by tick. In the band file, tick 2880 takes 1920 ticks at 600000 (2.4
    // s), stops at the point at 3840, and adds 960 ticks at 400000 (0.8 s), giving 3.2 s.
    if (p.tick >= tick) break;
    seconds += static_cast<double>(p.tick - from) * tempo / 1e6 / in.header.ppq;
    from = p.tick;
    tempo = p.tempo;
  }
  return seconds + static_cast<double>(tick - from) * tempo / 1e6 / in.header.ppq;
}

void expect_round_trip(const test::WriterInput& in) {
  const auto bytes = in.encode();
  ASSERT_FALSE(bytes.empty());
  auto read = files::parse_midi(bytes);
  ASSERT_TRUE(read) << read.error();

  const std::uint32_t first_tempo = in.tempo_map.points.empty() ? in.header.tempo : in.tempo_map.points[0].tempo;
  EXPECT_DOUBLE_EQ(read->bpm, 60000000.0 / first_tempo);
  EXPECT_EQ(read->meter, in.tempo_map.initial_meter.value_or(Meter{4, 4}));

  // The conductor comes first, named and without notes; then one entry per track.
  ASSERT_EQ(read->tracks.size(), in.tracks.size() + 1);
  EXPECT_EQ(read->tracks[0].name, "Tempo");
  EXPECT_FALSE(read->tracks[0].has_channel);
  for (std::size_t t = 0; t < in.tracks.size(); ++t) {
    const SmfTrack& sent = in.tracks[t];
    const ImportedTrack& got = read->tracks[t + 1];
    EXPECT_EQ(got.name, sent.name);
    EXPECT_TRUE(got.has_channel);
    EXPECT_EQ(got.channel, sent.channel);
    EXPECT_EQ(got.program, sent.program);
    EXPECT_EQ(got.drum, sent.channel == 9);
    std::vector<MidiNote> expected = sent.notes;
    // Notes are expected back ordered by start and then key, whereas the random input can hold
    // them out of order.
    std::stable_sort(expected.begin(), expected.end(), [](const MidiNote& a, const MidiNote& b) {
      return a.start != b.start ? a.start < b.start : a.key < b.key;
    });
    ASSERT_EQ(got.notes.size(), expected.size()) << sent.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const MidiNote& e = expected[i];
      const ImportedNote& g = got.notes[i];
      // Fatal, because after one misplaced note every later pair would be compared wrongly.
      ASSERT_EQ(g.key, e.key) << sent.name << " note " << i;
      EXPECT_EQ(g.velocity, e.velocity);
      EXPECT_NEAR(g.start, seconds_at(in, e.start), 1e-9);
      // Compares end times, since a note can cross a tempo change: the bass note from 1440 to 2880
      // runs from 1.8 s to 3.2 s across the change at 1920.
      EXPECT_NEAR(g.start + g.duration, seconds_at(in, e.end), 1e-9);
    }
  }
}

TEST(RoundTrip, BandFileReadsBackItsNotesTempoAndMeter) {
  const test::WriterInput in = test::band_file();
  expect_round_trip(in);

  auto read = files::parse_midi(in.encode());
  ASSERT_TRUE(read);
  // 3/4 bars of 1440 ticks until 2880, then 6/8 bars of 1440 ticks; the last note ends at 7680.
  ASSERT_EQ(read->bars.size(), 6u);
  // Seven boundaries delimit six bars; the last bar runs to 8640, past the final note, because
  // bars are whole.
  const std::uint64_t bar_ticks[] = {0, 1440, 2880, 4320, 5760, 7200, 8640};
  for (std::size_t i = 0; i < read->bars.size(); ++i) {
    EXPECT_EQ(read->bars[i].number, i + 1);
    EXPECT_NEAR(read->bars[i].start, seconds_at(in, bar_ticks[i]), 1e-9);
    EXPECT_NEAR(read->bars[i].end, seconds_at(in, bar_ticks[i + 1]), 1e-9);
  }
}

TEST(RoundTrip, EmptyTempoMapReadsTheHeaderTempo) {
  test::WriterInput in = test::band_file();
  // This also drops the initial 3/4, so the comparison falls back to 4/4.
  in.tempo_map = {};
  in.meters.clear();
  in.header.tempo = 428571; // 140.000 bpm
  expect_round_trip(in);
}

TEST(RoundTrip, ManyRandomNotes) {
  for (std::uint32_t seed : {1u, 2u, 3u}) expect_round_trip(test::random_file(seed, 6, 400));
}

} // namespace
} // namespace midi
