/*
 * Lets a test script what the output side reports and then wait for the status that the session
 * publishes. FakeOpener builds a FakeOutput around a new FakeController for each successful open,
 * and keeps shared handles to them so that a test can still change or read them after the output
 * has gone to its owner. Publications go in through exchange_pending and come back through
 * take_acknowledgements, either at once or after the test has answered them by hand. ManualClock
 * supplies the time, and Waiter turns wakes into conditions that a test can block on.
 */
#pragma once
// Scripted stand-ins for the output side of the session: a source-program
// controller that acknowledges what it takes, a running output around it,
// an opener that counts its calls, and a waiter that follows the model's
// waker instead of sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/output/start.hpp"
#include "engine/infra/audio/publication.hpp"
#include "engine/infra/audio/session/engine.hpp"
#include "test_support/deadline.hpp"

namespace engine::audio::testing {

// A clock the test moves; the worker may read it meanwhile.
class ManualClock final : public base::Clock {
public:
  TimePoint now() const override { return TimePoint(Duration(nanos_.load())); }
  void advance(Duration d) { nanos_.fetch_add(d.count()); }

private:
  // A plain count of ticks, so that now() needs no lock; zero is the clock's epoch, and only
  // advance() moves it.
  std::atomic<Duration::rep> nanos_{0};
};

class FakeController final : public SourceProgramController {
public:
  std::uint8_t state() const noexcept override { return 0; }
  bool stopped() const noexcept override { return stopped_.load(); }
  ProgramState shared_state() const noexcept override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Every submission is recorded before anything else, so returned and repeated attempts count
  // too. With auto_ack off the publication stays in the single slot, and whatever waited there
  // goes back to the caller, or null if it was empty.
  std::unique_ptr<Publication> exchange_pending(std::unique_ptr<Publication> publication) override {
    std::lock_guard lock(mutex_);
    submitted.push_back({publication->identity, publication->program != nullptr});
    if (!auto_ack) {
      std::swap(pending_, publication);
      return publication;
    }
    // Taken at once: a new generation, the program's playhead at its start.
    state_.generation += 1;
    // Position and frames restart under the same lock that raises the generation, so a snapshot
    // never pairs a new generation with the old program's frames.
    state_.position = 0;
    state_.rendered_frames = 0;
    // A publication without a program is a clear: it is accepted and gets a generation as well,
    // but leaves the state inactive.
    state_.active = publication->program != nullptr;
    publication->status = publication_status::kAccepted;
    publication->generation = state_.generation;
    acknowledgements_.push_back(std::move(publication));
    return nullptr;
  }
  std::vector<std::unique_ptr<Publication>> take_acknowledgements() override {
    std::lock_guard lock(mutex_);
    std::vector<std::unique_ptr<Publication>> out;
    // The swap hands each acknowledgement out once; the next call returns an empty list until more
    // arrive.
    out.swap(acknowledgements_);
    return out;
  }
  std::expected<std::shared_ptr<SourceProgram>, std::string> build_program(std::uint64_t, std::uint64_t,
                                                                           const PreparedPerformance&) override {
    return std::make_shared<SourceProgram>();
  }
  std::string status_text(std::uint8_t status) const override { return "refused " + std::to_string(status); }

  // Test side.
  void acknowledge(std::unique_ptr<Publication> record) {
    // The record goes back just as the caller filled it in. Unlike the automatic path this leaves
    // state_ alone, so accepting by hand raises no generation.
    std::lock_guard lock(mutex_);
    acknowledgements_.push_back(std::move(record));
  }
  std::unique_ptr<Publication> take_pending() {
    std::lock_guard lock(mutex_);
    return std::move(pending_);
  }
  // The change runs with the mutex held, so it must not call back into this controller.
  void update(const std::function<void(ProgramState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  struct Submitted {
    std::uint64_t identity;
    bool has_program;
  };
  std::vector<Submitted> submissions() const {
    std::lock_guard lock(mutex_);
    return submitted;
  }

  // Not atomic: change it before submissions begin or on the thread that makes them, as a pause
  // callback does.
  bool auto_ack = true;
  std::atomic<bool> stopped_{false};

private:
  mutable std::mutex mutex_;
  ProgramState state_;
  std::unique_ptr<Publication> pending_;
  std::vector<std::unique_ptr<Publication>> acknowledgements_;
  std::vector<Submitted> submitted;
};

// The settings are shared pointers that a test copies, so they stay valid after the session has
// destroyed the output; `closes` is read that way.
class FakeOutput final : public ::audio::RunningOutput {
public:
  FakeOutput(::audio::OutputStreamInfo info, std::shared_ptr<FakeController> controller)
      : info_(std::move(info)), controller_(std::move(controller)) {}
  const ::audio::OutputStreamInfo& telemetry() const noexcept override { return info_; }
  ::audio::SourceProgramControl* source_controller() const noexcept override {
    return drop_controller->load() ? nullptr : controller_.get();
  }
  std::optional<std::string> poll_failure() const override {
    std::lock_guard lock(*failure_mutex);
    return *failure;
  }
  std::uint64_t underruns() const noexcept override { return underrun_count->load(); }
  std::uint32_t queued_frames() const noexcept override { return queued->load(); }
  void close() && override { ++*closes; }

  std::shared_ptr<std::atomic<std::uint64_t>> underrun_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> queued = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::mutex> failure_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> failure = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> drop_controller = std::make_shared<std::atomic<bool>>(false);

private:
  ::audio::OutputStreamInfo info_;
  std::shared_ptr<FakeController> controller_;
};

// Opens fake outputs at the plan's rate (or 48000); each open gets a fresh controller.
class FakeOpener final : public OutputOpener {
public:
  // The plan is recorded before the wait and before the failure check, so opens() also counts
  // opens that are still held or that fail. Waiting on `released` gives up the mutex, which lets
  // the test call opens() and release() meanwhile.
  std::expected<std::unique_ptr<::audio::RunningOutput>, std::string> open(const SessionOutputPlan& plan) override {
    std::unique_lock lock(mutex);
    plans.push_back(plan);
    released.wait(lock, [&] { return !hold; });
    if (failure) return std::unexpected(*failure);
    // A granted rate overrides the plan: with 48000 granted, a plan for 96000 still opens at
    // 48000.
    const std::uint32_t rate = granted_rate ? *granted_rate : plan.sample_rate.value_or(48000);
    controller = std::make_shared<FakeController>();
    auto output = std::make_unique<FakeOutput>(
        ::audio::OutputStreamInfo{plan.device.value_or("default"), rate, plan.buffer_frames, 2}, controller);
    // The order must match the members of Handles. The pointers are copied here because the output
    // leaves with the return.
    last = {output->failure_mutex, output->failure,         output->closes,
            output->drop_controller, output->underrun_count, output->queued};
    return output;
  }
  std::optional<std::string> unanswered_server() override {
    std::lock_guard lock(mutex);
    ++server_probes;
    return unanswered;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    released.notify_all();
  }
  std::size_t opens() {
    std::lock_guard lock(mutex);
    return plans.size();
  }
  std::shared_ptr<FakeController> current() {
    std::lock_guard lock(mutex);
    return controller;
  }
  // Reaches the output of the latest successful open; before the first one the handles are null,
  // so wait for an open output first.
  void fail_output(std::string text) {
    std::lock_guard lock(*last.failure_mutex);
    *last.failure = std::move(text);
  }

  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;
  std::optional<std::string> failure;
  std::optional<std::string> unanswered; // what unanswered_server tells
  int server_probes = 0;
  std::optional<std::uint32_t> granted_rate;
  std::vector<SessionOutputPlan> plans;
  std::shared_ptr<FakeController> controller;
  struct Handles {
    std::shared_ptr<std::mutex> failure_mutex;
    std::shared_ptr<std::optional<std::string>> failure;
    std::shared_ptr<std::atomic<int>> closes;
    std::shared_ptr<std::atomic<bool>> drop_controller;
    std::shared_ptr<std::atomic<std::uint64_t>> underruns;
    std::shared_ptr<std::atomic<std::uint32_t>> queued;
  } last;
};

// Follows the model's waker; records every status it was woken with.
class Waiter {
public:
  explicit Waiter(AudioSession& session) : session_(session) {
    session.set_waker([this] {
      // Read at the time of the wake, so it may already be newer than the change that caused it.
      SessionStatus now = session_.status();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(now));
        ++wakes_;
      }
      woken_.notify_all();
    });
  }
  // A limit for a hang only: what the tests wait for comes within seconds.
  static constexpr std::chrono::minutes kHangLimit{2};
  // Waits until the status satisfies `done`.
  bool until(const std::function<bool(const SessionStatus&)>& done) {
    // The condition sees the live status, not the recorded ones, so it should describe a state
    // that lasts. It is checked at once and then after each wake; false means that the limit
    // passed.
    std::unique_lock lock(mutex_);
    return woken_.wait_until(lock, test_support::wait_end(kHangLimit), [&] { return done(session_.status()); });
  }
  // Waits for a wake after the first `count`.
  bool woken_after(std::size_t count) {
    // Take the count from wakes() before the action, so that a wake during the action is not lost.
    std::unique_lock lock(mutex_);
    return woken_.wait_until(lock, test_support::wait_end(kHangLimit), [&] { return wakes_ > count; });
  }
  std::vector<SessionStatus> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    // The wake count stays, so counts taken earlier can still be used with woken_after.
    seen_.clear();
  }

private:
  AudioSession& session_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::vector<SessionStatus> seen_;
  std::size_t wakes_ = 0;
};

} // namespace engine::audio::testing
