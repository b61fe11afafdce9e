#include "app/state/app.hpp"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "app_fakes.hpp"

namespace {

using app::test::FakeServices;
using app::test::HarnessHost;

std::vector<std::string> without_cancels(std::vector<std::string> events) {
  std::erase(events, "recommend cancel");
  return events;
}

TEST(App, SearchesBeforeOpeningTheCommandLineProject) {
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
    EXPECT_EQ(*state->pending_file_request, 1u);
    // The open's failure reply comes back through the hook the file worker got.
    const app::FileReply reply = app::test::wait_reply(*state->file_worker);
    EXPECT_TRUE(std::holds_alternative<app::FileReply::Failed>(reply.kind));
    host.wait_repaints(1);

    const std::vector<std::string> expected = {"search 2", "repaint search", "repaint audio", "repaint recommendations",
                                               "open [" + c.path + "]"};
    EXPECT_EQ(without_cancels(services.log.events()), expected);
    EXPECT_EQ(host.textures, std::vector<std::string>{"product-icon 128x128"});
    EXPECT_GT(host.font_texts, 400u);
    EXPECT_TRUE(state->search_running);
    ASSERT_TRUE(state->searched_draft);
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
    EXPECT_FALSE(state->preferences.loaded);
    EXPECT_EQ(state->audio->status().message, std::nullopt);
    EXPECT_TRUE(state->audio->reap_worker());
    EXPECT_EQ(state->audio->audition(state->model.document(), false, app::PlayStyle::Strum, false), std::nullopt);
  }
  EXPECT_EQ(host.destroyed_textures, 1);
}

TEST(App, MissingFoldersLeaveMessages) {
  HarnessHost host;
  FakeServices services;
  services.no_config = true;
  services.no_data = true;
  auto state = app::App::create(host, services, std::nullopt);
  EXPECT_EQ(state->preferences.message, "No settings directory is available");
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
  EXPECT_EQ(state->notice, "Resource temporarily unavailable");
  EXPECT_FALSE(state->file_worker);
  state->start_save(true, false);
  EXPECT_EQ(state->notice, "The file service is unavailable");
  EXPECT_FALSE(state->pending_file_request);
}

TEST(App, SaveGoesThroughTheWorker) {
  HarnessHost host;
  FakeServices services;
  auto state = app::App::create(host, services, std::nullopt);
  state->project_path = services.dir.path / "song.tavrino";
  state->notice = "old";
  state->start_save(true, false);
  EXPECT_EQ(state->pending_file_request, 1u);
  EXPECT_FALSE(state->notice);
  EXPECT_EQ(state->file_request_count, 1u);
  // A second request while one is pending is dropped.
  state->start_save(true, true);
  EXPECT_EQ(state->file_request_count, 1u);
  const app::FileReply reply = app::test::wait_reply(*state->file_worker);
  ASSERT_TRUE(std::holds_alternative<app::FileReply::Saved>(reply.kind));
  EXPECT_TRUE(std::filesystem::exists(services.dir.path / "song.tavrino"));
}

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

int tavrino_threads() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("tavrino-", 0) == 0) ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// The real services, with the folders under a temporary directory.
class RealServices : public app::ServiceFactory {
public:
  app::test::TempDir dir;
  std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
    return app::FileWorker::spawn(std::make_unique<app::test::ScriptedDialogs>());
  }
  std::expected<std::filesystem::path, std::string> recovery_folder() override { return dir.path / "recovery"; }
  std::expected<std::filesystem::path, std::string> preferences_path() override { return dir.path / "prefs.json"; }
};

TEST(App, ACommandLineProjectThatCannotBeReadIsNamedInTheWindowAndOnStandardError) {
  RealServices services;
  const std::filesystem::path folder = services.dir.path;
  std::ofstream(folder / "empty.tavrino");
  std::ofstream(folder / "corrupt.tavrino") << "{\"schema\": 1, \"draft\": ";
  std::ofstream(folder / "large.tavrino") << std::string(2'097'153, ' ');
  std::ofstream(folder / "future.tavrino") << "{\"schema\": 99}";
  for (const char* name : {"missing.tavrino", "empty.tavrino", "corrupt.tavrino", "large.tavrino", "future.tavrino"}) {
    HarnessHost host;
    const std::filesystem::path path = folder / name;
    testing::internal::CaptureStderr();
    auto state = app::App::create(host, services, path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state->pending_file_request && std::chrono::steady_clock::now() < deadline) {
      state->poll_workers();
      std::this_thread::yield();
    }
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state->view.open_failure) << name;
    const app::OpenFailure& failure = *state->view.open_failure;
    EXPECT_EQ(failure.path, path.string());
    EXPECT_FALSE(failure.reason.empty()) << name;
    const std::string head = "Tavrino could not open the project " + path.string() + ": ";
    EXPECT_EQ(written.substr(0, head.size()), head);
    EXPECT_NE(written.find(failure.reason + "\n"), std::string::npos) << written;
    if (std::string_view(name) == "missing.tavrino") {
      EXPECT_NE(written.find("The file missing.tavrino does not exist."), std::string::npos) << written;
    }
    // The blank project is not the file: nothing can save over it by accident.
    EXPECT_FALSE(state->project_path) << name;
    EXPECT_FALSE(state->model.is_dirty()) << name;
    EXPECT_TRUE(app::App::any_overlay_open(state->view)) << "the notice holds the window until dismissed";
  }
  // An open asked for later, through the menu, does not raise it.
  HarnessHost host;
  auto state = app::App::create(host, services, std::nullopt);
  state->open_project_path(folder / "missing.tavrino");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state->pending_file_request && std::chrono::steady_clock::now() < deadline) {
    state->poll_workers();
    std::this_thread::yield();
  }
  EXPECT_TRUE(state->notice);
  EXPECT_FALSE(state->view.open_failure);
}

TEST(App, DroppingRightAfterStartJoinsEveryWorker) {
  ASSERT_EQ(tavrino_threads(), 0);
  HarnessHost host;
  RealServices services;
  {
    auto state = app::App::create(host, services, services.dir.path / "missing.tavrino");
    // Search, recommendations, file worker, preferences, recovery and the audio
    // session name themselves once running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tavrino_threads() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(tavrino_threads(), 6);
  }
  EXPECT_EQ(tavrino_threads(), 0);
}

} // namespace
