// Exports and a save killed part-way, whatever the names of the files that
// are written next.
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/state/file_worker.hpp"
#include "engine/service/export/destination.hpp"
#include "file_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using app::test::TempDir;

engine::domain::Step killed_exports_step(std::initializer_list<int> frets, std::uint8_t beats) {
  engine::domain::Step step;
  fret::Frets shape{};
  std::size_t s = 0;
  for (const int f : frets) shape[s++] = f < 0 ? fret::StringFret::mute() : f == 0 ? fret::StringFret::open()
                                                                                 : fret::StringFret::at(f);
  step.shape.chord = std::nullopt;
  step.shape.frets = shape;
  step.beats = beats;
  return step;
}

// A progression long enough that its WAV takes a while to render.
engine::domain::Document long_song() {
  engine::domain::Document d;
  d.bpm = 60;
  for (int i = 0; i < 4; ++i) {
    d.steps.push_back(killed_exports_step({0, 2, 2, 1, 0, 0}, 4));
    d.steps.push_back(killed_exports_step({-1, 0, 2, 2, 1, 0}, 4));
  }
  d.draft = d.steps[0].shape;
  return d;
}

app::ExportOptions long_wav() {
  app::ExportOptions o;
  o.title = "Practice";
  o.format = app::ExportFormat::Wav;
  o.scope = app::ExportScope::Progression;
  o.style = app::PlayStyle::Together;
  o.repeats = 16;
  o.tail_ms = 5000;
  return o;
}

std::vector<std::string> killed_exports_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The hidden temporary of `destination`'s name in `folder`, if there is one, and its size.
std::optional<std::pair<std::string, std::uintmax_t>> temporary_of(const fs::path& folder, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string file = e.path().filename().string();
    if (file.size() != prefix.size() + 6 || !file.starts_with(prefix)) continue;
    const auto size = fs::file_size(e.path(), ec);
    if (!ec) return std::pair(file, size);
  }
  return std::nullopt;
}

// A child process that goes with the test program, whatever ends it.
pid_t fork_child() {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(9);
  return child;
}

// The file worker's export in a child process, to be killed part-way.
pid_t start_export(const fs::path& destination, const base::fs::TemporaryLedger& ledger) {
  const pid_t child = fork_child();
  if (child != 0) return child;
  app::FileRequest request{app::FileRequest::Export{long_song(), long_wav(), "Practice export", destination}, 0};
  std::atomic<bool> cancel{false}, shutdown{false};
  app::test::ScriptedDialogs dialogs;
  (void)app::file_worker::handle(request, cancel, shutdown, dialogs, {}, &ledger);
  ::_exit(0);
}

// A save killed while its temporary is written, the way the atomic writer makes it.
pid_t start_save(const fs::path& destination, const base::fs::TemporaryLedger& ledger) {
  const pid_t child = fork_child();
  if (child != 0) return child;
  auto file = base::fs::TempFile::create_beside(destination, destination, &ledger);
  if (!file || !file->write(std::string_view("{\n  \"schema\": 3,\n"))) ::_exit(1);
  ::pause();
  ::_exit(0);
}

// An export that is still running: it waits before its move until `release` closes.
struct LiveExport {
  pid_t pid = -1;
  int release = -1;
};

std::optional<LiveExport> start_live_export(const fs::path& destination, const base::fs::TemporaryLedger& ledger) {
  int held[2], reached[2];
  if (::pipe(held) != 0 || ::pipe(reached) != 0) return std::nullopt;
  const pid_t child = fork_child();
  if (child == 0) {
    ::close(held[1]);
    ::close(reached[0]);
    static int pipes[2];
    pipes[0] = held[0];
    pipes[1] = reached[1];
    engine::exports::DestinationRun run;
    run.temporaries = &ledger;
    run.fault = [](engine::exports::DestinationStep step, void*) -> std::optional<std::string> {
      if (step != engine::exports::DestinationStep::Move) return std::nullopt;
      const char tick = 1;
      if (::write(pipes[1], &tick, 1) != 1) ::_exit(2);
      char byte;
      while (::read(pipes[0], &byte, 1) > 0) {
      }
      return std::nullopt;
    };
    app::ExportOptions options = long_wav();
    options.repeats = 1;
    options.tail_ms = 1000;
    auto done = engine::exports::export_to_destination(long_song(), options, destination, true, run);
    ::_exit(done ? 0 : 1);
  }
  ::close(held[0]);
  ::close(reached[1]);
  char tick = 0;
  const bool reached_move = ::read(reached[0], &tick, 1) == 1;
  ::close(reached[0]);
  if (!reached_move) {
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
  }
  return LiveExport{child, held[1]};
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Three exports to three names and a save, all killed part-way, leave their
// temporaries; the next export (to a fourth name) or the next start of the
// program removes them, keeps the temporary of an export that is still
// running, and touches no other file of the folder.
TEST(KilledExports, TheNextExportOrStartRemovesWhatTheyLeftWhateverItsName) {
  enum class Next { ExportToAFourthName, StartAgain };
  for (const Next next : {Next::ExportToAFourthName, Next::StartAgain}) {
    SCOPED_TRACE(next == Next::StartAgain ? "the program starts again" : "an export to a fourth name");
    TempDir own;
    TempDir user;
    const fs::path record = own.path / "temporaries.list";
    const base::fs::TemporaryLedger ledger(record);
    const fs::path folder = user.path;
    std::ofstream(folder / "notes.txt") << "the user's notes";
    std::ofstream(folder / "earlier.wav") << "an earlier export";
    std::ofstream(folder / ".unrecorded.wav.tmpAbCdEf") << "another program's, or an older run's";

    // Killed only once every one of them has written a good part of its file.
    std::vector<std::pair<pid_t, std::string>> killed;
    for (const char* name : {"one.wav", "two.wav", "three.wav"}) killed.emplace_back(start_export(folder / name, ledger), name);
    killed.emplace_back(start_save(folder / "song.tavrino", ledger), "song.tavrino");
    struct Reaper {
      std::vector<std::pair<pid_t, std::string>>& children;
      ~Reaper() {
        for (const auto& child : children) kill_and_reap(child.first);
      }
    } reaper{killed};
    for (const auto& child : killed) ASSERT_GT(child.first, 0);
    const auto started = start_live_export(folder / "live.wav", ledger);
    ASSERT_TRUE(started) << "the live export did not reach its move";
    const LiveExport live = *started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& [pid, name] : killed) {
      const std::uintmax_t enough = name == "song.tavrino" ? 1 : 256 * 1024;
      std::optional<std::pair<std::string, std::uintmax_t>> made;
      while (std::chrono::steady_clock::now() < deadline &&
             (!(made = temporary_of(folder, name)) || made->second < enough)) {
        std::this_thread::yield();
      }
      ASSERT_TRUE(made && made->second >= enough) << name << " never wrote its temporary";
    }
    for (auto& [pid, name] : killed) {
      kill_and_reap(pid);
      pid = -1;
    }
    const auto live_temporary = temporary_of(folder, "live.wav");
    ASSERT_TRUE(live_temporary);
    for (const auto& [pid, name] : killed) ASSERT_TRUE(temporary_of(folder, name)) << name;

    std::vector<std::string> expected = {".unrecorded.wav.tmpAbCdEf", "earlier.wav", "notes.txt",
                                         live_temporary->first};
    if (next == Next::ExportToAFourthName) {
      app::ExportOptions midi = long_wav();
      midi.format = app::ExportFormat::Midi;
      app::FileRequest request{app::FileRequest::Export{long_song(), midi, "Practice export", folder / "four.mid"}, 0};
      std::atomic<bool> cancel{false}, shutdown{false};
      app::test::ScriptedDialogs dialogs;
      const app::FileReply reply = app::file_worker::handle(request, cancel, shutdown, dialogs, {}, &ledger);
      ASSERT_TRUE(std::holds_alternative<app::FileReply::Exported>(reply.kind));
      expected.push_back("four.mid");
    } else {
      auto worker = app::FileWorker::spawn(std::make_unique<app::test::ScriptedDialogs>(), {}, record);
      ASSERT_TRUE(worker);
      // The start-up sweep runs before the first job.
      ASSERT_TRUE((*worker)->submit(app::FileRequest{app::FileRequest::Open{"Tavrino project", folder / "none"}, 0}));
      EXPECT_TRUE(std::holds_alternative<app::FileReply::Failed>(app::test::wait_reply(**worker).kind));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(killed_exports_names(folder), expected);
    std::ifstream notes(folder / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the user's notes");
    EXPECT_EQ(ledger.recorded(), std::vector<fs::path>{folder / live_temporary->first});

    // The live export finishes and its temporary becomes the file.
    ::close(live.release);
    int status = 0;
    ASSERT_EQ(::waitpid(live.pid, &status, 0), live.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(folder / "live.wav"));
    EXPECT_FALSE(temporary_of(folder, "live.wav"));
    EXPECT_TRUE(ledger.recorded().empty());
  }
}

} // namespace
