/*
 * Builds input for the MIDI writer as plain data and turns it into file bytes on request. A test
 * takes one of the two ready-made inputs, may change its fields, and then calls encode(), which
 * passes them all to the writer. The input stays available after encoding, so a test can compare
 * what it sent with what a reader returns. Both builders give the same input for the same
 * arguments, which lets stored files be compared with fresh ones.
 */
#pragma once
// Inputs of the writer shared by the round-trip, independent-reader and seed
// corpus tests.
#include <cstdint>
#include <random>
#include <vector>

#include "midi/files/encode.hpp"

namespace midi::test {

struct WriterInput {
  SmfHeader header;
  std::vector<SmfTrack> tracks;
  std::vector<SmfControl> controls;
  TempoMap tempo_map;
  std::vector<MeterChange> meters;

  std::vector<std::uint8_t> encode() const {
    auto r = encode::encode_smf(header, tracks, controls, tempo_map, meters);
    // A refused encode becomes an empty vector and its error is dropped, so callers must check for
    // emptiness.
    return r ? *r : std::vector<std::uint8_t>{};
  }
};

// Two guitar tracks and a drum track, tempo changes and a change of meter.
inline WriterInput band_file() {
  WriterInput in;
  in.header = {7680, 500000, 480};
  in.tempo_map.points = {{0, 600000}, {1920, 400000}, {3840, 750000}};
  in.tempo_map.initial_meter = Meter{3, 4};
  in.meters = {{2880, 6, 8}};
  in.tracks = {
      SmfTrack{"Guitar \xE2\x99\xAA", {{0, 480, 40, 90}, {0, 480, 47, 80}, {480, 960, 52, 70}, {960, 2000, 40, 100}},
               24, 0},
      SmfTrack{"Bass", {{0, 1440, 28, 110}, {1440, 2880, 28, 100}, {2880, 7680, 33, 60}}, 33, 1},
      SmfTrack{"Drums", {{0, 60, 36, 127}, {480, 540, 38, 100}, {960, 1020, 36, 127}, {1440, 1500, 38, 100}}, std::nullopt,
               9},
  };
  // Rows hold track index, tick, controller and value: on track 0 the sustain pedal (64) goes down
  // at 960 and up at 2000.
  in.controls = {{0, 0, 7, 100}, {0, 960, 64, 127}, {0, 2000, 64, 0}, {1, 1440, 10, 32}};
  return in;
}

// Many notes on several tracks, never two sounding at once on one key and channel.
inline WriterInput random_file(std::uint32_t seed, std::size_t tracks, std::size_t notes_per_track) {
  // The standard fixes this generator's output, so a seed gives the same file everywhere; adding
  // or reordering draws changes every later value.
  std::mt19937 rng(seed);
  WriterInput in;
  in.header = {0, 500000, 960};
  std::uint64_t end = 0;
  for (std::size_t t = 0; t < tracks; ++t) {
    SmfTrack track;
    track.name = "Track " + std::to_string(t + 1);
    track.channel = static_cast<std::uint8_t>(t % 16);
    track.program = static_cast<std::uint8_t>(rng() % 128);
    std::vector<std::uint64_t> free_at(128, 0);
    std::uint64_t tick = 0;
    for (std::size_t n = 0; n < notes_per_track; ++n) {
      tick += rng() % 240;
      const auto key = static_cast<std::uint8_t>(28 + rng() % 60);
      // A busy key delays the note but not tick: if the key is free at 1000 and tick is 700, the
      // note starts at 1000 while the next may start earlier, so notes can be out of order.
      const std::uint64_t start = std::max(tick, free_at[key]);
      const std::uint64_t length = 1 + rng() % 1920;
      // Velocity starts at 1 because a MIDI note-on with velocity 0 means note-off.
      track.notes.push_back({start, start + length, key, static_cast<std::uint8_t>(1 + rng() % 127)});
      free_at[key] = start + length;
      end = std::max(end, start + length);
    }
    in.tracks.push_back(std::move(track));
  }
  in.header.end_tick = end + 1;
  in.tempo_map.points = {{0, 500000}, {end / 3, 450000}, {end / 2, 700000}};
  in.tempo_map.initial_meter = Meter{4, 4};
  in.meters = {{end / 4, 7, 8}, {end / 2, 5, 4}};
  for (std::size_t i = 0; i < tracks * 8; ++i)
    in.controls.push_back({i % tracks, rng() % end, static_cast<std::uint8_t>(rng() % 120), static_cast<std::uint8_t>(rng() % 128)});
  return in;
}

} // namespace midi::test
