// A program whose update check waits on a server that never answers closes
// and exits 0 while the server still holds the request: the exit waits for
// no network. The server answers only after the program is gone, and the
// program's own network limits are longer than this test waits, so a close
// that waited for the check could never end in time.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixture.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace {

class UpdateClose : public update_test::UpdaterTest {};

TEST_F(UpdateClose, AProgramClosingWhileItsCheckWaitsOnAStalledServerExitsBeforeItAnswers) {
  update_test::TestServer server;
  std::promise<void> requested;
  server.get("/api/products/tavrino/updates/latest", [&](const httplib::Request&, httplib::Response& res) {
    requested.set_value();
    server.release_wait();
    res.set_content("{}", "application/json");
  });
  server.start();
  const auto roots = home() / "roots.pem";
  std::ofstream(roots) << update_test::test_pki().ca_pem;

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string base = server.base();
  const std::string roots_arg = roots.string();
  const char* argv[] = {TAVRINO_CLOSE_PROBE, base.c_str(), roots_arg.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, TAVRINO_CLOSE_PROBE, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  EXPECT_EQ(line, "checking");
  ASSERT_EQ(requested.get_future().wait_for(update_test::kHangLimit), std::future_status::ready);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  ::close(in[1]); // the program closes
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(update_test::kHangLimit.count()));
  ::close(pidfd);
  if (ready != 1) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  server.release();
  ASSERT_EQ(ready, 1) << "still running, its check waiting on the server";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
