#pragma once
// The number of threads of this process, from /proc, less those that are
// ending: a thread just joined is marked as exiting before the join returns,
// so a count right after a join is exact.
#include <unistd.h>

#include <cstddef>

#include "test_support/threads.hpp"

namespace synth::test {

inline std::size_t thread_count() { return test_support::live_thread_names(::getpid()).size(); }

}  // namespace synth::test
