/*
 * Runs jobs on one background thread and keeps only the newest: a submit replaces both the waiting
 * request and an unread result. Each request gets a number from a shared counter, and an outcome
 * is stored only while the counter still equals its number. The worker waits, runs the job without
 * holding a lock, stores the outcome and asks for a repaint; the owner then collects it with poll.
 * Submit, poll, cancel and shutdown belong on one thread, because current_ is read without a lock.
 */
#include "engine/service/latest_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/invariant.hpp"

namespace engine::latest_worker {

namespace {

struct Pending {
  std::unique_ptr<Payload> payload;
  std::uint64_t generation = 0;
};

} // namespace

struct Core::Shared {
  // Guards request, result, shutdown and failure. The counter and the finished flag are atomic and
  // are also read without it.
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Pending> request;
  std::optional<Pending> result;
  bool shutdown = false;
  std::optional<std::string> failure;

  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> finished{false};

  // Separate from the main mutex, so replacing the callback never waits on request handling.
  std::mutex repaint_mutex;
  std::shared_ptr<const Repaint> repaint = std::make_shared<const Repaint>([] {});
};

namespace {

using Shared = Core::Shared;

void request_repaint(Shared& s) {
  std::shared_ptr<const Repaint> callback;
  {
    std::lock_guard lock(s.repaint_mutex);
    callback = s.repaint;
  }
  // Called with no lock held, so the callback may poll or replace itself without deadlock. The
  // local pointer keeps it alive if set_repaint swaps it meanwhile.
  if (callback && *callback) (*callback)();
}

void run(Shared& s, const Core::Job& job, const LatestWorkerHooks& hooks) {
  while (true) {
    if (hooks.before_wait) hooks.before_wait();
    Pending request;
    {
      std::unique_lock lock(s.mutex);
      // The loop also covers wakeups that bring no request.
      while (!s.request) {
        if (s.shutdown) return;
        s.wake.wait(lock);
      }
      if (s.shutdown) return;
      request = std::move(*s.request);
      s.request.reset();
    }
    const CancelToken token(s.counter, request.generation);
    std::unique_ptr<Payload> outcome = job(*request.payload, token);
    if (hooks.after_job) hooks.after_job(request.generation);
    bool stored = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.shutdown) return;
      // Drops outdated work: if request 4 is submitted while job 3 runs, the counter is 4 when job
      // 3 ends and its outcome is not stored.
      if (!s.request && s.counter.load() == request.generation) {
        s.result = Pending{std::move(outcome), request.generation};
        stored = true;
      }
    }
    if (stored) request_repaint(s);
    // A dropped outcome and the request are released here, outside the lock.
  }
}

// Sets the finished flag and repaints however the worker's body ends.
struct ExitGuard {
  Shared& shared;
  ~ExitGuard() {
    // Set before the repaint, so a callback that asks finished() already gets true.
    shared.finished.store(true);
    request_repaint(shared);
  }
};

} // namespace

Core::Core(std::string thread_name, std::string spawn_failure, Job job, LatestWorkerHooks hooks)
    : shared_(std::make_shared<Shared>()) {
  try {
    thread_ = base::NamedThread(std::move(thread_name), [shared = shared_, job = std::move(job),
                                                         hooks = std::move(hooks)](std::stop_token) {
      // Declared outside the try block, so a failure text is in place before the finished flag is
      // raised.
      ExitGuard guard{*shared};
      try {
        run(*shared, job, hooks);
      } catch (const base::InvariantFailure& failure) {
        std::lock_guard lock(shared->mutex);
        shared->failure = failure.message();
      }
    });
  } catch (const std::system_error&) {
    base::invariant_failure(spawn_failure);
  }
}

Core::Core(Core&&) noexcept = default;

Core& Core::operator=(Core&& other) noexcept {
  if (this != &other) {
    // The old worker is stopped and joined before its state is replaced, so this assignment waits
    // for a running job to return.
    shutdown();
    thread_.join();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    current_ = other.current_;
  }
  return *this;
}

Core::~Core() {
  shutdown();
  thread_.join();
}

void Core::set_repaint(Repaint repaint) {
  if (!shared_) return;
  auto replacement = std::make_shared<const Repaint>(std::move(repaint));
  {
    std::lock_guard lock(shared_->repaint_mutex);
    shared_->repaint.swap(replacement);
  }
  // The old callback is released here, outside the lock.
  replacement.reset();
  // Repaints at once, so a result stored before the new callback was set is still noticed.
  request_repaint(*shared_);
}

void Core::submit(const MakeRequest& make) {
  if (!shared_) return;
  // Declared outside the locked block so that the replaced payloads are destroyed after the mutex
  // is released.
  std::optional<Pending> dropped_request;
  std::optional<Pending> dropped_result;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shutdown) return;
    const std::uint64_t generation = ++shared_->counter;
    current_ = generation;
    dropped_result = std::move(shared_->result);
    // Moving from an optional leaves it engaged, so it has to be reset explicitly.
    shared_->result.reset();
    dropped_request = std::move(shared_->request);
    // The factory runs under the lock and must not call back into this object, as the mutex is not
    // recursive.
    shared_->request = Pending{make(generation), generation};
  }
  shared_->wake.notify_one();
}

std::unique_ptr<Payload> Core::poll() {
  if (!shared_) return nullptr;
  std::optional<Pending> taken;
  {
    std::lock_guard lock(shared_->mutex);
    taken = std::move(shared_->result);
    shared_->result.reset();
  }
  // Each result is handed out once, and one whose number is no longer current is discarded.
  if (!taken || taken->generation != current_) return nullptr;
  return std::move(taken->payload);
}

void Core::cancel() {
  if (!shared_) return;
  // Raised before taking the lock: an outcome stored earlier is cleared below, and one arriving
  // later sees the changed counter and is dropped.
  current_ = ++shared_->counter;
  std::optional<Pending> dropped_request;
  std::optional<Pending> dropped_result;
  {
    std::lock_guard lock(shared_->mutex);
    dropped_request = std::move(shared_->request);
    shared_->request.reset();
    dropped_result = std::move(shared_->result);
    shared_->result.reset();
  }
  request_repaint(*shared_);
}

void Core::shutdown() {
  if (!shared_) return;
  std::optional<Pending> dropped_request;
  std::optional<Pending> dropped_result;
  bool first = false;
  {
    std::lock_guard lock(shared_->mutex);
    // Repeated calls, such as close followed by the destructor, change nothing more and do not
    // repaint again.
    if (!shared_->shutdown) {
      first = true;
      current_ = ++shared_->counter;
      shared_->shutdown = true;
      dropped_request = std::move(shared_->request);
      shared_->request.reset();
      dropped_result = std::move(shared_->result);
      shared_->result.reset();
    }
  }
  shared_->wake.notify_one();
  if (first) request_repaint(*shared_);
}

// Meant to be called repeatedly: it returns false while the worker is still busy instead of
// waiting for the job.
bool Core::close() {
  shutdown();
  if (!thread_.joinable()) return true;
  if (!shared_->finished.load()) return false;
  // The flag is raised just before the worker's final repaint, so this join can still wait for
  // that callback to return.
  thread_.join();
  return true;
}

// Cancel and the first shutdown raise the counter too, so this is not a count of submitted
// requests.
std::uint64_t Core::generation() const noexcept { return shared_ ? shared_->counter.load() : 0; }

bool Core::finished() const noexcept { return !shared_ || shared_->finished.load(); }

// Holds the message of an invariant failure that ended the worker, and is empty after a normal
// end.
std::optional<std::string> Core::failure() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

} // namespace engine::latest_worker
