/*
 * Starts whole applications and checks what start-up asks of its services and what the user is
 * told when something fails. Tests with FakeServices control which services are there; those about
 * unreadable projects and about threads use RealServices, whose workers answer in their own time.
 * There a test has to poll the workers or draw frames until the reply is in, with a deadline so
 * that a lost reply fails the test instead of hanging it. The application is declared after its
 * host and services, and so is destroyed before them.
 */
#include "app/frame_loop/app.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/project_open.hpp"
#include "app_fakes.hpp"
#include "test_support/threads.hpp"

namespace {

using app::test::FakeServices;
using app::test::HarnessHost;

// Takes the list by value because it edits it. Cancels are dropped so that their number and place
// do not matter to a comparison of the start-up order.
std::vector<std::string> without_cancels(std::vector<std::string> events) {
  std::erase(events, "recommend cancel");
  return events;
}

TEST(App, SearchesBeforeOpeningTheCommandLineProject) {
  // The cases cover a value that looks like an option, a bare path with a space, and an empty
  // value. The empty one still counts as a project and is opened as the path "", not treated as if
  // none had been given.
  const struct {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {{{"--project", "-odd"}, "-odd"}, {{"my song.tavrino"}, "my song.tavrino"}, {{"--project", ""}, ""}};
  for (const auto& c : cases) {
    const app::cli::Command command = app::cli::parse(c.args);
    ASSERT_EQ(command.action, app::cli::Action::StartWindow);
    ASSERT_TRUE(command.project);
    HarnessHost host;
    FakeServices services;
    auto state = app::App::create(host, services, std::filesystem::path(*command.project));
    ASSERT_TRUE(state->pending_file_request);
    // Request numbers start at 1, and the open is the first file request of the run.
    EXPECT_EQ(*state->pending_file_request, 1u);
    // The open's failure reply comes back through the hook the file worker got.
    const app::FileReply reply = app::test::wait_reply(*state->file_worker);
    EXPECT_TRUE(std::holds_alternative<app::FileReply::Failed>(reply.kind));
    // Returns only if the worker's reply went through the host's repaint hook; with the hook
    // unconnected the test would stop here.
    host.wait_repaints(1);

    // The first search is submitted before any hook is installed, and the open comes last. The
    // open is logged by the worker's hook, so the log is read only after the worker's reply has
    // arrived.
    const std::vector<std::string> expected = {"search 2", "repaint search", "repaint audio", "repaint recommendations",
                                               "open [" + c.path + "]"};
    EXPECT_EQ(without_cancels(services.log.events()), expected);
    EXPECT_EQ(host.textures, std::vector<std::string>{"product-icon 128x128"});
    // A lower bound, so that adding or removing a few texts does not break the test.
    EXPECT_GT(host.font_texts, 400u);
    // The fake search has no outcome queued, so the search asked for at the start is still
    // unanswered.
    EXPECT_TRUE(state->search_running);
    ASSERT_TRUE(state->searched_draft);
    // The application remembers the shape it searched for, which must be the draft the document
    // holds.
    EXPECT_EQ(state->searched_draft->shape, state->model.document().draft);
  }
}

TEST(App, StartsWithoutAProject) {
  HarnessHost host;
  FakeServices services;
  {
    auto state = app::App::create(host, services, std::nullopt);
    EXPECT_FALSE(state->pending_file_request);
    EXPECT_FALSE(state->notice);
    EXPECT_TRUE(state->recovery);
    EXPECT_TRUE(state->preferences.service);
    // The service exists, but no frame has run yet to take over what it read.
    EXPECT_FALSE(state->preferences.loaded);
    EXPECT_EQ(state->audio->status().message, std::nullopt);
    EXPECT_TRUE(state->audio->reap_worker());
    EXPECT_EQ(state->audio->audition(state->model.document(), false, app::PlayStyle::Strum, false), std::nullopt);
  }
  // The block above has destroyed the application, which must give back the one icon texture it
  // made.
  EXPECT_EQ(host.destroyed_textures, 1);
}

TEST(App, MissingFoldersLeaveMessages) {
  HarnessHost host;
  FakeServices services;
  // Both folders are refused in one start: each must leave its own message, and neither may keep
  // the application from starting.
  services.no_config = true;
  services.no_data = true;
  auto state = app::App::create(host, services, std::nullopt);
  EXPECT_EQ(state->preferences.message, "No settings directory is available");
  // Without a settings folder there is nothing to wait for, so the preferences count as loaded at
  // once. Otherwise a loop that draws frames until they are loaded would not end.
  EXPECT_TRUE(state->preferences.loaded);
  EXPECT_FALSE(state->preferences.service);
  EXPECT_EQ(state->notice, "A local data directory is unavailable; save your project explicitly");
  EXPECT_FALSE(state->recovery);
}

TEST(App, WithoutAFileWorkerFileRequestsAreRefused) {
  HarnessHost host;
  FakeServices services;
  services.worker_fails = true;
  auto state = app::App::create(host, services, std::nullopt);
  // The text of the failed spawn reaches the notice unchanged.
  EXPECT_EQ(state->notice, "Resource temporarily unavailable");
  EXPECT_FALSE(state->file_worker);
  state->start_save(true, false);
  EXPECT_EQ(state->notice, "The file service is unavailable");
  // A refused request must not count as pending: no reply would ever clear it, and later requests
  // would be dropped.
  EXPECT_FALSE(state->pending_file_request);
}

TEST(App, SaveGoesThroughTheWorker) {
  HarnessHost host;
  FakeServices services;
  auto state = app::App::create(host, services, std::nullopt);
  // With a project path set, this save goes straight to that file.
  state->project_path = services.dir.path / "song.tavrino";
  // An old message is planted to show that a new request clears it.
  state->notice = "old";
  state->start_save(true, false);
  EXPECT_EQ(state->pending_file_request, 1u);
  EXPECT_FALSE(state->notice);
  EXPECT_EQ(state->file_request_count, 1u);
  // A second request while one is pending is dropped.
  state->start_save(true, true);
  EXPECT_EQ(state->file_request_count, 1u);
  const app::FileReply reply = app::test::wait_reply(*state->file_worker);
  // The reply is awaited before the file is looked for, since the worker writes it in its own
  // time.
  ASSERT_TRUE(std::holds_alternative<app::FileReply::Saved>(reply.kind));
  EXPECT_TRUE(std::filesystem::exists(services.dir.path / "song.tavrino"));
}

// The language set in the view wins; as long as it is left at the system's, `system_language`
// decides. So the same text is Chinese after the first change and English again after the second,
// although the system language stays Chinese.
TEST(App, TranslatesInTheEffectiveLanguage) {
  HarnessHost host;
  FakeServices services;
  auto state = app::App::create(host, services, std::nullopt);
  EXPECT_EQ(state->translate("Tavrino project"), "Tavrino project");
  state->system_language = app::Language::SimplifiedChinese;
  EXPECT_EQ(state->translate("Tavrino project"), "Tavrino 项目");
  state->view.language = engine::AppLanguage::English;
  EXPECT_EQ(state->translate("Tavrino project"), "Tavrino project");
}

// Counts by the name the workers give their threads, so threads of the test runner or of libraries
// do not disturb the figure.
int tavrino_threads() { return static_cast<int>(test_support::live_threads_named(::getpid(), "tavrino-")); }

// The real services, with the folders under a temporary directory.
class RealServices : public app::ServiceFactory {
public:
  app::test::TempDir dir;
  std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
    // The dialogs stay scripted even among the real services, so that no test opens one on the
    // screen.
    return app::FileWorker::spawn(std::make_unique<app::test::ScriptedDialogs>());
  }
  std::expected<std::filesystem::path, std::string> recovery_folder() override { return dir.path / "recovery"; }
  std::expected<std::filesystem::path, std::string> preferences_path() override { return dir.path / "prefs.json"; }
};

// Runs the workers until the one file operation in flight has answered.
void wait_for_file(app::App& state) {
  // On a timeout this returns without a word; the caller's own checks then fail because the
  // reply's effects are missing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state.pending_file_request && std::chrono::steady_clock::now() < deadline) {
    state.poll_workers();
    std::this_thread::yield();
  }
}

// A project on the command line that cannot be opened: the notice and
// standard error say what happened in words, then the reader's own text.
TEST(App, ACommandLineProjectThatCannotBeReadIsNamedInTheWindowAndOnStandardError) {
  // One folder serves all cases, each of which has its own file name.
  RealServices services;
  const std::filesystem::path folder = services.dir.path;
  // The large file has 2 * 1024 * 1024 + 1 = 2,097,153 bytes, one more than the limit. It holds
  // only blanks, yet must be reported as too large and not as empty. Its `reader` is empty, which
  // `find` matches at 0, so for this case only `words` is tested.
  const struct {
    const char* name;
    std::optional<std::string> content; // none: no such file
    std::string words;                  // the notice's reason starts with these
    std::string reader;                 // and holds the reader's text
  } cases[] = {
      {"missing.tavrino", std::nullopt, "The file missing.tavrino does not exist.", "(os error 2)"},
      {"empty.tavrino", "", "The file is empty. ", "EOF while parsing a value at line 1 column 0"},
      {"blank.tavrino", "\n  \n", "The file is empty. ", "EOF while parsing a value"},
      {"corrupt.tavrino", "{\"schema\": 1, \"draft\": ", "The file is damaged or is not a Tavrino project. ",
       "EOF while parsing a value"},
      {"text.tavrino", "Dear diary", "The file is damaged or is not a Tavrino project. ", "line 1"},
      {"zero.tavrino", "{\"schema\": 0}", "The file is damaged or is not a Tavrino project. ",
       "Unsupported project schema 0"},
      {"future.tavrino", "{\"schema\": 99}", "The file was made by a newer version of Tavrino. ",
       "Unsupported project schema 99"},
      {"large.tavrino", std::string(2'097'153, ' '), "Project exceeds the 2 MiB limit", ""},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = folder / c.name;
    // No content leaves the file missing, while "" creates an empty one; the two must give
    // different words. The stream is a temporary that closes at the end of the statement, so the
    // file is complete before the application opens it.
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    HarnessHost host;
    // The message is written when the failed open is handled, so the capture covers both the start
    // and the wait. It has to end before the next case starts one, as gtest allows only one at a
    // time.
    testing::internal::CaptureStderr();
    auto state = app::App::create(host, services, path);
    wait_for_file(*state);
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state->view.open_failure) << c.name;
    const app::OpenFailure& failure = *state->view.open_failure;
    EXPECT_EQ(failure.path, path.string());
    const std::string shown = app::i18n::tr_message(app::Language::English, failure.reason, " ");
    // Only the beginning is compared, because the reader's own text follows the words.
    EXPECT_EQ(shown.substr(0, c.words.size()), c.words) << c.name << ": " << shown;
    EXPECT_NE(shown.find(c.reader), std::string::npos) << c.name << ": " << shown;
    EXPECT_EQ(state->status_text(), shown) << "the status line says the same";
    // Standard error names the whole path, and the reason after it must be word for word what the
    // window shows.
    EXPECT_EQ(written, "Tavrino could not open the project " + path.string() + ": " + shown + "\n");
    // The blank project is not the file: nothing can save over it by accident.
    EXPECT_FALSE(state->project_path) << c.name;
    EXPECT_FALSE(state->model.is_dirty()) << c.name;
    EXPECT_TRUE(app::App::any_overlay_open(state->view)) << "the notice holds the window until dismissed";
  }
  // The words are the window language's.
  const std::string damaged = app::project_open::failure_text("{", "EOF while parsing an object at line 1 column 1");
  // Only the known sentence is translated; the reader's text behind it passes through as it is.
  EXPECT_EQ(app::i18n::tr_message(app::Language::SimplifiedChinese, damaged, " "),
            "文件已损坏，或不是 Tavrino 项目。 EOF while parsing an object at line 1 column 1");

  // An open asked for later, through the menu, does not raise it.
  HarnessHost host;
  auto state = app::App::create(host, services, std::nullopt);
  state->open_project_path(folder / "future.tavrino");
  wait_for_file(*state);
  // `rfind` with position 0 tests for a prefix. The fallback text turns a missing notice into a
  // failed check instead of a read from an empty optional.
  EXPECT_EQ(state->notice.value_or("").rfind("The file was made by a newer version of Tavrino. ", 0), 0u);
  EXPECT_FALSE(state->view.open_failure);
}

// Dismissing the notice (Escape) takes its copy out of the status line; a
// message that replaced it there stays.
TEST(App, DismissingTheOpenFailureClearsItsCopyInTheStatusLine) {
  RealServices services;
  const std::filesystem::path path = services.dir.path / "song.tavrino";
  // JSON that breaks off in the middle, so the reason shown contains "damaged".
  std::ofstream(path) << "{\"schema\": 1, \"draft\": ";
  // Both rounds read the same broken file; they differ only in whether another message has taken
  // the copy's place before Escape.
  for (const bool replaced : {false, true}) {
    HarnessHost host;
    testing::internal::CaptureStderr();
    auto state = app::App::create(host, services, path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto frame = [&] { host.harness.frame([&] { state->update(host); }); };
    // The failed open and the stored preferences come from different workers in either order, so
    // frames run until both are in.
    while ((!state->view.open_failure || !state->preferences.loaded) && std::chrono::steady_clock::now() < deadline) {
      // After each frame the loop sleeps until one more repaint is asked for. One that arrived
      // just before the count was read is missed, which costs 50 ms at most.
      frame();
      (void)host.wait_repaints_for(host.repaints() + 1, std::chrono::milliseconds(50));
    }
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state->view.open_failure);
    for (int i = 0; i < 20; ++i) frame(); // past the notice's entrance
    // Makes sure the copy is in the status line to begin with; otherwise its absence at the end
    // would prove nothing.
    EXPECT_NE(state->status_text().find("damaged"), std::string::npos) << state->status_text();
    if (replaced) state->notice = "could not write song.tavrino";
    // The key is down for one whole frame so that the frame sees the press, and the release gets a
    // frame of its own.
    host.harness.key(ImGuiKey_Escape, true);
    frame();
    host.harness.key(ImGuiKey_Escape, false);
    frame();
    frame();
    EXPECT_FALSE(state->view.open_failure) << "Escape dismisses the notice";
    if (replaced) {
      EXPECT_EQ(state->notice, std::optional<std::string>("could not write song.tavrino"));
    } else {
      // gtest evaluates the streamed text only when the check fails, that is when there is a
      // notice, so the dereference does not touch an empty optional.
      EXPECT_FALSE(state->notice) << *state->notice;
      EXPECT_EQ(state->status_text().find("damaged"), std::string::npos) << state->status_text();
    }
  }
}

TEST(App, DroppingRightAfterStartJoinsEveryWorker) {
  // The counts below are absolute, so no worker of an earlier test in this process may still be
  // alive.
  ASSERT_EQ(tavrino_threads(), 0);
  HarnessHost host;
  RealServices services;
  {
    // The missing file gives the file worker a job at once, so the application may be dropped
    // while that is still in flight.
    auto state = app::App::create(host, services, services.dir.path / "missing.tavrino");
    // Search, recommendations, file worker, preferences, recovery and the audio
    // session name themselves once running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tavrino_threads() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The loop ends at six or more, or at its deadline; this line catches both a worker that did
    // not start and an extra one.
    EXPECT_EQ(tavrino_threads(), 6);
  }
  // Read without any waiting: the destructor must have joined the threads by the time it returns,
  // and one still winding down would be counted.
  EXPECT_EQ(tavrino_threads(), 0);
}

} // namespace
