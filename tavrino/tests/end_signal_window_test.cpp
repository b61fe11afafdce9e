// The window asked to end from outside (SIGTERM, SIGHUP, SIGINT), as a logout
// or a shutdown asks: it exits without a prompt nobody may see, and an unsaved
// edit is offered by the next start as after a crash.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "app/frame_loop/app.hpp"
#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "engine/infra/recovery/store.hpp"
#include "engine/project_file/project_file.hpp"
#include "file_fakes.hpp"
#include "kit/layer.hpp"
#include "support/window_shots.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct EndCase {
  const char* name;
  int signal;
  bool saved; // the edit was saved before the signal came
  // The signal comes once the window waits idle for events, with nothing
  // due to wake it, rather than just after the frame of the last edit,
  // before recovery would have written that edit by itself.
  bool idle;
};

constexpr EndCase kEndCases[] = {
    {"SIGTERM just after an unsaved edit", SIGTERM, false, false},
    {"SIGHUP to an idle window with an unsaved edit", SIGHUP, false, true},
    {"SIGINT to an idle window with an unsaved edit", SIGINT, false, true},
    {"SIGTERM to an idle window whose edit was saved", SIGTERM, true, true},
};

constexpr std::uint16_t kOpenedBpm = 96; // a new document's tempo, the project's on disk

// The child's run hooks: the command-line runner is a plain function.
app::shell::RunHooks* g_end_child_hooks = nullptr;

bool end_child_window(const std::optional<std::string>& project, std::string& error) {
  auto ran = app::shell::run_window(project, *g_end_child_hooks);
  if (!ran) error = std::move(ran.error());
  return ran.has_value();
}

// Where the child stopped when it did not reach the point of the signal.
enum class EndChildStep { Opening = 20, FirstEdit, SecondEdit, Saving, Ready };

// The program, in a process of its own, with `project` on its command line:
// it sets the tempo to 150 and lets recovery write that, then either sets
// 160 or saves; then it tells `ready_fd` and runs on until it ends. Its exit
// code is the command line's, or the step it stopped at.
[[noreturn]] void run_end_child(const EndCase& c, const std::filesystem::path& project, int ready_fd) {
  // Started as from a desktop: none of the three is ignored.
  for (const int s : {SIGTERM, SIGHUP, SIGINT}) ::signal(s, SIG_DFL);
  EndChildStep step = EndChildStep::Opening;
  const auto give_up = wintest::wait_end(std::chrono::minutes(2), std::chrono::seconds(90));
  app::shell::RunHooks hooks;
  hooks.inspect = [&](app::App& s) {
    if (!s.extra_views) {
      s.extra_views = [&step, &s](app::FrameSnapshot&, std::vector<app::Intent>& intents) {
        const unsigned bpm = s.model.document().bpm;
        if (step == EndChildStep::FirstEdit && bpm != 150) intents.emplace_back(app::intent::SetTempo{150});
        if (step == EndChildStep::SecondEdit && bpm != 160) intents.emplace_back(app::intent::SetTempo{160});
        if (step == EndChildStep::Saving && s.model.is_dirty() && !s.pending_file_request)
          intents.emplace_back(app::intent::SaveProject{});
      };
    }
    const bool idle = !s.pending_file_request && s.preferences.loaded;
    const unsigned bpm = s.model.document().bpm;
    if (step == EndChildStep::Opening && idle && s.project_path == project && s.recovery && s.recovery->service())
      step = EndChildStep::FirstEdit;
    if (step == EndChildStep::FirstEdit && bpm == 150) {
      const auto written = s.recovery->service()->status().written_through;
      if (written && *written >= s.recovery->revision())
        step = c.saved ? EndChildStep::Saving : EndChildStep::SecondEdit;
    }
    bool reached = (step == EndChildStep::SecondEdit && bpm == 160) ||
                   (step == EndChildStep::Saving && idle && !s.model.is_dirty());
    if (reached && c.idle && !c.saved) {
      // Recovery has written it too: nothing is left to wake the window.
      const auto written = s.recovery->service()->status().written_through;
      reached = written && *written >= s.recovery->revision();
    }
    if (reached) step = EndChildStep::Ready;
  };
  bool told = false;
  const auto tell = [&] {
    if (told || step != EndChildStep::Ready) return;
    told = true;
    const char byte = 'r';
    (void)!::write(ready_fd, &byte, 1);
  };
  // Just after the frame that handed the last edit to recovery (`inspect`
  // runs after the frame's hand-over), or once the loop is about to block.
  hooks.after_frame = [&](app::Host& host, std::uint64_t) {
    if (Clock::now() > give_up) host.close();
    if (!c.idle) tell();
  };
  hooks.before_wait = [&](std::uint64_t) {
    if (c.idle) tell();
  };
  g_end_child_hooks = &hooks;
  app::cli::Runners runners{};
  runners.window = end_child_window;
  const std::vector<std::string> args = {project.string()};
  const int code = app::cli::run(args, runners, std::cout, std::cerr);
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(step == EndChildStep::Ready ? code : static_cast<int>(step));
}

// What a run of the child ended with.
struct EndRun {
  bool ready = false;  // it reached the point of the signal
  bool ended = false;  // and ended by itself after the signal
  int status = 0;
};

EndRun end_child_by_signal(const EndCase& c, const std::filesystem::path& project) {
  EndRun run;
  int ready[2];
  if (::pipe(ready) != 0) return run;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::close(ready[0]);
    // It goes with the test, whatever ends that.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(9);
    run_end_child(c, project, ready[1]);
  }
  ::close(ready[1]);
  // The window starts in seconds even on a busy machine: the bound is for a
  // hang, and leaves the test the time for the child's end and the next starts.
  const auto until = wintest::wait_end(std::chrono::minutes(2), std::chrono::seconds(90));
  char byte = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    run.ready = ::read(ready[0], &byte, 1) == 1; // none: the child ended first
    break;
  }
  ::close(ready[0]);
  if (run.ready) ::kill(child, c.signal);
  run.ended = wintest::reaped(child, run.ready ? wintest::wait_end(std::chrono::seconds(15)) : Clock::now(),
                              run.status);
  return run;
}

// What the next start of the program offers.
struct NextStart {
  bool scanned = false;      // its first look at the recovery folder ended
  bool restore_shown = false; // the recovery dialog offers a session
  std::vector<engine::recovery::RecoveryCandidate> candidates;
};

NextStart next_start_after(bool expect_offer) {
  NextStart seen;
  wintest::StillItem still;
  app::App* state = nullptr;
  app::shell::RunHooks hooks;
  hooks.inspect = [&](app::App& s) { state = &s; };
  const auto give_up = wintest::wait_end(std::chrono::minutes(1), std::chrono::seconds(10));
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (frames == 1) kit::set_access_recording(true, host.context());
    if (Clock::now() > give_up) host.close();
    if (state == nullptr || !state->recovery_scan_seen || seen.scanned) return;
    if (state->recovery && state->recovery->service()) seen.candidates = state->recovery->service()->status().candidates;
    // An offer is waited for until its dialog stands still on the screen.
    if (expect_offer && !seen.candidates.empty()) {
      if (!still.find(host, kit::Role::Button, "Restore")) return;
      seen.restore_shown = true;
    } else {
      seen.restore_shown = state->view.recovery_open;
    }
    seen.scanned = true;
    host.close();
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  EXPECT_TRUE(ran) << ran.error();
  return seen;
}

void check_end_and_next_start(const EndCase& c, const EndRun& run, const std::filesystem::path& project) {
  ASSERT_TRUE(run.ready) << "the program did not reach the signal's point (it "
                         << (run.ended ? "ended with status " + std::to_string(run.status) : "was killed") << ")";
  ASSERT_TRUE(run.ended) << "the program was still running 15 s after the signal";
  ASSERT_TRUE(WIFEXITED(run.status)) << "the signal ended the program as a crash: signal " << WTERMSIG(run.status);
  EXPECT_EQ(WEXITSTATUS(run.status), 0);

  const auto on_disk = engine::project_file::load(project);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->bpm, c.saved ? 150u : kOpenedBpm);

  const NextStart next = next_start_after(!c.saved);
  ASSERT_TRUE(next.scanned) << "the next start's recovery scan did not end by the test's deadline";
  if (c.saved) {
    EXPECT_FALSE(next.restore_shown);
    EXPECT_TRUE(next.candidates.empty());
    return;
  }
  EXPECT_TRUE(next.restore_shown);
  ASSERT_EQ(next.candidates.size(), 1u);
  const auto& offered = next.candidates.front();
  const auto snapshot =
      engine::recovery::recovery_store::read_envelope(offered.snapshot_path.parent_path(), offered.session_id);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->document.bpm, 160u) << "the offer is not the document as it was when the signal came";
}

// The signal ends the program with exit code 0, whatever it had unsaved,
// and without writing the project: the unsaved edit, the latest one, is what
// the next start offers, and a saved edit is not offered.
TEST(EndSignalWindow, TheProgramEndsAndTheNextStartOffersAnUnsavedEdit) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!wintest::on_private_display()) return;
  struct Home {
    app::test::TempDir dir;
    std::filesystem::path project() const { return dir.path / "song.tavrino"; }
    void use() const {
      setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    }
  };
  std::vector<Home> homes(std::size(kEndCases));
  // Every child runs before this process opens a window of its own, so that
  // none is forked from a process with the toolkit's threads.
  std::vector<EndRun> runs;
  for (std::size_t i = 0; i < std::size(kEndCases); ++i) {
    homes[i].use();
    engine::domain::Document opened;
    opened.bpm = kOpenedBpm;
    ASSERT_TRUE(engine::project_file::save(homes[i].project(), opened));
    runs.push_back(end_child_by_signal(kEndCases[i], homes[i].project()));
  }
  for (std::size_t i = 0; i < std::size(kEndCases); ++i) {
    SCOPED_TRACE(kEndCases[i].name);
    homes[i].use();
    check_end_and_next_start(kEndCases[i], runs[i], homes[i].project());
  }
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

} // namespace
