#pragma once
// The dialog's state shared with the job threads, guarded by its mutex. It is
// shared-owned: the plugin holds it for the toolkit context and every running
// job holds it too, so a job that outlives the window still writes into live
// memory.
#include <mutex>
#include <string>

#include "kit/update/records.hpp"
#include "update/preferences/preferences.hpp"
#include "update/release/platform.hpp"

namespace update {

struct SharedUpdateState {
  std::mutex mutex;
  update_prefs::Prefs prefs;       // the in-memory copy of updates.json
  kit::update::UpdateState state;  // what the dialog shows
  std::string product;             // the product identity passed by the caller
  std::string version;             // the running version
  bool open = false;               // the dialog is shown
  ReleasePlatform platform = kThisPlatform;
};

} // namespace update
