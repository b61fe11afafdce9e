#pragma once
// "Latest request wins": one worker thread that runs one job at a time for a
// user interface that keeps changing its mind.
//
// The handle owns one request slot and one result slot behind a mutex, a
// generation counter shared with the worker, a repaint callback in a slot of
// its own and a finished flag. The rules the user interface relies on:
//
// - `submit` gives the new request the next generation, drops any outcome not
//   yet polled and replaces a request the worker has not taken (it never ran).
// - `cancel` moves the generation on and empties both slots; it does not wake
//   the worker: a running job sees the change through its `CancelToken`.
// - The worker stores an outcome only when nothing newer is pending and the
//   counter still equals the job's generation; `poll` hands it out only when
//   its generation is the handle's current one. Everything else is dropped.
// - The repaint callback is always called with no lock held, after a stored
//   outcome, a cancel, the first shutdown, `set_repaint` and the worker's end.
// - `close` shuts down and joins only a worker that has already ended, so the
//   user interface never blocks on a running job; destruction joins.
//
// `LatestWorker<Request, Outcome>` is the typed face; the threading lives once
// in `latest_worker::Core`, which moves requests and outcomes as opaque boxes.
// A service holds one and forwards to it (see search/service.hpp):
//
//   LatestWorker<MyRequest, MyOutcome> worker_{"thread-name", "start failure text",
//       [](MyRequest& request, const CancelToken& token) { return run(request, token); }};
//   worker_.submit([&](std::uint64_t generation) { return MyRequest{document, generation, ...}; });
//
// A job that hands the token to the fretboard core wraps a copy of it:
// `CancelToken probe = token; fret::CancelCheck cancel(probe);`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/thread.hpp"

namespace engine {

// A job's view of cancellation: cancelled as soon as the shared counter no
// longer equals the generation the job was started for. The counter only
// grows, so once cancelled, always cancelled.
class CancelToken {
public:
  CancelToken(const std::atomic<std::uint64_t>& counter, std::uint64_t generation) noexcept
      : counter_(&counter), generation_(generation) {}

  std::uint64_t generation() const noexcept { return generation_; }
  bool cancelled() const noexcept { return counter_->load() != generation_; }
  bool operator()() const noexcept { return cancelled(); }

private:
  const std::atomic<std::uint64_t>* counter_;
  std::uint64_t generation_;
};

// Test seams, called on the worker thread with no lock held.
struct LatestWorkerHooks {
  std::function<void()> before_wait;                     // top of every pass of the loop
  std::function<void(std::uint64_t generation)> after_job; // a job returned, before its outcome is stored
};

namespace latest_worker {

struct Payload {
  virtual ~Payload() = default;
};

template <typename T>
struct Boxed final : Payload {
  // The value is made in place from what `make()` returns.
  template <typename Make>
  Boxed(std::in_place_t, Make&& make) : value(std::forward<Make>(make)()) {}
  T value;
};

using Repaint = std::function<void()>;

class Core {
public:
  using Job = std::function<std::unique_ptr<Payload>(Payload& request, const CancelToken& token)>;
  // Builds the request for a generation; called under the state lock.
  using MakeRequest = std::function<std::unique_ptr<Payload>(std::uint64_t generation)>;

  // Spawns the thread `thread_name`; a failure to spawn is a broken invariant
  // with the text `spawn_failure`.
  Core(std::string thread_name, std::string spawn_failure, Job job, LatestWorkerHooks hooks);
  Core(Core&&) noexcept;
  Core& operator=(Core&&) noexcept;
  // Shuts down and joins (blocking).
  ~Core();

  void set_repaint(Repaint repaint);
  void submit(const MakeRequest& make);
  std::unique_ptr<Payload> poll();
  void cancel();
  void shutdown();
  bool close();

  // The generation of the last submit, cancel or first shutdown of this handle.
  std::uint64_t current() const noexcept { return current_; }
  // The shared counter's value.
  std::uint64_t generation() const noexcept;
  bool finished() const noexcept;
  // The broken invariant that ended the worker, if one did.
  std::optional<std::string> failure() const;
  const std::string& thread_name() const noexcept { return thread_.name(); }

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
  base::NamedThread thread_;
  std::uint64_t current_ = 0;
};

} // namespace latest_worker

template <typename Request, typename Outcome>
class LatestWorker {
public:
  using Job = std::function<Outcome(Request& request, const CancelToken& token)>;

  LatestWorker(std::string thread_name, std::string spawn_failure, Job job, LatestWorkerHooks hooks = {})
      : core_(std::move(thread_name), std::move(spawn_failure), wrap(std::move(job)), std::move(hooks)) {}

  // Installs the callback and calls it once at once.
  void set_repaint(std::function<void()> repaint) { core_.set_repaint(std::move(repaint)); }

  // `make(generation)` builds the request under the state lock; it is not
  // called after shutdown.
  template <typename Make>
  void submit(Make&& make) {
    core_.submit([&make](std::uint64_t generation) -> std::unique_ptr<latest_worker::Payload> {
      return std::make_unique<latest_worker::Boxed<Request>>(std::in_place, [&] { return make(generation); });
    });
  }

  std::optional<Outcome> poll() {
    std::unique_ptr<latest_worker::Payload> box = core_.poll();
    if (!box) return std::nullopt;
    return std::move(static_cast<latest_worker::Boxed<Outcome>&>(*box).value);
  }

  void cancel() { core_.cancel(); }
  void shutdown() { core_.shutdown(); }
  bool close() { return core_.close(); }
  std::uint64_t current() const noexcept { return core_.current(); }
  std::uint64_t generation() const noexcept { return core_.generation(); }
  bool finished() const noexcept { return core_.finished(); }
  std::optional<std::string> failure() const { return core_.failure(); }
  const std::string& thread_name() const noexcept { return core_.thread_name(); }

private:
  static latest_worker::Core::Job wrap(Job job) {
    return [job = std::move(job)](latest_worker::Payload& request,
                                  const CancelToken& token) -> std::unique_ptr<latest_worker::Payload> {
      return std::make_unique<latest_worker::Boxed<Outcome>>(std::in_place, [&] {
        return job(static_cast<latest_worker::Boxed<Request>&>(request).value, token);
      });
    };
  }

  latest_worker::Core core_;
};

} // namespace engine
