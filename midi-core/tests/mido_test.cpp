// The writer's files read by an independent reader, Debian's python3-mido.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "reference_files.hpp"

namespace midi {
namespace {

// The order leaves out channel and velocity, but equality compares all fields. Sorting both lists
// by the same key makes the comparison independent of the order in which the script prints notes.
struct MidoNote {
  int track, channel;
  std::uint64_t start, end;
  int key, velocity;
  friend bool operator<(const MidoNote& a, const MidoNote& b) {
    return std::tie(a.track, a.start, a.key, a.end) < std::tie(b.track, b.start, b.key, b.end);
  }
  friend bool operator==(const MidoNote&, const MidoNote&) = default;
};

// The -1 defaults differ from any value a file can give, so a line the script failed to print
// shows up in the tests' comparisons.
struct MidoView {
  int type = -1, ppq = -1, tracks = -1;
  std::map<int, std::string> names;
  std::vector<MidoNote> notes;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
  std::vector<std::tuple<std::uint64_t, int, int>> meters;
  std::vector<std::uint64_t> texts;
};

// Runs mido on the bytes and gathers what it printed.
MidoView read_with_mido(const std::vector<std::uint8_t>& bytes, const std::string& stem) {
  // The process id keeps test processes running at the same time out of each other's directory,
  // which is removed whole after the read.
  const auto dir = std::filesystem::temp_directory_path() / ("midi-core-mido-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / (stem + ".mid");
  {
    // The inner scope closes the stream, so all bytes are on disk before the script opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Standard error is merged into the output, so a Python traceback lands in the failure message
  // instead of being lost.
  const std::string command =
      "/usr/bin/python3 " TAVRINO_SOURCE_DIR "/midi-core/tests/mido_dump.py '" + path.string() + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
  std::filesystem::remove_all(dir);

  MidoView view;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "type") in >> view.type;
    else if (word == "ppq") in >> view.ppq;
    else if (word == "tracks") in >> view.tracks;
    else if (word == "track") {
      int index;
      in >> index;
      // Extraction stops at the blank after the index. Dropping that one character lets getline
      // take the rest of the line as the name, inner spaces included.
      in.get();
      std::getline(in, view.names[index]);
    } else if (word == "note") {
      MidoNote n;
      in >> n.track >> n.channel >> n.start >> n.end >> n.key >> n.velocity;
      view.notes.push_back(n);
    } else if (word == "tempo") {
      std::uint64_t tick;
      std::uint32_t tempo;
      in >> tick >> tempo;
      view.tempos.emplace_back(tick, tempo);
    } else if (word == "meter") {
      std::uint64_t tick;
      int n, d;
      in >> tick >> n >> d;
      view.meters.emplace_back(tick, n, d);
    } else if (word == "text") {
      std::uint64_t tick;
      in >> tick;
      view.texts.push_back(tick);
    } else {
      // A line with an unknown first word fails the test, so script errors are not passed over.
      ADD_FAILURE() << "mido: " << line;
    }
  }
  return view;
}

// Track numbers are shifted by one because track 0 of the file is the conductor, which holds no
// notes.
std::vector<MidoNote> expected_notes(const test::WriterInput& in) {
  std::vector<MidoNote> notes;
  for (std::size_t t = 0; t < in.tracks.size(); ++t)
    for (const MidiNote& n : in.tracks[t].notes)
      notes.push_back({static_cast<int>(t + 1), in.tracks[t].channel, n.start, n.end, n.key, n.velocity});
  std::sort(notes.begin(), notes.end());
  return notes;
}

TEST(Mido, ReadsTheBandFile) {
  const test::WriterInput in = test::band_file();
  MidoView view = read_with_mido(in.encode(), "band");
  EXPECT_EQ(view.type, 1);
  EXPECT_EQ(view.ppq, 480);
  EXPECT_EQ(view.tracks, 4);
  EXPECT_EQ(view.names[0], "Tempo");
  // The escapes are the three UTF-8 bytes of an eighth note sign, so the name must survive as
  // UTF-8 through the writer, the script and the pipe.
  EXPECT_EQ(view.names[1], "Guitar \xE2\x99\xAA");
  EXPECT_EQ(view.names[3], "Drums");
  using Tempo = std::pair<std::uint64_t, std::uint32_t>;
  EXPECT_EQ(view.tempos, (std::vector<Tempo>{{0, 600000}, {1920, 400000}, {3840, 750000}}));
  using MeterAt = std::tuple<std::uint64_t, int, int>;
  EXPECT_EQ(view.meters, (std::vector<MeterAt>{{0, 3, 4}, {2880, 6, 8}}));
  std::sort(view.notes.begin(), view.notes.end());
  EXPECT_EQ(view.notes, expected_notes(in));
}

TEST(Mido, ReadsManyNotesAndBridgedGaps) {
  test::WriterInput in = test::random_file(7, 4, 2000);
  // This is the largest end tick that fits in 32 bits. It is sixteen times the longest delta and a
  // little more, so the way to the end needs fillers, which the texts check below looks for.
  in.header.end_tick = (std::uint64_t{1} << 32) - 1; // bridged by empty Text events on every track
  MidoView view = read_with_mido(in.encode(), "random");
  EXPECT_EQ(view.tracks, 5);
  EXPECT_EQ(view.tempos.size(), 3u);
  std::sort(view.notes.begin(), view.notes.end());
  EXPECT_EQ(view.notes, expected_notes(in));
  EXPECT_FALSE(view.texts.empty());
}

} // namespace
} // namespace midi
