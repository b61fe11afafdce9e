#pragma once
// The dialog's state shared with the job threads, guarded by its mutex.
#include <mutex>

#include "kit/update/records.hpp"

namespace update {

struct SharedUpdateState {
  std::mutex mutex;
  kit::update::UpdateState state;
};

} // namespace update
