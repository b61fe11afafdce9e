#pragma once
// The update dialog in the headless harness: per-test folders, an injected
// wall clock, a repaint counter a test can wait on, and clicks on the
// buttons the kit reported in the last frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "harness.hpp"
#include "kit/layer.hpp"
#include "support/fixture.hpp"
#include "support/test_server.hpp"
#include "update/preferences/preferences.hpp"
#include "update/ui/dialog.hpp"
#include "update/ui/plugin.hpp"

namespace update_test {

// Counts repaint requests; a test waits for a condition that the next
// repaints may make true.
class Repaints {
public:
  void operator()() {
    if (on_repaint) on_repaint();
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Looks again after every repaint; false when `done` still fails after the
  // hang bound.
  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    std::unique_lock lock(mutex_);
    while (true) {
      const int seen = count_;
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return count_ != seen; })) {
        lock.unlock();
        return done();
      }
    }
  }
  std::function<void()> on_repaint; // runs on the job's thread, before the count moves

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class DialogTest : public UpdaterTest {
protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    kit::set_access_recording(true, ctx());
  }
  void TearDown() override {
    // A job still running would write into the next test's folders.
    EXPECT_TRUE(repaints.until([&] { return !job_running(); }));
  }

  ImGuiContext* ctx() const { return harness.ctx(); }

  void configure(update::UpdateSettings settings = {}) {
    env.settings = std::move(settings);
    env.now = [this] { return now.load(); };
    env.repaint = [this] { repaints(); };
    update::update_dialog::configure(ctx(), env);
  }

  void write_prefs(const update::update_prefs::Prefs& prefs) {
    std::filesystem::create_directories(config());
    std::ofstream(config() / "updates.json") << update::update_prefs::to_json(prefs);
  }
  update::update_prefs::Prefs file_prefs() const {
    auto read = update::update_prefs::read(config() / "updates.json");
    return read ? *read : update::update_prefs::Prefs{};
  }

  // One frame: `before` (the application's own frame), then the updater.
  void frame(const std::function<void()>& before = {}) {
    harness.frame([&] {
      if (before) before();
      update::update_dialog::show(ctx(), "tavrino", "0.2.2");
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  std::shared_ptr<update::SharedUpdateState> state() const { return update::UpdatePlugin::lookup(ctx()); }
  kit::update::UpdateState status() const {
    auto s = state();
    if (!s) return kit::update::state::Idle{};
    std::lock_guard lock(s->mutex);
    return s->state;
  }
  bool open() const {
    auto s = state();
    std::lock_guard lock(s->mutex);
    return s->open;
  }
  void set_status(kit::update::UpdateState status, bool open) {
    auto s = state();
    std::lock_guard lock(s->mutex);
    s->state = std::move(status);
    s->open = open;
  }
  template <class S>
  bool wait_for() {
    return repaints.until([&] { return std::holds_alternative<S>(status()); });
  }
  bool job_running() const {
    const auto s = status();
    return std::holds_alternative<kit::update::state::Checking>(s) ||
           std::holds_alternative<kit::update::state::Downloading>(s) ||
           std::holds_alternative<kit::update::state::Installing>(s);
  }

  std::optional<ImVec2> find(std::string_view label, kit::Role role = kit::Role::Button) const {
    std::optional<ImVec2> at;
    for (const kit::AccessReport& r : kit::access_reports(ctx()))
      if (r.label == label && r.role == role) at = ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
    return at;
  }
  std::set<std::string> buttons() const {
    std::set<std::string> out;
    for (const kit::AccessReport& r : kit::access_reports(ctx()))
      if (r.role == kit::Role::Button) out.insert(r.label);
    return out;
  }
  // Lets the dialog's entrance settle, then presses and releases the button.
  void click(std::string_view label, const std::function<void()>& before = {}, kit::Role role = kit::Role::Button) {
    for (int i = 0; i < 30; ++i) frame(before);
    const auto at = find(label, role);
    ASSERT_TRUE(at) << "no button " << label;
    harness.mouse_move(*at);
    frame(before);
    harness.mouse_button(0, true);
    frame(before);
    harness.mouse_button(0, false);
    frame(before);
    harness.mouse_move(ImVec2(-100.0f, -100.0f));
  }

  Repaints repaints; // outlives the context, whose teardown empties the handle
  std::atomic<std::uint64_t> now{1'000'000};
  update::update_dialog::Environment env;
  kit::test::Harness harness;
};

} // namespace update_test
