#pragma once
// The number of threads of this process, read from /proc.
#include <dirent.h>
#include <sched.h>

#include <cstddef>

namespace synth::test {

inline std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

// The number of threads once at most `expected` are left, or after a
// bounded wait: the kernel wakes a joining thread before it takes the
// joined one out of /proc, so a thread just joined can still be listed for
// a moment. A thread that was never stopped stays listed, and the count
// then stays above `expected`.
inline std::size_t thread_count_settled(std::size_t expected) {
  std::size_t count = thread_count();
  for (int attempt = 0; attempt < 100000 && count > expected; ++attempt) {
    sched_yield();
    count = thread_count();
  }
  return count;
}

}  // namespace synth::test
