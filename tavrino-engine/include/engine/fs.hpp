#pragma once
// The file layer shared by the persistence services lives in base; these
// names keep the engine's callers unchanged.
#include "base/fs.hpp"

namespace engine::fs {

using base::fs::kDestinationNotRegular;
using base::fs::read_bounded_regular;
using base::fs::remove_orphaned_temporaries;
using base::fs::ReadError;
using base::fs::ReadFailure;
using base::fs::error_at;
using base::fs::system_error_text;
using base::fs::write_atomic;

} // namespace engine::fs
