/*
 * Runs the updater's slow work on detached threads. A start function sets the first status under
 * the state's mutex, copies what the job needs and passes the job to `run_detached`. The job
 * returns an outcome, which `publish` writes into the shared state before it asks for a repaint.
 * Closing the services raises a flag that is handed to the feed and the download and that makes
 * `publish` drop the outcome.
 */
#include "update/ui/jobs.hpp"

#include <system_error>
#include <thread>

#include "update/installer/download.hpp"
#include "update/preferences/preferences.hpp"
#include "update/release/feed.hpp"

namespace update::update_jobs {
namespace {

namespace st = kit::update::state;

// Runs `body` on a new detached thread that holds the state and the services
// for as long as it runs. A thread that cannot be started fails the job.
template <class Body>
void run_detached(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                  bool automatic, Body body) {
  // Counted before the thread exists, so a started job is not missing from `running` at any
  // moment. The thread takes the count back at its end, or the handler does if no thread was
  // started.
  services->running.fetch_add(1);
  try {
    // The captures are copies, because the caller's references may be gone while the thread still
    // runs.
    std::thread([state, services, automatic, body = std::move(body)]() mutable {
      JobOutcome outcome = body(*state, *services);
      // Publishing comes before the count goes down, so a count of zero means that no started job
      // still has an outcome to write.
      publish(*state, *services, std::move(outcome), automatic);
      services->running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    services->running.fetch_sub(1);
    publish(*state, *services, JobOutcome::error(e.code().message()), automatic);
  }
}

} // namespace

void RepaintHandle::set(std::function<void()> repaint) {
  std::lock_guard lock(mutex_);
  repaint_ = std::move(repaint);
}

void RepaintHandle::clear() {
  std::lock_guard lock(mutex_);
  repaint_ = nullptr;
}

void RepaintHandle::operator()() const {
  // The callback runs under the lock. `clear` therefore waits for a call in progress, and the old
  // callback is not called again once it has returned.
  std::lock_guard lock(mutex_);
  if (repaint_) repaint_();
}

void Services::close() {
  // The flag goes up first. A job already past the check in `publish` may still write its status,
  // but then it finds no callback to run.
  closing.store(true, std::memory_order_release);
  repaint.clear();
}

std::shared_ptr<Services> make_services(UpdateSettings settings, std::function<std::uint64_t()> now,
                                        HandOff hand_off) {
  auto services = std::make_shared<Services>();
  services->settings = std::move(settings);
  // Empty functions are replaced here, so the jobs can call `now` and `hand_off` without testing
  // them.
  services->now = now ? std::move(now) : std::function<std::uint64_t()>(update_prefs::unix_now);
  if (hand_off) {
    services->hand_off = std::move(hand_off);
  } else {
    services->hand_off = [](const std::filesystem::path& installer, const Download& record) {
      return install::hand_off(installer, record);
    };
  }
  return services;
}

void start_check(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                 bool automatic) {
  std::string product, version;
  ReleasePlatform platform{};
  const auto unusable = check_bases(services->settings);
  {
    std::lock_guard lock(state->mutex);
    // In memory only, so that the schedule does not fire again while the job runs.
    state->prefs.last_check = services->now();
    // A build without its hosts fails here: no thread, nothing claimed or
    // written, nothing contacted.
    if (unusable) {
      state->state = st::Failed{*unusable};
      return;
    }
    state->state = st::Checking{};
    product = state->product;
    version = state->version;
    platform = state->platform;
  }
  // The lock must be released by now: if no thread can be started, `run_detached` publishes on
  // this thread and takes the same mutex.
  run_detached(state, services, automatic,
               [product, version, platform, automatic](SharedUpdateState& s, Services& services) {
                 return check_job(s, services, product, version, platform, automatic);
               });
}

void start_download(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                    Download record) {
  std::string product;
  {
    std::lock_guard lock(state->mutex);
    // Shows zero of the announced size at once, before the first bytes arrive.
    state->state = st::Downloading{0, record.size};
    product = state->product;
  }
  run_detached(state, services, false, [product, record = std::move(record)](SharedUpdateState& s, Services& services) {
    return download_job(s, services, product, record);
  });
}

void start_install(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                   Download record, std::filesystem::path installer) {
  std::string product;
  {
    std::lock_guard lock(state->mutex);
    state->state = st::Installing{};
    product = state->product;
  }
  run_detached(state, services, false,
               [product, record = std::move(record), installer = std::move(installer)](SharedUpdateState&,
                                                                                      Services& services) {
                 return install_job(services, product, record, installer);
               });
}

JobOutcome check_job(SharedUpdateState& state, Services& services, const std::string& product,
                     const std::string& version, ReleasePlatform platform, bool automatic) {
  // A build without its hosts never takes the day's check from the other
  // processes or writes the preferences.
  if (auto unusable = check_bases(services.settings)) return JobOutcome::error(std::move(*unusable));
  auto claim = update_prefs::claim_check(product, automatic, services.now());
  if (!claim) return JobOutcome::error(std::move(claim.error()));
  {
    std::lock_guard lock(state.mutex);
    // Taken over even when the check was not claimed, so the schedule goes on with the preferences
    // that the claim returned.
    state.prefs = claim->prefs;
  }
  // Without the claim the feed is not contacted, and the state goes back to Idle, from which a
  // later check can start.
  if (!claim->claimed) return JobOutcome::status(st::Idle{});
  feed::CheckResult result = feed::fetch_latest(services.settings, product, version, platform, &services.closing);
  if (auto* failure = std::get_if<feed::Failure>(&result)) return JobOutcome::error(std::move(failure->message));
  if (auto* release = std::get_if<Download>(&result)) return JobOutcome::status(st::Available{std::move(*release)});
  return JobOutcome::status(st::UpToDate{});
}

JobOutcome download_job(SharedUpdateState& state, Services& services, const std::string& product,
                        const Download& record) {
  // The callback may hold `services` by reference because the thread keeps them alive until the
  // job has ended.
  download::Progress progress{state, [&services] { services.repaint(); }, services.clock, services.clock.now(),
                              &services.closing};
  auto saved = download::fetch_installer(services.settings, record, product, progress);
  if (!saved) return JobOutcome::error(std::move(saved.error()));
  return JobOutcome::status(st::Downloaded{record, saved->string(), std::nullopt});
}

JobOutcome install_job(Services& services, const std::string& product, const Download& record,
                       const std::filesystem::path& installer) {
  std::string failure;
  // Pending is stored before the hand-off, so that the next start can tell an installation was
  // begun even if the application ends right after it.
  if (auto pending = update_prefs::set_pending(product, record.version); !pending) {
    failure = std::move(pending.error());
  } else if (auto started = services.hand_off(installer, record); !started) {
    failure = std::move(started.error());
  } else {
    return JobOutcome::status(st::HandedOff{});
  }
  (void)update_prefs::clear_pending(product, record.version);
  // Both failures end here. The pending entry is taken back, and the state returns to Downloaded
  // with the reason, so the same file can be tried again.
  return JobOutcome::status(st::Downloaded{record, installer.string(), std::move(failure)});
}

void publish(SharedUpdateState& state, Services& services, JobOutcome outcome, bool automatic) {
  if (services.closing.load(std::memory_order_acquire)) return;
  auto* status = std::get_if<kit::update::UpdateState>(&outcome.value);
  std::optional<update_prefs::Prefs> written;
  // When the feed has nothing newer, a remembered pending installation is cleared as well. The
  // preferences are written between two short locks, so the interface is not held up.
  if (status != nullptr && std::holds_alternative<st::UpToDate>(*status)) {
    std::optional<std::string> pending;
    std::string product;
    {
      std::lock_guard lock(state.mutex);
      pending = state.prefs.pending;
      product = state.product;
    }
    if (pending) {
      if (auto cleared = update_prefs::clear_pending(product, *pending)) written = std::move(*cleared);
    }
  }
  {
    std::lock_guard lock(state.mutex);
    if (written) state.prefs = std::move(*written);
    if (status == nullptr) {
      state.state = st::Failed{std::move(std::get<std::string>(outcome.value))};
    } else {
      const bool offered = std::holds_alternative<st::Available>(*status);
      state.state = std::move(*status);
      // The setting is read again because the user may have switched automatic checks off while
      // the job was running.
      if (automatic && offered && state.prefs.automatic) state.open = true;
    }
  }
  // Called after the lock is released, so the callback may itself read the state.
  services.repaint();
}

} // namespace update::update_jobs
