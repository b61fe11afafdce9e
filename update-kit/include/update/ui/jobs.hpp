#pragma once
// The update dialog's jobs: the check, the installer download and the
// install hand-off, each on its own detached thread. A job holds shared
// ownership of the state and of the services it uses, so it can outlive the
// window; it writes its result under the state's mutex and asks for a repaint
// through the handle, which is emptied when the window goes. When the program
// closes, running transfers stop at their next progress callback and results
// are dropped.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "update/installer/install.hpp"
#include "update/release/settings.hpp"
#include "update/state/state.hpp"

namespace update {

// What a job hands to `update_jobs::publish`: a new status or a failure message.
struct JobOutcome {
  std::variant<kit::update::UpdateState, std::string> value;

  static JobOutcome status(kit::update::UpdateState status) { return {std::move(status)}; }
  static JobOutcome error(std::string message) { return {std::move(message)}; }
};

namespace update_jobs {

using HandOff =
    std::function<std::expected<install::Started, std::string>(const std::filesystem::path&, const Download&)>;

// A repaint request callable from any thread until it is cleared; clearing
// waits for a call in progress, so nothing calls the old target afterwards.
class RepaintHandle {
public:
  void set(std::function<void()> repaint);
  void clear();
  void operator()() const;

private:
  mutable std::mutex mutex_;
  std::function<void()> repaint_;
};

// What the jobs use besides the state, shared by the UI and every job.
struct Services {
  UpdateSettings settings = UpdateSettings::from_build();
  std::function<std::uint64_t()> now;  // whole seconds since 1970-01-01 UTC
  HandOff hand_off;
  RepaintHandle repaint;
  base::SteadyClock clock;             // paces the download's progress reports
  std::atomic<bool> closing{false};    // set once: the program is closing
  std::atomic<int> running{0};         // jobs whose threads have not ended

  // Empties the repaint handle and stops running transfers; their results
  // are then dropped.
  void close();
};

// Defaults for what is not set: the build's settings, the wall clock and the
// real hand-off.
std::shared_ptr<Services> make_services(UpdateSettings settings, std::function<std::uint64_t()> now = {},
                                        HandOff hand_off = {});

// Sets Checking and stamps `last_check` in memory, then starts the check job;
// without usable hosts the status is Failed at once and no job starts.
void start_check(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                 bool automatic);
void start_download(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                    Download record);
void start_install(const std::shared_ptr<SharedUpdateState>& state, const std::shared_ptr<Services>& services,
                   Download record, std::filesystem::path installer);

// The job bodies, run on the job's thread (they block it).
JobOutcome check_job(SharedUpdateState& state, Services& services, const std::string& product,
                     const std::string& version, ReleasePlatform platform, bool automatic);
JobOutcome download_job(SharedUpdateState& state, Services& services, const std::string& product,
                        const Download& record);
JobOutcome install_job(Services& services, const std::string& product, const Download& record,
                       const std::filesystem::path& installer);

// Applies an outcome to the state and asks for a repaint; nothing once the
// program is closing.
void publish(SharedUpdateState& state, Services& services, JobOutcome outcome, bool automatic);

} // namespace update_jobs
} // namespace update
