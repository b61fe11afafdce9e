#include "engine/service/export/destination.hpp"

#include <gtest/gtest.h>

#include "test_support/command.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/audio_fixture.hpp"
#include "preferences/temp_folder.hpp"

namespace {

using engine::exports::DestinationStep;
using engine::exports::ExportFormat;
using engine::exports::ExportOptions;
using engine::exports::ExportScope;
using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::write_file;
namespace fs = std::filesystem;
namespace audio_fx = engine::audio::testing;

ExportOptions options(ExportFormat format, std::uint16_t tail_ms = 1000) {
  ExportOptions o;
  o.title = "Practice";
  o.sample_rate = 48000;
  o.tail_ms = tail_ms;
  o.format = format;
  o.scope = ExportScope::Progression;
  o.style = engine::audio::PlayStyle::Together;
  return o;
}

engine::domain::Document song() { return audio_fx::document({audio_fx::step("022100", 1), audio_fx::step("x02220", 1)}, 240); }

using test_support::run_command;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportDestination, TheExtensionMustBeTheFormats) {
  const struct {
    const char* path;
    ExportFormat format;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"Song.MIDI", ExportFormat::Midi, ""},
      {"song.midi", ExportFormat::Midi, ""},
      {"dir.x/song.mid", ExportFormat::Midi, ""},
      {"Song.WAV", ExportFormat::Wav, ""},
      {"a.svg", ExportFormat::SvgDiagrams, ""},
      {"a.HTML", ExportFormat::PracticeSheet, ""},
      {"song.mid.txt", ExportFormat::Midi, "Choose a .mid destination for this export"},
      {"song", ExportFormat::Midi, "Choose a .mid destination for this export"},
      {".mid", ExportFormat::Midi, "Choose a .mid destination for this export"},
      {"song.midi", ExportFormat::Wav, "Choose a .wav destination for this export"},
      {"sheet.htm", ExportFormat::PracticeSheet, "Choose a .html destination for this export"},
      {"song.w\xff", ExportFormat::Wav, "Choose a .wav destination for this export"},
  };
  for (const auto& c : cases) {
    const auto checked = engine::exports::check_extension(c.path, c.format);
    if (*c.refusal == 0) {
      EXPECT_TRUE(checked) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), c.refusal) << c.path;
    }
  }
}

// Folders, links (even to a regular file), FIFOs and sockets are left alone,
// and nothing is created beside them.
TEST(ExportDestination, OnlyARegularFileOrNothingMayBeThere) {
  TempFolder folder;
  fs::create_directory(folder / "folder.mid");
  write_file(folder / "target.mid", "target");
  fs::create_symlink(folder / "target.mid", folder / "link.mid");
  ASSERT_EQ(::mkfifo((folder / "pipe.mid").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (folder / "socket.mid").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto before = names_in(folder.path());
  for (const char* name : {"folder.mid", "link.mid", "pipe.mid", "socket.mid"}) {
    const auto result =
        engine::exports::export_to_destination(song(), options(ExportFormat::Midi), folder / name, true);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "The export destination is not a regular file; it was preserved") << name;
  }
  ::close(sock);
  EXPECT_EQ(names_in(folder.path()), before);
  EXPECT_EQ(read_file(folder / "target.mid"), "target");
  EXPECT_TRUE(fs::is_symlink(folder / "link.mid"));
}

TEST(ExportDestination, AnExistingFileIsReplacedOnlyWhenAskedTo) {
  TempFolder folder;
  const fs::path destination = folder / "song.mid";
  write_file(destination, "old bytes");
  auto refused = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), destination, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to persist temporary file: File exists (os error 17)");
  EXPECT_EQ(read_file(destination), "old bytes");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"song.mid"});

  auto replaced = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), destination, true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->bytes, fs::file_size(destination));
  EXPECT_EQ(read_file(destination).substr(0, 4), "MThd");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"song.mid"});
}

TEST(ExportDestination, ReportsCarryTheWavFiguresOnlyForWav) {
  TempFolder folder;
  auto wav = engine::exports::export_to_destination(song(), options(ExportFormat::Wav, 1500), folder / "a.wav", false);
  ASSERT_TRUE(wav) << wav.error();
  // Two single beats at 240 BPM are half a second.
  EXPECT_EQ(wav->musical_duration_seconds, 0.5);
  ASSERT_TRUE(wav->rendered_frames && wav->sample_rate && wav->peak);
  EXPECT_EQ(*wav->rendered_frames, 24000u + 72000u);
  EXPECT_EQ(*wav->sample_rate, 48000u);
  EXPECT_EQ(wav->duration_seconds, 2.0);
  EXPECT_GT(*wav->peak, 0.0f);
  EXPECT_EQ(wav->bytes, 68 + 96000u * 8);
  EXPECT_EQ(wav->bytes, fs::file_size(folder / "a.wav"));
  EXPECT_EQ(wav->beats, 2u);
  EXPECT_EQ(wav->repeats, 1u);
  EXPECT_TRUE(wav->warnings.empty());
  // An independent reader sees the same file.
  const std::string soxi = run_command("soxi '" + (folder / "a.wav").string() + "' 2>/dev/null");
  ASSERT_FALSE(soxi.empty()) << "soxi gave nothing: scripts/install-deps.sh installs sox";
  EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("Sample Rate    : 48000"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("32-bit Floating Point PCM"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("96000 samples"), std::string::npos) << soxi;

  auto midi = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), folder / "a.mid", false);
  ASSERT_TRUE(midi) << midi.error();
  EXPECT_FALSE(midi->sample_rate || midi->rendered_frames || midi->peak);
  EXPECT_EQ(midi->duration_seconds, midi->musical_duration_seconds);
  EXPECT_EQ(midi->musical_duration_seconds, 0.5);
  EXPECT_GT(midi->note_count, 0u);
}

TEST(ExportDestination, ABareNameIsWrittenInTheCurrentFolder) {
  TempFolder folder;
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), "bare.mid", false);
  fs::current_path(before);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"bare.mid"});
}

struct Fault {
  DestinationStep at;
};

TEST(ExportDestination, AFailureAtAnyStepLeavesTheFolderAsItWas) {
  for (DestinationStep step : {DestinationStep::Create, DestinationStep::Write, DestinationStep::Sync,
                               DestinationStep::Measure, DestinationStep::Move}) {
    for (bool existing : {false, true}) {
      TempFolder folder;
      if (existing) write_file(folder / "out.wav", "keep");
      Fault fault{step};
      engine::exports::DestinationRun run;
      run.context = &fault;
      run.fault = [](DestinationStep now, void* context) -> std::optional<std::string> {
        if (now == static_cast<Fault*>(context)->at) return std::string("injected");
        return std::nullopt;
      };
      auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Wav), folder / "out.wav",
                                                           true, run);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "injected");
      EXPECT_EQ(names_in(folder.path()), existing ? std::vector<std::string>{"out.wav"} : std::vector<std::string>{});
      if (existing) EXPECT_EQ(read_file(folder / "out.wav"), "keep");
    }
  }
  // A folder that does not exist: the system's own text, naming the temporary file.
  TempFolder folder;
  auto missing = engine::exports::export_to_destination(song(), options(ExportFormat::Midi),
                                                        folder / "no" / "x.mid", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("No such file or directory (os error 2) at path ", 0), 0u) << missing.error();
}

TEST(ExportDestination, CancelsAreSeenBeforeAndAfterPreparing) {
  TempFolder folder;
  std::atomic<bool> cancel{true};
  std::atomic<bool> shutdown{false};
  engine::exports::DestinationRun run;
  run.cancel = {&cancel, &shutdown};
  auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Wav), folder / "c.wav", false, run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Export cancelled");
  cancel = false;
  shutdown = true;
  result = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), folder / "c.mid", false, run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Export cancelled");
  EXPECT_TRUE(names_in(folder.path()).empty());
}

// A writer killed with everything written but not yet moved: the destination
// is absent or unchanged, and at most its one hidden temporary remains.
TEST(ExportDestination, AKilledExportLeavesTheDestinationAlone) {
  for (bool existing : {false, true}) {
    TempFolder folder;
    if (existing) write_file(folder / "long.wav", "previous");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      engine::exports::DestinationRun run;
      run.fault = [](DestinationStep step, void*) -> std::optional<std::string> {
        if (step == DestinationStep::Sync) ::raise(SIGKILL);
        return std::nullopt;
      };
      (void)engine::exports::export_to_destination(song(), options(ExportFormat::Wav), folder / "long.wav", true, run);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    int hidden = 0;
    for (const std::string& name : names_in(folder.path())) {
      if (name.rfind(".tmp", 0) == 0) ++hidden;
      else EXPECT_EQ(name, "long.wav");
    }
    EXPECT_LE(hidden, 1);
    EXPECT_EQ(fs::exists(folder / "long.wav"), existing);
    if (existing) EXPECT_EQ(read_file(folder / "long.wav"), "previous");
  }
}

}  // namespace
