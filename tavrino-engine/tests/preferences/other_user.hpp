#pragma once
// Runs a check as an ordinary user. Under root the check runs in a forked
// child that has become "nobody" (65534), so that permission rules which root
// bypasses can be exercised; otherwise it runs in this process. The check's
// text comes back through a pipe.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace engine_test {

inline constexpr uid_t kNobody = 65534;

inline std::string as_ordinary_user(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string text = (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ? check() : "could not become nobody";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the check's process ended abnormally";
  return text;
}

} // namespace engine_test
