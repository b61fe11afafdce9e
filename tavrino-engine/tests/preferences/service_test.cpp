/*
 * Runs the preferences service with its real worker thread against files in a temporary folder,
 * and checks which requests it accepts, when it writes and what its snapshots report. Wakes turns
 * the worker's notifications into a wait for a snapshot that meets a condition, while Gate and
 * Saves plug into the hooks to hold the worker still and to record the revisions it saves. Hooks
 * and waker refer to these helpers, so each test declares them before the service, which is then
 * destroyed first.
 */
#include "engine/service/preferences/service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using engine::AppPreferences;
using engine::PreferencesService;
using engine::PreferencesSnapshot;
using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::write_file;

// The worker's wake-ups, so that a test can wait for a state without sleeping.
class Wakes {
public:
  // The callback keeps a pointer to this object and runs on the worker. Taking the mutex before
  // notifying closes a gap: without it a wake-up could fall between a waiter's check and its
  // sleep, and be lost.
  engine::UiWaker waker() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      cv_.notify_all();
    };
  }
  // Returns the very snapshot that met the condition, so later checks do not race with the worker.
  // After a timeout it records a failure and returns the last one seen. The snapshot is taken
  // while the mutex is held, so a service that called its waker under a lock that snapshot needs
  // would deadlock here.
  template <typename Pred>
  PreferencesSnapshot wait(const PreferencesService& service, Pred pred) {
    std::unique_lock lock(mutex_);
    PreferencesSnapshot last;
    // Two minutes is a limit for a hang, far past any slow machine.
    const bool ok = cv_.wait_for(lock, std::chrono::minutes(2), [&] {
      last = service.snapshot();
      return pred(last);
    });
    EXPECT_TRUE(ok) << "the worker never reached the awaited state";
    return last;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Holds the worker at a hook until the test opens it.
class Gate {
public:
  // Blocks until the gate opens and returns at once from then on, so a hook that runs again later
  // is not held a second time.
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      // Setting the flag under the mutex keeps a thread that has just found the gate closed from
      // missing the notification.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The hook appends on the worker while the test reads from its own thread, so both take the mutex
// and get hands out a copy.
struct Saves {
  std::mutex mutex;
  std::vector<std::uint64_t> revisions;
  std::vector<std::uint64_t> get() {
    std::lock_guard lock(mutex);
    return revisions;
  }
};

engine::PreferencesHooks gated(Gate& gate, Saves& saves) {
  engine::PreferencesHooks hooks;
  // The worker publishes its loaded state before it reaches this hook, so a test can wait for
  // ready while the gate is still closed and then queue requests the worker cannot yet pick up.
  hooks.before_wait = [&gate] { gate.pass(); };
  hooks.before_save = [&saves](std::uint64_t revision) {
    std::lock_guard lock(saves.mutex);
    saves.revisions.push_back(revision);
  };
  return hooks;
}

bool ready(const PreferencesSnapshot& s) { return s.ready; }

AppPreferences looping() {
  AppPreferences p;
  p.looping = true;
  return p;
}

TEST(PreferencesService, NoFileStartsReadyWithDefaultsAndWritesNothing) {
  TempFolder dir;
  const auto path = dir / "tavrino" / "preferences.json";
  Wakes wakes;
  std::string thread_name, os_name;
  engine::PreferencesHooks hooks;
  // Runs on the worker and fills two plain strings without a lock. They are read only after the
  // inner block, when the service is destroyed and its thread has ended.
  hooks.before_load = [&] {
    thread_name = base::current_thread_name();
    os_name = base::os_thread_name();
  };
  {
    auto service = PreferencesService::start(path, wakes.waker(), hooks);
    ASSERT_TRUE(service);
    const auto s = wakes.wait(*service, ready);
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.preserved);
    EXPECT_EQ(s.current, AppPreferences{});
    EXPECT_EQ(s.revision, 0u);
  }
  EXPECT_EQ(thread_name, "tavrino-preferences");
  // Linux keeps at most 15 characters of a thread name, so the 19 of the full name are cut to
  // these.
  EXPECT_EQ(os_name, "tavrino-prefere");
  EXPECT_FALSE(fs::exists(dir / "tavrino"));
}

// Each accepted replace takes the next revision, here 1 and 2, and overwrites the pending request.
// The snapshot shows the second values at once, before any write, and only revision 2 reaches the
// save hook.
TEST(PreferencesService, TwoReplacesBeforeTheWorkerWakesMakeOneWrite) {
  TempFolder dir;
  const auto path = dir / "tavrino" / "preferences.json";
  Wakes wakes;
  Gate gate;
  Saves saves;
  auto service = PreferencesService::start(path, wakes.waker(), gated(gate, saves));
  ASSERT_TRUE(service);
  wakes.wait(*service, ready);
  AppPreferences first;
  first.dark = false;
  ASSERT_TRUE(service->replace(first, false));
  const AppPreferences second = looping();
  ASSERT_TRUE(service->replace(second, false));
  EXPECT_EQ(service->snapshot().current, second);
  gate.open();
  const auto s = wakes.wait(*service, [](const PreferencesSnapshot& x) { return x.saved_revision == 2; });
  EXPECT_EQ(s.revision, 2u);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(saves.get(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(read_file(path), *engine::preferences::encode(second));
}

TEST(PreferencesService, StopSavesThePendingRequestFirst) {
  TempFolder dir;
  const auto path = dir / "preferences.json";
  Wakes wakes;
  Gate gate;
  Saves saves;
  auto service = PreferencesService::start(path, wakes.waker(), gated(gate, saves));
  ASSERT_TRUE(service);
  wakes.wait(*service, ready);
  ASSERT_TRUE(service->replace(looping(), false));
  // Asking for the stop does not wait for the worker, which is still held at the gate. New
  // requests are refused from here on, but the one already accepted must still be written.
  service->request_stop();
  const auto late = service->replace(AppPreferences{}, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "The settings service is not ready");
  // While the worker is running finish returns false instead of blocking. Once it has finished,
  // finish returns true, and does so again on a repeated call.
  EXPECT_FALSE(service->finish());
  gate.open();
  const auto s = wakes.wait(*service, [](const PreferencesSnapshot& x) { return x.finished; });
  EXPECT_EQ(s.saved_revision, 1u);
  EXPECT_TRUE(service->finish());
  EXPECT_TRUE(service->finish());
  EXPECT_EQ(read_file(path), *engine::preferences::encode(looping()));
}

TEST(PreferencesService, DroppingTheHandleSavesAndJoins) {
  TempFolder dir;
  const auto path = dir / "preferences.json";
  Wakes wakes;
  {
    auto service = PreferencesService::start(path, wakes.waker());
    ASSERT_TRUE(service);
    wakes.wait(*service, ready);
    // The handle goes away right after this request, with no wait for a save. The file can hold
    // the new text below only if the destructor let the worker write and waited for it.
    ASSERT_TRUE(service->replace(looping(), false));
  }
  EXPECT_EQ(read_file(path), *engine::preferences::encode(looping()));
}

TEST(PreferencesService, InvalidFileIsPreservedUntilAnExplicitReset) {
  TempFolder dir;
  const auto path = dir / "preferences.json";
  AppPreferences schema2;
  schema2.schema = 2;
  const std::string original = *engine::preferences::encode(schema2);
  write_file(path, original);
  Wakes wakes;
  auto service = PreferencesService::start(path, wakes.waker());
  ASSERT_TRUE(service);
  auto s = wakes.wait(*service, ready);
  EXPECT_TRUE(s.preserved);
  EXPECT_EQ(s.error, "Settings file \"" + path.string() + "\" is not valid: Unsupported settings version or search range");
  EXPECT_EQ(s.current, AppPreferences{});

  // The refusal comes from replace itself, so no revision is used up and the file is not touched.
  const auto refused = service->replace(looping(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Existing settings were preserved; reset saved settings before replacing them");
  EXPECT_EQ(service->snapshot().revision, 0u);
  EXPECT_EQ(read_file(path), original);

  ASSERT_TRUE(service->replace(AppPreferences{}, true));
  // The flag clears as soon as the reset is accepted; the error is checked only after revision 1
  // has been saved.
  EXPECT_FALSE(service->snapshot().preserved);
  s = wakes.wait(*service, [](const PreferencesSnapshot& x) { return x.saved_revision == 1; });
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.preserved);
  EXPECT_EQ(read_file(path), *engine::preferences::encode(AppPreferences{}));
}

TEST(PreferencesService, FileTurnedToGarbageIsPreserved) {
  TempFolder dir;
  const auto path = dir / "preferences.json";
  write_file(path, *engine::preferences::encode(AppPreferences{}));
  Wakes wakes;
  auto service = PreferencesService::start(path, wakes.waker());
  ASSERT_TRUE(service);
  EXPECT_FALSE(wakes.wait(*service, ready).preserved);
  write_file(path, "garbage");
  // The service loaded a good file and cannot yet know of the change, so the request is accepted.
  // The refusal comes later, when the worker verifies the file before writing.
  ASSERT_TRUE(service->replace(looping(), false));
  const auto s = wakes.wait(*service, [](const PreferencesSnapshot& x) { return x.error.has_value(); });
  EXPECT_EQ(s.error, "Existing settings changed or could not be verified; they were preserved until an explicit "
                     "reset: Settings file \"" + path.string() + "\" is not valid: expected value at line 1 column 1");
  EXPECT_TRUE(s.preserved);
  EXPECT_EQ(s.saved_revision, 0u);
  // The requested values stay current though they were never saved: revision 1 was given out but
  // the saved revision is still 0. The next ordinary replace is refused up front.
  EXPECT_EQ(s.current, looping());
  EXPECT_EQ(read_file(path), "garbage");
  EXPECT_FALSE(service->replace(looping(), false));
}

TEST(PreferencesService, FailedResetStaysPendingAndSkipsVerification) {
  TempFolder dir;
  write_file(dir / "plain", "x");
  const auto path = dir / "plain" / "preferences.json";
  Wakes wakes;
  auto service = PreferencesService::start(path, wakes.waker());
  ASSERT_TRUE(service);
  auto s = wakes.wait(*service, ready);
  ASSERT_TRUE(s.preserved);
  EXPECT_NE(s.error->find("Not a directory"), std::string::npos) << *s.error;

  ASSERT_TRUE(service->replace(AppPreferences{}, true));
  // The load's error names the file, the failed folder creation the folder.
  const std::string folder_named = " at path \"" + (dir / "plain").string() + "\"";
  // An error is already present from the load, so waiting for any error would return too early.
  // Only the one that ends with the folder belongs to the failed reset.
  s = wakes.wait(*service, [&](const PreferencesSnapshot& x) { return x.error && x.error->ends_with(folder_named); });
  EXPECT_NE(s.error->find("(os error"), std::string::npos) << *s.error;
  EXPECT_FALSE(s.preserved);
  EXPECT_EQ(s.saved_revision, 0u);

  // The reset is still pending, so an ordinary replacement is accepted and not verified.
  fs::remove(dir / "plain");
  fs::create_directory(dir / "plain");
  write_file(path, "unverifiable");
  ASSERT_TRUE(service->replace(looping(), false));
  // The failed reset took revision 1, so this request is revision 2. The file now holds text that
  // cannot be verified, and overwriting it shows that the reset still applies.
  s = wakes.wait(*service, [](const PreferencesSnapshot& x) { return x.saved_revision == 2; });
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.preserved);
  EXPECT_EQ(read_file(path), *engine::preferences::encode(looping()));
}

TEST(PreferencesService, ReplaceRefusals) {
  TempFolder dir;
  Wakes wakes;
  Gate loading;
  engine::PreferencesHooks hooks;
  hooks.before_load = [&loading] { loading.pass(); };
  auto service = PreferencesService::start(dir / "preferences.json", wakes.waker(), hooks);
  ASSERT_TRUE(service);
  AppPreferences bad;
  // The nearest float above 1, so just out of range. Its message comes back even though the
  // service is still loading, which shows that values are checked before readiness.
  bad.audition.sound.brightness = 1.0000001f;
  EXPECT_EQ(service->replace(bad, false).error(), "Audition brightness is outside its supported range");
  EXPECT_EQ(service->replace(AppPreferences{}, false).error(), "The settings service is not ready");
  // A reset does not get round the wait for the load.
  EXPECT_EQ(service->replace(AppPreferences{}, true).error(), "The settings service is not ready");
  loading.open();
  wakes.wait(*service, ready);
  EXPECT_TRUE(service->replace(AppPreferences{}, false));
}

} // namespace
