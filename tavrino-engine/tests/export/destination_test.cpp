/*
 * Checks that an export either puts a complete file at the chosen path or fails with a message and
 * leaves the folder as it was. Most tests call export_to_destination on a short song, then compare
 * the returned text and the folder's full listing, hidden names included, with what they expect.
 * DestinationRun is the way in: its fault callback is called at each DestinationStep with an
 * untyped context pointer, so a test can count, fail, kill or pause the export there. Tests that
 * change the user, get killed or mount a disk do so in a forked child, and the parent makes the
 * assertions.
 */
#include "engine/service/export/destination.hpp"

#include <gtest/gtest.h>

#include "test_support/command.hpp"

#include <algorithm>
#include <expected>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/audio_fixture.hpp"
#include "engine/project_file/project_file.hpp"
#include "preferences/child_output.hpp"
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

// Sets the values that the expected figures depend on. At 48000 Hz the default tail of 1000 ms is
// 48000 frames; a test that checks exact lengths passes its own tail.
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

// Two chords of one beat each at 240 BPM, a quarter of a second per beat, so the music lasts 0.5 s
// and a WAV render stays short.
engine::domain::Document song() { return audio_fx::document({audio_fx::step("022100", 1), audio_fx::step("x02220", 1)}, 240); }

using test_support::run_command;

// Sorted because directory_iterator gives no fixed order, which lets callers compare with a
// literal list. Hidden names are included, so a leftover temporary makes such a comparison fail.
// Subfolders are listed but not entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Case does not matter, and only the last extension counts: "song.mid.txt" is refused, while the
// dot in "dir.x" has no effect. ".mid" is a bare name without an extension. The "\xff" row is not
// valid UTF-8 and must still get the ordinary refusal.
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
  // Has to come before the strcpy, which copies without a bound into the fixed-size sun_path. A
  // long temporary folder path fails here instead of overrunning the address.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the folder, so it has to happen before the
  // listing below is taken.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto before = names_in(folder.path());
  // Replacing is allowed in these calls, so the refusal can only come from the kind of entry and
  // not from the name being taken.
  for (const char* name : {"folder.mid", "link.mid", "pipe.mid", "socket.mid"}) {
    const auto result =
        engine::exports::export_to_destination(song(), options(ExportFormat::Midi), folder / name, true);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "The export destination is not a regular file; it was preserved") << name;
  }
  ::close(sock);
  EXPECT_EQ(names_in(folder.path()), before);
  // The link pointed here, so a write that followed it would have changed this text.
  EXPECT_EQ(read_file(folder / "target.mid"), "target");
  EXPECT_TRUE(fs::is_symlink(folder / "link.mid"));
}

// Builds the expected form of an error that names a file: the message, then the path in double
// quotes.
std::string at_path(std::string_view text, const fs::path& path) {
  return std::string(text) + " at path \"" + path.string() + "\"";
}

// Runs the same export twice on one existing file, and only the replace flag differs. After both
// runs the listing must hold the single name, which shows that neither the refusal nor the
// replacement left a temporary behind.
TEST(ExportDestination, AnExistingFileIsReplacedOnlyWhenAskedTo) {
  TempFolder folder;
  const fs::path destination = folder / "song.mid";
  write_file(destination, "old bytes");
  auto refused = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), destination, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), at_path("failed to persist temporary file: File exists (os error 17)", destination));
  EXPECT_EQ(read_file(destination), "old bytes");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"song.mid"});

  auto replaced = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), destination, true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->bytes, fs::file_size(destination));
  // "MThd" opens a standard MIDI file, so the old text is gone and the new content starts at the
  // first byte.
  EXPECT_EQ(read_file(destination).substr(0, 4), "MThd");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"song.mid"});
}

// Counts the exports that reached their content: for WAV, the render.
std::optional<std::string> count_writes(DestinationStep step, void* context) {
  // The context must point to an int. Returning nullopt afterwards means no fault, so the export
  // carries on as usual.
  if (step == DestinationStep::Write) ++*static_cast<int*>(context);
  return std::nullopt;
}

// What an export into `destination` says when run by the unprivileged user
// "nobody" (root may write into any folder); nullopt when the user cannot
// be changed.
std::optional<std::string> export_as_nobody(const fs::path& destination, int& renders) {
  // The user is changed in a child because a process that has given up root cannot take it back.
  // The child sends one string through the pipe, the write count followed by the error text. A
  // refusal before rendering arrives as "0Permission denied ...", which is split into renders = 0
  // and the message; a success would arrive as "1" and give an empty message.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, since after setuid the process no longer has the right to change it.
    // When the tests do not run as root, nothing is switched and the export runs as the current
    // user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    int count = 0;
    engine::exports::DestinationRun run;
    run.fault = count_writes;
    run.context = &count;
    auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Wav), destination, false, run);
    const std::string text = std::to_string(count) + (result ? std::string() : result.error());
    if (::write(pipe_fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // The read returns 0 only once no write end is open, which is why the parent closed its own copy
  // first. Reading to the end before waitpid also means the child cannot block on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit codes 3 and 4 from the child end up here as nullopt. The check for empty text also
  // protects the front() call below.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return std::nullopt;
  // Takes a single character, so the count has to stay below 10; one export per child keeps it
  // there.
  renders = text.front() - '0';
  return text.substr(1);
}

// Destinations that cannot take the export are refused before any render,
// and every refusal names the file the user chose, never a hidden temporary.
TEST(ExportDestination, BadDestinationsAreRefusedBeforeTheRenderNamingTheChosenFile) {
  // Each row has a different obstacle: the name is taken, the parent is missing, or the parent is
  // a file. The count must stay 0, because a late refusal would cost the user a whole render.
  TempFolder folder;
  write_file(folder / "taken.wav", "someone's take");
  write_file(folder / "plain", "a file, not a folder");
  const struct {
    const char* name;
    fs::path destination;
    std::string text;
  } cases[] = {
      {"typed name that exists", folder / "taken.wav",
       at_path("failed to persist temporary file: File exists (os error 17)", folder / "taken.wav")},
      {"folder that does not exist", folder / "absent" / "song.wav",
       at_path("No such file or directory (os error 2)", folder / "absent" / "song.wav")},
      {"folder that is a file", folder / "plain" / "song.wav",
       at_path("Not a directory (os error 20)", folder / "plain" / "song.wav")},
  };
  for (const auto& c : cases) {
    int renders = 0;
    engine::exports::DestinationRun run;
    run.fault = count_writes;
    run.context = &renders;
    auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Wav), c.destination, false, run);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(renders, 0) << c.name;
  }
  EXPECT_EQ(read_file(folder / "taken.wav"), "someone's take");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"plain", "taken.wav"}));

  // A folder the user may not write into.
  fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // The outer folder was just opened to 0755 so that another user can pass through it; otherwise
  // the refusal could come from there. This inner folder gets 0555, which denies writing even to
  // its owner, so the case also holds when the tests run without root.
  fs::create_directory(folder / "locked");
  fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Starts at -1 so that the 0 expected below must have come from the child.
  int renders = -1;
  const auto locked = export_as_nobody(folder / "locked" / "song.wav", renders);
  // Restored before the skip or an assertion can leave the test, so anything inside can still be
  // listed and deleted.
  fs::permissions(folder / "locked", fs::perms::owner_all);
  if (!locked) GTEST_SKIP() << "could not run the export as an unprivileged user";
  EXPECT_EQ(*locked, at_path("Permission denied (os error 13)", folder / "locked" / "song.wav"));
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(fs::is_empty(folder / "locked"));
}

// A file that appears at a typed destination while the export runs is still
// never replaced: the final move refuses it.
TEST(ExportDestination, AFileThatAppearsDuringTheExportIsKept) {
  // The name is free when the export starts, so the early check passes. The callback creates the
  // file at the Move step, which leaves the move itself as the last place where it can be noticed.
  TempFolder folder;
  const fs::path destination = folder / "late.wav";
  engine::exports::DestinationRun run;
  // The context is a plain void*, so const has to be cast away; the callback only reads the path.
  run.context = const_cast<fs::path*>(&destination);
  run.fault = [](DestinationStep step, void* context) -> std::optional<std::string> {
    if (step == DestinationStep::Move) write_file(*static_cast<fs::path*>(context), "arrived meanwhile");
    return std::nullopt;
  };
  auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Wav), destination, false, run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), at_path("failed to persist temporary file: File exists (os error 17)", destination));
  EXPECT_EQ(read_file(destination), "arrived meanwhile");
  // The refused export must also have removed its own temporary.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"late.wav"});
}

TEST(ExportDestination, ReportsCarryTheWavFiguresOnlyForWav) {
  TempFolder folder;
  auto wav = engine::exports::export_to_destination(song(), options(ExportFormat::Wav, 1500), folder / "a.wav", false);
  ASSERT_TRUE(wav) << wav.error();
  // Two single beats at 240 BPM are half a second.
  EXPECT_EQ(wav->musical_duration_seconds, 0.5);
  // Stops the test if one of the optionals is empty, since the lines below dereference them.
  ASSERT_TRUE(wav->rendered_frames && wav->sample_rate && wav->peak);
  // Half a second of music is 24000 frames at 48000 Hz, and the 1500 ms tail adds 72000. The 96000
  // frames together give the 2.0 s expected below, while the musical duration leaves the tail out.
  EXPECT_EQ(*wav->rendered_frames, 24000u + 72000u);
  EXPECT_EQ(*wav->sample_rate, 48000u);
  EXPECT_EQ(wav->duration_seconds, 2.0);
  EXPECT_GT(*wav->peak, 0.0f);
  // Each frame takes 8 bytes: two channels of 32-bit floats, as soxi confirms further down.
  EXPECT_EQ(wav->bytes, 68 + 96000u * 8);
  EXPECT_EQ(wav->bytes, fs::file_size(folder / "a.wav"));
  EXPECT_EQ(wav->beats, 2u);
  EXPECT_EQ(wav->repeats, 1u);
  EXPECT_TRUE(wav->warnings.empty());
  // An independent reader sees the same file.
  const std::string soxi = run_command("soxi '" + (folder / "a.wav").string() + "' 2>/dev/null");
  // The command's error output is discarded, so a missing tool shows up only as empty text.
  ASSERT_FALSE(soxi.empty()) << "soxi gave nothing: scripts/install-deps.sh installs sox";
  EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("Sample Rate    : 48000"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("32-bit Floating Point PCM"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("96000 samples"), std::string::npos) << soxi;

  // The options carry a 1000 ms tail here too, but a MIDI export renders no audio: the sample
  // figures stay empty and the duration equals the musical one.
  auto midi = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), folder / "a.mid", false);
  ASSERT_TRUE(midi) << midi.error();
  EXPECT_FALSE(midi->sample_rate || midi->rendered_frames || midi->peak);
  EXPECT_EQ(midi->duration_seconds, midi->musical_duration_seconds);
  EXPECT_EQ(midi->musical_duration_seconds, 0.5);
  EXPECT_GT(midi->note_count, 0u);
}

// A bare name has an empty parent path, so the export has to work in the current folder.
TEST(ExportDestination, ABareNameIsWrittenInTheCurrentFolder) {
  TempFolder folder;
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Midi), "bare.mid", false);
  // The current folder belongs to the whole process, so it is put back before any assertion can
  // end the test and affect the ones after it.
  fs::current_path(before);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"bare.mid"});
}

// Passed as the callback's context, because a lambda used as a plain function pointer cannot
// capture the step.
struct Fault {
  DestinationStep at;
};

// Fails the export once at each of the five steps, with and without a file already there, which
// makes ten runs. Replacing is allowed, so the existing file does not cause a refusal before the
// chosen step is reached.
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
      // The callback's text comes back unchanged, without a path added.
      EXPECT_EQ(result.error(), "injected");
      EXPECT_EQ(names_in(folder.path()), existing ? std::vector<std::string>{"out.wav"} : std::vector<std::string>{});
      if (existing) EXPECT_EQ(read_file(folder / "out.wav"), "keep");
    }
  }
}

TEST(ExportDestination, CancelsAreSeenBeforeAndAfterPreparing) {
  TempFolder folder;
  std::atomic<bool> cancel{true};
  std::atomic<bool> shutdown{false};
  engine::exports::DestinationRun run;
  // The run holds pointers to both flags, so they must outlive it. Either one alone has to stop
  // the export: first cancel is set with shutdown clear, then the other way round.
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

// Matches a dot, the destination's name, ".tmp" and exactly six more characters, whose content is
// not checked. For "long.wav" the prefix has 13 characters, so ".long.wav.tmpAbCdEf" with 19
// matches, while ".tmpAbCdEf" does not.
bool is_temporary_of(std::string_view name, std::string_view destination) {
  const std::string prefix = "." + std::string(destination) + ".tmp";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

// A writer killed with everything written but not yet moved: the destination
// is absent or unchanged, and at most its one hidden temporary remains, which
// the next export of the same destination removes.
TEST(ExportDestination, AKilledExportLeavesTheDestinationAlone) {
  for (bool existing : {false, true}) {
    TempFolder folder;
    if (existing) write_file(folder / "long.wav", "previous");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      engine::exports::DestinationRun run;
      run.fault = [](DestinationStep step, void*) -> std::optional<std::string> {
        // SIGKILL cannot be caught, so no cleanup code runs in the child and the temporary stays
        // as it was at this step.
        if (step == DestinationStep::Sync) ::raise(SIGKILL);
        return std::nullopt;
      };
      (void)engine::exports::export_to_destination(song(), options(ExportFormat::Wav), folder / "long.wav", true, run);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the callback never reached the Sync step, the child would exit normally and the test
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    int hidden = 0;
    for (const std::string& name : names_in(folder.path())) {
      if (is_temporary_of(name, "long.wav")) ++hidden;
      else EXPECT_EQ(name, "long.wav");
    }
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(fs::exists(folder / "long.wav"), existing);
    if (existing) EXPECT_EQ(read_file(folder / "long.wav"), "previous");

    // Runs in the parent, after the killed writer has been reaped. The listing below must then
    // show the destination alone.
    ASSERT_TRUE(engine::exports::export_to_destination(song(), options(ExportFormat::Wav), folder / "long.wav", true));
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"long.wav"});
  }
}

// The size of the temporary of `destination` in `folder` other than `known`,
// if there is one.
std::optional<std::uintmax_t> temporary_size(const fs::path& folder, std::string_view destination,
                                             std::string_view known) {
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!is_temporary_of(name, destination) || name == known) continue;
    const auto size = fs::file_size(e.path(), ec);
    // The exporting process may remove or rename the file between the listing and the size query.
    // Such an entry is passed over, and the caller simply polls again.
    if (!ec) return size;
  }
  return std::nullopt;
}

// Exports killed in the middle of a long render leave their temporaries; the
// next export of the same destination removes them, but not the temporary of
// an export that is still running, nor anything of another name.
TEST(ExportDestination, TheNextExportRemovesWhatKilledRendersLeft) {
  TempFolder folder;
  const fs::path destination = folder / "take.wav";
  write_file(folder / ".tmpAbCdEf", "an older program's leftover");
  write_file(folder / ".other.wav.tmpAbCdEf", "another file's temporary");
  ExportOptions long_render = options(ExportFormat::Wav, 5000);
  // Four chords of four beats at 60 BPM last 16 s, and 16 repeats make 256 s, or about 98 MB at 8
  // bytes a frame. The kill comes after the first megabyte, under 3 s of audio, so the render is
  // still far from its end.
  long_render.repeats = 16;
  const auto long_song = audio_fx::document({audio_fx::step("022100", 4), audio_fx::step("x02220", 4),
                                             audio_fx::step("320003", 4), audio_fx::step("x32010", 4)},
                                            60);
  std::string left_behind; // the temporary the previous round's kill left
  // The first round leaves a temporary, and the second must remove it and leave its own. One
  // hidden file after each round therefore shows that leftovers do not pile up.
  for (int round = 0; round < 2; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)engine::exports::export_to_destination(long_song, long_render, destination, true);
      ::_exit(0);
    }
    // Killed once the render has written a good part of its own file (not
    // the one the previous kill left); two minutes is a limit for a hung
    // render, not for a slow one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::optional<std::uintmax_t> written;
    // Each poll replaces the last size, or clears it when no new temporary is found. The previous
    // round's file is excluded by name, since it is already large enough to end the wait at once.
    while (std::chrono::steady_clock::now() < deadline &&
           (!(written = temporary_size(folder.path(), "take.wav", left_behind)) || *written < (1u << 20))) {
      std::this_thread::yield();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Asserted only after the child has been killed and reaped, so a failure here leaves no render
    // running.
    ASSERT_TRUE(written && *written >= (1u << 20)) << "the render wrote no megabyte";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the render ended before it was killed";
    EXPECT_FALSE(fs::exists(destination));
    // The second killed export already took the first one's leftover away.
    int hidden = 0;
    for (const std::string& name : names_in(folder.path())) {
      if (!is_temporary_of(name, "take.wav")) continue;
      ++hidden;
      left_behind = name;
    }
    EXPECT_EQ(hidden, 1) << "round " << round;
  }

  // A live second export, held just before its move.
  int held[2], reached[2];
  // Two pipes keep the processes in step: the child reports through "reached" that it is about to
  // move, then waits on "held" until the parent lets it go.
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(reached), 0);
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::close(held[1]);
    ::close(reached[0]);
    // A lambda without captures can still use static storage. The values are set after the fork,
    // so they exist only in the child.
    static int fds[2];
    fds[0] = held[0];
    fds[1] = reached[1];
    engine::exports::DestinationRun run;
    run.fault = [](DestinationStep step, void*) -> std::optional<std::string> {
      if (step != DestinationStep::Move) return std::nullopt;
      const char tick = 1;
      if (::write(fds[1], &tick, 1) != 1) ::_exit(2);
      char byte;
      // Nothing is ever sent; the loop ends when the last write end of "held" is closed. The child
      // closed its own copy above, or it would wait for itself forever.
      while (::read(fds[0], &byte, 1) > 0) {
      }
      return std::nullopt;
    };
    auto result = engine::exports::export_to_destination(song(), options(ExportFormat::Wav), destination, true, run);
    ::_exit(result ? 0 : 1);
  }
  ::close(held[0]);
  ::close(reached[1]);
  char tick = 0;
  // Once the byte arrives, the live export's temporary is written but not yet moved. If the child
  // died earlier, the read returns 0 because the parent has closed its write end, and the test
  // fails instead of hanging.
  ASSERT_EQ(::read(reached[0], &tick, 1), 1);
  ::close(reached[0]);

  // Competes with the paused export for the same destination, and has to finish without waiting
  // for it or deleting its temporary.
  auto done = engine::exports::export_to_destination(song(), options(ExportFormat::Wav, 1500), destination, true);
  ASSERT_TRUE(done) << done.error();
  int hidden = 0;
  for (const std::string& name : names_in(folder.path())) hidden += is_temporary_of(name, "take.wav") ? 1 : 0;
  EXPECT_EQ(hidden, 1) << "only the live export's temporary stays";
  EXPECT_EQ(read_file(folder / ".tmpAbCdEf"), "an older program's leftover");
  EXPECT_EQ(read_file(folder / ".other.wav.tmpAbCdEf"), "another file's temporary");

  ::close(held[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 means the released export still found its temporary and moved it into place, over the
  // file the parent had just written.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{".other.wav.tmpAbCdEf", ".tmpAbCdEf", "take.wav"}));
}

// In a mount namespace of its own (as root, or as a user through a user
// namespace), mounts a small tmpfs on `folder`, fills it and runs `body`
// there; gives what `body` returned, or nothing with the reason when no
// tmpfs could be mounted here.
std::expected<std::string, std::string> on_a_full_disk(const fs::path& folder,
                                                       std::string (*body)(const fs::path& full)) {
  // All of this happens in a child because unshare changes the calling process; the parent never
  // sees the mount. Exit codes 10 to 13 mark the setup step that failed, so "step 12" in the skip
  // message means the tmpfs mount was refused.
  auto out = engine_test::run_in_child([&] {
    // Read before unshare, because inside a new user namespace without a mapping these calls no
    // longer return the real ids.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(10);
      // Without privileges the kernel accepts a gid_map only after setgroups has been denied. Each
      // map then covers one id: for user 1000 the line "0 1000 1" makes that user root inside the
      // namespace.
      write_file("/proc/self/setgroups", "deny");
      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Made private first, so that the mount below cannot spread back to the namespace the parent
    // uses.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount("tavrino-full", folder.c_str(), "tmpfs", 0, "size=256k") != 0) ::_exit(12);
    const int filler = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Writes 4096-byte blocks until one fails; 256k has room for at most 64. The failure must be
    // ENOSPC, as with any other error the disk would not be known to be full.
    while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
    }
    if (errno != ENOSPC) ::_exit(13);
    return body(folder);
  });
  if (!out) return std::unexpected(std::move(out.error()));
  if (!WIFEXITED(out->status) || WEXITSTATUS(out->status) != 0) {
    // A child that was ended by a signal has no exit code and is reported as step -1.
    return std::unexpected("no small tmpfs could be mounted here (step " +
                           std::to_string(WIFEXITED(out->status) ? WEXITSTATUS(out->status) : -1) + ")");
  }
  return std::move(out->text);
}

// On a full disk every writer of the user's files says which file it could
// not write (the text the export dialog turns into "The disk is full; …"),
// and no temporary is left.
TEST(ExportDestination, AFullDiskNamesTheFileThatWasNotWritten) {
  TempFolder folder;
  fs::create_directory(folder / "full");
  // The lambda becomes a plain function pointer, so it captures nothing: the folder comes in as an
  // argument and the results go back as text. They are compared in the parent, where a failed
  // expectation counts towards this test.
  const auto texts = on_a_full_disk(folder / "full", [](const fs::path& full) {
    std::string out;
    for (const ExportFormat format : {ExportFormat::Wav, ExportFormat::Midi}) {
      const fs::path destination = full / (format == ExportFormat::Wav ? "song.wav" : "song.mid");
      auto exported = engine::exports::export_to_destination(song(), options(format), destination, false);
      out += exported ? std::string("exported") : exported.error();
      out += '\n';
    }
    auto saved = engine::project_file::save(full / "song.tavrino", song());
    out += saved ? std::string("saved") : saved.error();
    out += '\n';
    // Every name left on the disk is added, so the final "filler " in the expected text shows that
    // no temporary and no partial file remains.
    for (const std::string& name : names_in(full)) out += name + ' ';
    return out;
  });
  if (!texts) GTEST_SKIP() << texts.error();
  const std::string full = (folder / "full").string();
  const std::string no_space = "No space left on device (os error 28) at path \"";
  // The tmpfs was mounted on this same path, so the child's messages can be matched with the
  // parent's path. Only the WAV error carries the "encode failed: " prefix.
  EXPECT_EQ(*texts, "encode failed: " + no_space + full + "/song.wav\"\n" + no_space + full + "/song.mid\"\n" +
                        no_space + full + "/song.tavrino\"\nfiller ");
}

}  // namespace
