// The application asked to end from outside its window while a file dialog
// is up, or the unsaved-changes prompt already shows, and with no recovery to
// keep its changes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_loop/app.hpp"
#include "app_fakes.hpp"
#include "engine/infra/recovery/service.hpp"
#include "engine/infra/recovery/store.hpp"
#include "file_fakes.hpp"

namespace {

namespace in = app::intent;

// The fake services with the real recovery writer and a file dialog that
// stays up until it is dismissed.
class UnattendedServices final : public app::test::FakeServices {
public:
  std::atomic<app::test::ScriptedDialogs*> dialogs{nullptr};
  std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
    auto scripted = std::make_unique<app::test::ScriptedDialogs>();
    scripted->block_until_dismissed = true;
    dialogs = scripted.get();
    return app::FileWorker::spawn(std::move(scripted));
  }
};

enum class Before { DialogUp, PromptShown };

struct UnattendedCase {
  const char* name;
  Before before;
  bool recovery; // the recovery writer runs
};

constexpr UnattendedCase kUnattendedCases[] = {
    {"a Save As dialog is up", Before::DialogUp, true},
    {"the unsaved-changes prompt is shown", Before::PromptShown, true},
    {"recovery is not running", Before::DialogUp, false},
};

// The sessions the next start offers: a writer's first scan of `root`.
std::vector<engine::recovery::RecoveryCandidate> offered_by_next_start(const std::filesystem::path& root) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();
  auto service = engine::recovery::start_writer(root, engine::recovery::application_timing(), [wake] {
    { const std::lock_guard held(wake->mutex); }
    wake->cv.notify_all();
  });
  EXPECT_TRUE(service.has_value());
  if (!service) return {};
  std::unique_lock lock(wake->mutex);
  EXPECT_TRUE(wake->cv.wait_for(lock, std::chrono::minutes(1), [&] { return !service->status().scanning; }));
  lock.unlock();
  auto candidates = service->status().candidates;
  (void)service->shutdown();
  return candidates;
}

// The window closes without asking: the dialog is dismissed or the prompt
// dropped, and the edit is what the next start offers. Without recovery the
// prompt is the only keeper of the edit, and the window asks and stays open.
TEST(EndUnattended, NothingWaitsForAnAnswerWhileRecoveryKeepsTheEdit) {
  for (const UnattendedCase& c : kUnattendedCases) {
    SCOPED_TRACE(c.name);
    app::test::HarnessHost host;
    UnattendedServices services;
    services.no_data = !c.recovery;
    std::unique_ptr<app::App> state = app::App::create(host, services, std::nullopt);
    std::vector<app::Intent> next;
    state->extra_views = [&](app::FrameSnapshot&, std::vector<app::Intent>& intents) {
      for (auto& i : next) intents.push_back(i);
      next.clear();
    };
    const auto frame = [&] { host.harness.frame([&] { state->update(host); }); };
    const auto frames_until = [&](const auto& done) {
      return app::test::run_frames_until(host, *state, done, std::chrono::seconds(30));
    };
    ASSERT_TRUE(frames_until([&] { return state->preferences.loaded; }));
    state->model.commit_app_edit([](engine::domain::Document& d) { d.bpm = 120; });
    if (c.before == Before::DialogUp) {
      next = {in::SaveProjectAs{}};
      ASSERT_TRUE(frames_until([&] {
        app::test::ScriptedDialogs* d = services.dialogs;
        return d != nullptr && d->dialogs_shown > 0;
      }));
    } else {
      next = {in::RequestClose{}};
      frame();
      ASSERT_TRUE(std::holds_alternative<app::decision::Close>(state->pending_decision));
    }

    state->end_unattended();
    if (!c.recovery) {
      frame();
      // The dialog stays for the user, and once they close it the window asks.
      EXPECT_FALSE(services.dialogs.load()->dismissed);
      services.dialogs.load()->dismiss();
      ASSERT_TRUE(frames_until([&] { return !state->pending_file_request; }));
      frame();
      EXPECT_TRUE(std::holds_alternative<app::decision::Close>(state->pending_decision));
      EXPECT_FALSE(state->closing);
      EXPECT_EQ(host.closes, 0);
      continue;
    }
    EXPECT_TRUE(frames_until([&] { return host.closes == 1; })) << "the window did not close";
    EXPECT_FALSE(state->decision_pending());
    state.reset();
    const auto offered = offered_by_next_start(services.dir.path / "data" / "recovery");
    ASSERT_EQ(offered.size(), 1u);
    const auto snapshot = engine::recovery::recovery_store::read_envelope(offered.front().snapshot_path.parent_path(),
                                                                          offered.front().session_id);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->document.bpm, 120);
  }
}

} // namespace
