#pragma once
// Runs a piece of a test in a forked child and brings back the text it gives.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <string>

namespace engine_test {

struct ChildOutput {
  std::string text; // what `body` returned
  int status = 0;   // the child's wait status: it exits with 0 after `body`, or earlier with `body`'s own _exit
};

inline std::expected<ChildOutput, std::string> run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork failed"));
  if (child == 0) {
    ::close(fds[0]);
    const std::string text = body();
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
  ChildOutput out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, &out.status, 0);
  return out;
}

} // namespace engine_test
