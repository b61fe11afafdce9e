#include "test_support/threads.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace test_support {

namespace {

// The kernel's flag for a task that has begun to exit.
constexpr unsigned long kTaskExiting = 0x4;

// Whether the task's stat (its ninth field, the flags) says it is exiting.
// A stat that cannot be read is a task already gone.
bool task_is_ending(const std::string& task) {
  const std::string stat = proc_text(task + "/stat");
  const char* flags = stat_field(stat.c_str(), 9);
  return flags == nullptr || (std::strtoul(flags, nullptr, 10) & kTaskExiting) != 0;
}

} // namespace

std::string proc_text(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[1024];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

const char* stat_field(const char* stat, int field) {
  const char* at = std::strrchr(stat, ')');
  for (int f = 2; f < field && at; ++f) at = std::strchr(at + 1, ' ');
  return at ? at + 1 : nullptr;
}

std::vector<std::string> live_thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = dir + "/" + entry->d_name;
    if (task_is_ending(task)) continue;
    std::string name = proc_text(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  ::closedir(tasks);
  return names;
}

std::size_t live_threads_named(pid_t pid, std::string_view prefix) {
  std::size_t count = 0;
  for (const std::string& name : live_thread_names(pid))
    if (name.starts_with(prefix)) ++count;
  return count;
}

bool wait_until_blocked_on_futex(pid_t tid, std::chrono::steady_clock::time_point until) {
  // "202 0x… …" while blocked in that call, "running" while it runs.
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  while (!proc_text(path).starts_with(futex)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

} // namespace test_support
