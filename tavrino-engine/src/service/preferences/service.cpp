/*
 * Keeps preferences in memory and writes them to disk on a background thread. The worker loads the
 * file once, marks the state ready, then sleeps until replace() leaves a request in a single slot,
 * where a newer request overwrites one not yet taken. Both sides share one mutex-guarded Shared
 * object, and the UI learns of changes through the waker followed by snapshot(). Stopping lets a
 * waiting request be saved before the thread ends.
 */
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/invariant.hpp"
#include "base/utf8.hpp"
#include "engine/service/preferences/service.hpp"

namespace engine {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMessageLimit = 4096;

std::string clamp_message(std::string_view text) { return base::utf8::clamp_with_ellipsis(text, kMessageLimit); }

struct Request {
  // Number of the reset this request carries out; when set, save() skips loading the existing file
  // first.
  std::optional<std::uint64_t> reset;
  AppPreferences preferences;
  std::uint64_t revision = 0;
};

} // namespace

struct PreferencesService::Shared {
  std::mutex mutex;
  std::condition_variable wake_worker;
  // Latest reset not yet written. It outlives a failed save, so later requests still carry the
  // permission to overwrite.
  std::optional<std::uint64_t> reset_pending;
  std::optional<Request> pending;
  PreferencesSnapshot state; // what snapshot() hands out
  std::uint64_t reset_counter = 0;
  bool stop = false;
};

namespace {

using Shared = PreferencesService::Shared;

void call(const UiWaker& wake) {
  if (wake) wake();
}

void run_worker(const std::filesystem::path& path, Shared& s, const UiWaker& wake, const PreferencesHooks& hooks) {
  if (hooks.before_load) hooks.before_load();
  auto loaded = preferences::load(path);
  {
    std::lock_guard lock(s.mutex);
    if (loaded) {
      // Disk access runs without the mutex; it is held just to publish the result, so snapshot()
      // does not wait for the file.
      s.state.current = *loaded;
    } else {
      s.state.preserved = true;
      s.state.error = clamp_message(loaded.error());
    }
    // Set after a failed load too, since replace() refuses everything until ready and a reset must
    // be possible then.
    s.state.ready = true;
  }
  call(wake);

  while (true) {
    if (hooks.before_wait) hooks.before_wait();
    Request request;
    {
      std::unique_lock lock(s.mutex);
      while (!s.pending) {
        // Tested only while the slot is empty, so a request queued before the stop is still saved.
        if (s.stop) return;
        s.wake_worker.wait(lock);
      }
      request = std::move(*s.pending);
      s.pending.reset();
    }
    if (hooks.before_save) hooks.before_save(request.revision);
    const auto saved = preferences::save(path, request.preferences, request.reset.has_value());
    {
      std::lock_guard lock(s.mutex);
      if (saved) {
        // Revisions can be skipped: if 2 is replaced by 3 while 1 is being saved, this goes from 1
        // to 3.
        s.state.saved_revision = request.revision;
        s.state.error.reset();
        s.state.preserved = false;
        if (request.reset && s.reset_pending == request.reset) {
          s.reset_pending.reset();
          // Say reset 1 is being saved when a plain replace() queues a request that inherits
          // number 1. Once the reset succeeds, that request loses the number and checks the file
          // normally. A newer reset 2 would not match and stays pending.
          if (s.pending && s.pending->reset == request.reset) s.pending->reset.reset();
        }
      } else {
        s.state.error = clamp_message(saved.error().message);
        // With a reset outstanding the user has already agreed to overwrite, so the refusal state
        // must not return.
        s.state.preserved = saved.error().preserved && !s.reset_pending;
      }
    }
    call(wake);
    std::lock_guard lock(s.mutex);
    if (s.stop && !s.pending) return;
  }
}

} // namespace

std::expected<PreferencesService, std::string> PreferencesService::start(std::filesystem::path path, UiWaker wake,
                                                                        PreferencesHooks hooks) {
  PreferencesService service;
  service.shared_ = std::make_shared<Shared>();
  try {
    service.thread_ = base::NamedThread(
        "tavrino-preferences",
        [shared = service.shared_, path = std::move(path), wake = std::move(wake),
         hooks = std::move(hooks)](std::stop_token) {
          std::optional<std::string> failure;
          try {
            run_worker(path, *shared, wake, hooks);
          } catch (const base::InvariantFailure& f) {
            failure = f.message();
          }
          {
            std::lock_guard lock(shared->mutex);
            if (failure) shared->state.error = clamp_message(*failure);
            // Set after the worker's last save, also when an invariant failure ended it, so
            // finish() can rely on it.
            shared->state.finished = true;
          }
          call(wake);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return service;
}

PreferencesService::PreferencesService(PreferencesService&&) noexcept = default;

PreferencesService& PreferencesService::operator=(PreferencesService&& other) noexcept {
  if (this != &other) {
    // The old worker must be told to stop before the join, or it would keep waiting for a request.
    request_stop();
    thread_.join();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

PreferencesService::~PreferencesService() {
  request_stop();
  thread_.join();
}

PreferencesSnapshot PreferencesService::snapshot() const {
  if (!shared_) {
    PreferencesSnapshot none;
    none.finished = true;
    return none;
  }
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

std::expected<void, std::string> PreferencesService::replace(const AppPreferences& preferences, bool reset) {
  if (auto valid = preferences.validate(); !valid) return std::unexpected(std::string(display_text(valid.error())));
  if (!shared_) return std::unexpected(std::string(preferences::kNotReady));
  {
    std::lock_guard lock(shared_->mutex);
    Shared& s = *shared_;
    if (!s.state.ready || s.stop) return std::unexpected(std::string(preferences::kNotReady));
    if (!reset && s.state.preserved && !s.reset_pending) return std::unexpected(std::string(preferences::kPreservedRefusal));
    // The refusals come before the first change to the state, so a rejected call uses up no
    // revision or reset number.
    if (s.state.revision == kMax) return std::unexpected(std::string(preferences::kRevisionsExhausted));
    if (reset) {
      if (s.reset_counter == kMax) return std::unexpected(std::string(preferences::kResetsExhausted));
      s.reset_pending = ++s.reset_counter;
      s.state.preserved = false;
    }
    ++s.state.revision;
    s.state.current = preferences;
    // Carries an outstanding reset even when this call is not one, because it may overwrite the
    // queued request that held it.
    s.pending = Request{s.reset_pending, preferences, s.state.revision};
  }
  shared_->wake_worker.notify_one();
  return {};
}

void PreferencesService::request_stop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex so the change cannot fall between the worker's test of the flag and its
    // wait, which would lose the notification.
    shared_->stop = true;
  }
  shared_->wake_worker.notify_one();
}

// Meant to be called repeatedly: it returns false while the worker is busy and joins once finished
// is set, when just the final wake is left to run.
bool PreferencesService::finish() {
  if (!shared_) return true;
  request_stop();
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.finished) return false;
  }
  thread_.join();
  return true;
}

} // namespace engine
