#pragma once
// The body of the recovery worker thread. `Worker` does one pass of the loop
// at a time, so that a test can drive it on its own thread with an injected
// clock; `run` is the thread's loop around it.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/infra/recovery/service.hpp"

namespace engine::recovery::recovery_actor {

inline constexpr std::size_t kMaxHeldClaims = 32;

inline constexpr std::string_view kAlreadyLoaded = "This recovery snapshot has already been loaded by this instance";
inline constexpr std::string_view kReleaseFirst = "Release a reviewed recovery snapshot before loading another";
inline constexpr std::string_view kSessionLocked = "This recovery session is currently locked; its files were not changed";

enum class Pass : unsigned char {
  Acted,   // an action was performed
  Idle,    // nothing is due (a non-blocking pass returns instead of waiting)
  Waited,  // a blocking pass waited on the inbox
  Stopped, // the worker has stopped
};

class Worker {
public:
  Worker(std::shared_ptr<RecoveryShared> shared, std::filesystem::path root, RecoveryTiming timing);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the session and starts the first listing; false when the worker
  // stopped because the session could not be created.
  bool start();
  Pass pass(bool block);

private:
  struct Write {
    PendingRevision revision;
  };
  struct Stop {};
  struct ListingStep {};
  using Action = std::variant<RecoveryRequest, Write, Stop, ListingStep>;

  void perform(const RecoveryRequest& request);
  void write(const PendingRevision& pending);
  void settle(const SettleRequest& request);
  void load(const LoadRequest& request);
  void dismiss(const DismissRequest& request);
  void release(const ReleaseRequest& request);
  void start_listing();
  void listing_step();
  void stop();
  std::vector<SessionClaim>::iterator held(std::string_view session_id);

  std::shared_ptr<RecoveryShared> shared_;
  std::filesystem::path root_;
  RecoveryTiming timing_;
  std::optional<SessionClaim> own_;
  std::optional<SessionListing> listing_;
  std::vector<SessionClaim> held_;
  bool stopped_ = false;
};

// The thread's body: start, then passes until stopped.
void run(std::shared_ptr<RecoveryShared> shared, const std::filesystem::path& root, RecoveryTiming timing);

} // namespace engine::recovery::recovery_actor
