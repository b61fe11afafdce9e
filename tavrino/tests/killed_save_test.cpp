// A program killed in the middle of a save, and what the next start offers.
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>

#include <gtest/gtest.h>

#include "app/frame_loop/app.hpp"
#include "app_fakes.hpp"
#include "base/clock.hpp"
#include "engine/infra/recovery/service.hpp"
#include "engine/infra/recovery/state.hpp"
#include "engine/project_file/project_file.hpp"

namespace {

enum class KilledSaveAt { BeforeTheFileIsReplaced, AfterTheFileIsReplaced };

// The recovery writer's clock, moved on by the test alone: recovery writes a
// hand-over only once the test has let its quiet period pass.
class KilledSaveClock final : public base::Clock {
public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void pass(std::chrono::nanoseconds span) { ns_ += span.count(); }

private:
  std::atomic<std::int64_t> ns_{0};
};

// The application's real recovery writer (on a clock of the test's) and file
// worker on the folders of `home`; the save's worker thread kills the whole
// program at the chosen point.
class KilledSaveServices final : public app::ServiceFactory {
public:
  KilledSaveServices(std::filesystem::path home, KilledSaveAt at) : home_(std::move(home)), at_(at) {}
  std::unique_ptr<app::SearchPort> start_search() override { return std::make_unique<app::test::FakeSearch>(log_); }
  std::unique_ptr<app::RecommendationPort> start_recommendations() override {
    return std::make_unique<app::test::FakeRecommendations>(log_);
  }
  std::unique_ptr<app::AudioSession> start_audio() override { return std::make_unique<app::test::ScriptedAudio>(); }
  app::Language system_language() override { return app::Language::English; }
  std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
    app::FileWorkerHooks hooks;
    const KilledSaveAt at = at_;
    hooks.before_replace = [at](const std::filesystem::path&) {
      if (at == KilledSaveAt::BeforeTheFileIsReplaced) ::raise(SIGKILL);
    };
    // After the file is replaced and before the reply that makes the UI send
    // its Saved marker.
    hooks.vanish_before_reply = [at, this](std::uint64_t) {
      if (saving_ && at == KilledSaveAt::AfterTheFileIsReplaced) ::raise(SIGKILL);
      return false;
    };
    hooks.on_job = [this](const app::FileRequest& request) {
      saving_ = std::holds_alternative<app::FileRequest::Save>(request.kind);
    };
    return app::FileWorker::spawn(std::make_unique<app::test::ScriptedDialogs>(), std::move(hooks));
  }
  std::expected<std::filesystem::path, std::string> recovery_folder() override { return home_ / "recovery"; }
  std::expected<engine::recovery::RecoveryService, std::string> start_recovery(const std::filesystem::path& root,
                                                                             std::function<void()> wake) override {
    return engine::recovery::start_writer_with(root, engine::recovery::application_timing(), std::move(wake), clock_,
                                               true);
  }
  KilledSaveClock& clock() { return *clock_; }
  std::expected<std::filesystem::path, std::string> preferences_path() override {
    return home_ / "preferences.json";
  }

private:
  app::test::EventLog log_;
  std::filesystem::path home_;
  KilledSaveAt at_;
  std::shared_ptr<KilledSaveClock> clock_ = std::make_shared<KilledSaveClock>();
  bool saving_ = false; // written and read on the worker thread only
};

// Opens `project`, sets the tempo to 150 and lets recovery's clock run until
// it has written that snapshot, then sets 160 and saves in the same frame;
// the save kills the program. Exit codes tell where a child that was not killed stopped.
[[noreturn]] void edit_snapshot_edit_save(const std::filesystem::path& home, const std::filesystem::path& project,
                                          KilledSaveAt at) {
  KilledSaveServices services(home, at);
  app::test::HarnessHost host;
  auto state = app::App::create(host, services, project);
  if (!state->recovery) ::_exit(2);
  enum class Step { Open, FirstEdit, Saving } step = Step::Open;
  state->extra_views = [&](app::FrameSnapshot&, std::vector<app::Intent>& intents) {
    if (step == Step::FirstEdit && state->model.document().bpm != 150) {
      intents.emplace_back(app::intent::SetTempo{150});
    } else if (step == Step::Saving) {
      intents.emplace_back(app::intent::SetTempo{160});
      intents.emplace_back(app::intent::SaveProject{});
    }
  };
  // A bound for a hang only: each step comes within a second or two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    host.harness.frame([&] { state->update(host); });
    const bool idle = !state->pending_file_request && state->preferences.loaded;
    if (step == Step::Open && idle && state->project_path == project) step = Step::FirstEdit;
    if (step == Step::FirstEdit && state->model.document().bpm == 150) {
      const auto written = state->recovery->service()->status().written_through;
      if (written && *written >= state->recovery->revision()) {
        // The clock stands still from here on, so recovery cannot write the
        // next edit however long the save takes to reach its kill.
        step = Step::Saving;
      } else {
        services.clock().pass(std::chrono::seconds(1));
      }
    } else if (step == Step::Saving && state->pending_file_request) {
      state->extra_views = nullptr;
    }
    (void)host.wait_repaints_for(host.repaints() + 1, std::chrono::milliseconds(50));
  }
  ::_exit(step == Step::Open ? 3 : step == Step::FirstEdit ? 4 : 5);
}

struct Offered {
  std::vector<engine::recovery::RecoveryCandidate> candidates;
  std::optional<engine::domain::Document> restored; // the first candidate's document
};

// What the next start of the program offers, and what restoring the first offer gives.
Offered next_start(const std::filesystem::path& root) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();
  auto service = engine::recovery::start_writer(root, {}, [wake] {
    { const std::lock_guard held(wake->mutex); }
    wake->cv.notify_all();
  });
  Offered out;
  EXPECT_TRUE(service.has_value());
  if (!service) return out;
  const auto wait_for = [&](auto done) {
    std::unique_lock lock(wake->mutex);
    return wake->cv.wait_for(lock, std::chrono::minutes(2), done);
  };
  EXPECT_TRUE(wait_for([&] { return !service->status().scanning; }));
  out.candidates = service->status().candidates;
  if (!out.candidates.empty()) {
    EXPECT_TRUE(service->send_review_request(out.candidates[0].session_id));
    std::optional<engine::recovery::RecoveredSnapshot> loaded;
    EXPECT_TRUE(wait_for([&] { return (loaded = service->take_outcome()).has_value(); }));
    if (loaded) out.restored = std::move(loaded->document);
  }
  (void)service->shutdown();
  return out;
}

// The bpm of the document the session's snapshot holds.
std::optional<unsigned> snapshot_bpm(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string id = entry.path().filename().string();
    auto snapshot = engine::recovery::recovery_store::read_envelope(entry.path(), id);
    if (snapshot) return snapshot->document.bpm;
  }
  return std::nullopt;
}

// Edit, snapshot, edit, save killed: when the file was already replaced, it
// holds the newer work and the next start offers nothing; when it was not,
// the snapshot's edit is offered and restored.
TEST(KilledSave, TheNextStartOffersTheSnapshotOnlyWhenTheFileLacksItsWork) {
  for (const KilledSaveAt at : {KilledSaveAt::AfterTheFileIsReplaced, KilledSaveAt::BeforeTheFileIsReplaced}) {
    const bool replaced = at == KilledSaveAt::AfterTheFileIsReplaced;
    SCOPED_TRACE(replaced ? "killed after the file was replaced" : "killed before the file was replaced");
    app::test::TempDir home;
    const auto project = home.path / "song.tavrino";
    ASSERT_TRUE(engine::project_file::save(project, engine::domain::Document{}));
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // It goes with the test program, whatever ends that.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(9);
      edit_snapshot_edit_save(home.path, project, at);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the program ended by itself with " << WEXITSTATUS(status);
    const auto root = home.path / "recovery";
    ASSERT_EQ(snapshot_bpm(root), 150u) << "the snapshot holds the first edit only";

    const auto saved = engine::project_file::load(project);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->bpm, replaced ? 160 : 96);
    const Offered offered = next_start(root);
    if (replaced) {
      EXPECT_TRUE(offered.candidates.empty());
    } else {
      ASSERT_EQ(offered.candidates.size(), 1u);
      ASSERT_TRUE(offered.restored);
      EXPECT_EQ(offered.restored->bpm, 150);
    }
    // The settled session stays settled at the start after.
    EXPECT_EQ(next_start(root).candidates.size(), replaced ? 0u : 1u);
  }
}

} // namespace
