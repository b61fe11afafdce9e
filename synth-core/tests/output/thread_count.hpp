#pragma once
// The number of threads of this process, read from /proc.
#include <dirent.h>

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

}  // namespace synth::test
