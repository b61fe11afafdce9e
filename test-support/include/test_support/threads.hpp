#pragma once
// The threads a process runs, as /proc lists them, less those that are
// ending. A thread that exits is marked as exiting before it wakes whoever
// joins it, and is taken out of /proc only later: just after a join it can
// still be listed, under its name, for a moment. Leaving out the threads
// marked as exiting makes a count right after a join exact, with no wait.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The whole of a small /proc file, or nothing when it cannot be read.
std::string proc_text(const std::string& path);

// Field `field` (counted from 1, as proc(5) does) of a task's stat line
// held in `stat`, or null. The name (the 2nd) may hold spaces, so fields
// are counted from its closing parenthesis.
const char* stat_field(const char* stat, int field);

// The names of the threads of process `pid` that are not ending; none when
// the process is gone.
std::vector<std::string> live_thread_names(pid_t pid);

// How many of them begin with `prefix` (every one for an empty prefix).
std::size_t live_threads_named(pid_t pid, std::string_view prefix = {});

// Waits until thread `tid` of this process sleeps in a futex wait (a lock or
// a condition variable it waits on), as the kernel reports the system call
// the thread is blocked in; false when `until` came first.
bool wait_until_blocked_on_futex(pid_t tid, std::chrono::steady_clock::time_point until);

} // namespace test_support
