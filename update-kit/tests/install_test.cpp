/*
 * Hands real shell-script installers to hand_off and observes what the started processes do. The
 * fixture builds an installer whose one action is to report its argument count and its own path on
 * an inherited pipe, and a download record that matches its bytes. A test starts it with a parent
 * process id, lets that parent end or keeps it alive, and reads the pipe until every writer has
 * closed it. That end of file is also the signal that the script has finished, so the checks on
 * the target file come after it. An empty report means that no installer ran.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/fixture.hpp"
#include "support/installer.hpp"
#include "test_support/deadline.hpp"
#include "update/installer/install.hpp"

namespace {

namespace fs = std::filesystem;
using update_test::read_file;
using update_test::read_until_closed;
using update_test::write_file;
using testing::HasSubstr;
using update::install::hand_off;
using update::install::kVerificationFailed;

// The environment of the started script. The hand-off returns once exec has
// closed the report pipe, which the kernel does before it has set up the new
// image's environment: a read in between finds it empty. The area is set up
// in one step once the image is loaded, so the first text read that is not
// empty is the whole of it. Empty at the limit (a hang) is returned as read.
std::string environment_once_set(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  // Bounds the wait, so a process whose environment stays empty fails the caller's check instead
  // of hanging the test run.
  const auto end = test_support::wait_end(std::chrono::seconds{30});
  std::string text = read_file(path);
  while (text.empty() && std::chrono::steady_clock::now() < end) {
    ::usleep(1000);
    text = read_file(path);
  }
  return text;
}

// A process that stands in for the program: it lives until `finish`.
class StandInParent {
public:
  // The child blocks reading a pipe on which nothing is written. Closing the parent's write end
  // gives it end of file, and it exits.
  StandInParent() {
    int p[2];
    // Close-on-exec keeps the write end out of the script started later. If the script held a
    // copy, closing ours would not end the child, and finish() would wait on it forever.
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    // The child drops its own copy of the write end first, as otherwise its read could not reach
    // end of file. It leaves through _exit, so none of the test program's exit handlers run twice.
    if (pid_ == 0) {
      ::close(p[1]);
      char c;
      (void)!::read(p[0], &c, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    hold_ = p[1];
  }
  // Harmless after an explicit finish(), which has already set hold_ to -1.
  ~StandInParent() { finish(); }
  // Still gives the old number after finish(), which lets a test name a parent that has already
  // gone.
  pid_t pid() const { return pid_; }
  // Ends the process and reaps it, so that its identity is gone.
  void finish() {
    if (hold_ < 0) return;
    ::close(hold_);
    hold_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_ = -1;
  // Write end of the pipe that keeps the child alive; -1 once finish() has run.
  int hold_ = -1;
};

class InstallTest : public update_test::UpdaterTest {
protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Keeps its close-on-exec flag, so the script inherits the write side alone. F_DUPFD below
    // returns a free descriptor of at least 100 with that flag cleared, which is why the copy
    // survives exec and the original is closed.
    result_read = p[0];
    // The started installer reports on this descriptor, which the script inherits.
    result_write = ::fcntl(p[1], F_DUPFD, 100);
    ::close(p[1]);
    // The descriptor's number is part of the script, so this has to follow the duplication. Run
    // without arguments as /x/tavrino.AppImage, the script reports "0 /x/tavrino.AppImage".
    installer_text = "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$0\" > /dev/fd/" + std::to_string(result_write) + "\n";
    // Built from the exact script text; a test that changes a single byte of the installer no
    // longer matches this record.
    record = update_test::record_for(installer_text, "https://127.0.0.1:9");
  }
  void TearDown() override {
    // Skipped when a test has already closed the descriptor and set it to -1, since its number may
    // by then belong to something else.
    if (result_write >= 0) ::close(result_write);
    ::close(result_read);
  }

  // Starts the script, then keeps only the script's copy of the report descriptor.
  std::expected<update::install::Started, std::string> start(pid_t parent, const fs::path& installer,
                                                             const fs::path& target) {
    // Our write end must stay open until the hand-off has passed it on, and must be closed
    // afterwards: while this process held a copy, read_until_closed would not see end of file.
    auto started = hand_off(installer, record, parent, target);
    ::close(result_write);
    result_write = -1;
    return started;
  }

  fs::path make_installer(const fs::path& folder) {
    fs::create_directories(folder);
    // Uses the file name from the record, so it works once SetUp has built that record.
    const fs::path path = folder / record.file_name;
    write_file(path, installer_text);
    return path;
  }

  fs::path make_target(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path path = folder / "tavrino.AppImage";
    write_file(path, "old program");
    return path;
  }

  int result_read = -1;
  int result_write = -1;
  std::string installer_text;
  update::Download record;
};

TEST_F(InstallTest, UnverifiedInstallersStartNothing) {
  const fs::path installer = make_installer(home() / "cache");
  const fs::path target = make_target(home() / "app");
  fs::create_symlink(installer, home() / "link");
  fs::create_directories(home() / "folder");
  std::string altered = installer_text;
  // Turns the b of /bin into c, which keeps the length the same, so the size alone cannot give the
  // change away.
  altered[3] ^= 1;
  write_file(home() / "altered", altered);
  // A folder, a link to the good installer, the altered copy and a missing file all have to give
  // the same message.
  for (const fs::path& path : {home() / "folder", home() / "link", home() / "altered", home() / "missing"}) {
    // Calls hand_off directly instead of start(), because the write end has to stay open for all
    // four attempts.
    const auto started = hand_off(path, record, ::getpid(), target);
    ASSERT_FALSE(started) << path;
    EXPECT_EQ(started.error(), kVerificationFailed) << path;
  }
  ::close(result_write);
  result_write = -1;
  // With our own copy closed, immediate end of file without text shows that no script wrote a
  // report.
  EXPECT_EQ(read_until_closed(result_read), "");
  EXPECT_EQ(read_file(target), "old program");
}

TEST_F(InstallTest, ReturnsAtOnceWithTheScriptWaitingOnUs) {
  const fs::path installer = make_installer(home() / "cache");
  const fs::path target = make_target(home() / "app");
  // This process is named as the parent and does not exit, so the script is still waiting when its
  // environment is read.
  const auto started = start(::getpid(), installer, target);
  ASSERT_TRUE(started) << started.error();
  const std::string environ = environment_once_set(started->script);
  ::kill(started->script, SIGKILL);
  ASSERT_FALSE(environ.empty()) << "the script's environment was never set up";
  // Each entry ends in a NUL; one before the first lets every entry be found whole.
  const std::string entries = std::string(1, '\0') + environ;
  // Matching with a NUL on both sides demands a whole entry: A=1 is not found inside XA=1 or A=12.
  auto has = [&](const std::string& entry) { return entries.find('\0' + entry + '\0') != std::string::npos; };
  std::string shown = environ;
  std::replace(shown.begin(), shown.end(), '\0', '\n');
  EXPECT_TRUE(has("BRAVIK_UPDATE_PARENT=" + std::to_string(::getpid()))) << shown;
  EXPECT_TRUE(has("BRAVIK_UPDATE_INSTALLER=" + installer.string())) << shown;
  EXPECT_TRUE(has("BRAVIK_UPDATE_SHA=" + record.sha256)) << shown;
  EXPECT_TRUE(has("BRAVIK_UPDATE_TARGET=" + target.string())) << shown;
  EXPECT_EQ(read_until_closed(result_read), "");
  EXPECT_EQ(read_file(target), "old program");
}

TEST_F(InstallTest, ReplacesAndStartsTheTargetAfterTheParentExits) {
  const fs::path installer = make_installer(home() / "cache");
  const fs::path target = make_target(home() / "app");
  StandInParent parent;
  const auto started = start(parent.pid(), installer, target);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_file(target), "old program");
  parent.finish();
  // Waits until the new program has closed the pipe. The report shows that it was started from the
  // target path, not from the cache, and without arguments.
  EXPECT_EQ(read_until_closed(result_read), "0 " + target.string() + "\n");
  EXPECT_EQ(read_file(target), installer_text);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // One entry means that the target is alone in its folder and no temporary copy was left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home() / "app"), fs::directory_iterator{}), 1);
}

TEST_F(InstallTest, InstallerChangedMeanwhileLeavesTheTarget) {
  const fs::path installer = make_installer(home() / "cache");
  const fs::path target = make_target(home() / "app");
  StandInParent parent;
  const auto started = start(parent.pid(), installer, target);
  ASSERT_TRUE(started) << started.error();
  // Changed after hand_off accepted the file and before the parent ends, so the refusal has to
  // come from a check made after the wait.
  write_file(installer, installer_text + "# changed\n");
  parent.finish();
  EXPECT_EQ(read_until_closed(result_read), "");
  EXPECT_EQ(read_file(target), "old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(home() / "app"), fs::directory_iterator{}), 1);
}

TEST_F(InstallTest, PathsAreTakenLiterallyNeverAsShell) {
  // Holds spaces, both kinds of quotes, two forms of command substitution, a command separator and
  // a newline. Any unquoted use in a shell would split the path or create a file named pwned.
  const std::string odd = "a b 'q' \"d\" $(touch pwned) `touch pwned`; touch pwned\nline";
  const fs::path installer = make_installer(home() / ("cache " + odd));
  const fs::path target = make_target(home() / ("app " + odd));
  StandInParent gone;
  // The process is ended and reaped before the hand-off, so this also covers a parent that is gone
  // before the script begins to wait.
  const pid_t parent = gone.pid();
  gone.finish();
  const auto started = start(parent, installer, target);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_until_closed(result_read), "0 " + target.string() + "\n");
  EXPECT_EQ(read_file(target), installer_text);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(home() / "pwned"));
}

TEST_F(InstallTest, UnwritableTargetFolderFailsUpFront) {
  const fs::path installer = make_installer(home() / "cache");
  fs::path folder = home() / "locked";
  make_target(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not stop a privileged user, for whom access() still succeeds here. The test
  // then falls back to a folder under /proc, and skips if that one is writable too.
  if (::access(folder.c_str(), W_OK) == 0) {
    // A user who may write any folder still may not write this one.
    fs::permissions(folder, fs::perms::owner_all);
    folder = "/proc/1";
    if (::access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "no folder here refuses this user";
  }
  const auto started = hand_off(installer, record, ::getpid(), folder / "tavrino.AppImage");
  // Restored before the assertions, because a failing ASSERT returns from the test and would leave
  // the folder locked.
  if (folder != "/proc/1") fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("\"" + folder.string() + "\""));
}

TEST_F(InstallTest, RunningTargetPrefersAnAbsoluteAppImage) {
  const fs::path image = make_target(home() / "app");
  // With no usable APPIMAGE the result is the running executable, which here is the test program
  // itself.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Just the absolute path of an existing file is taken from APPIMAGE; a relative name, a folder
  // and an empty value fall back to the executable.
  const std::pair<std::string, fs::path> cases[] = {
      {image.string(), image},
      {"tavrino.AppImage", self},
      {(home() / "app").string(), self},
      {"", self},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("APPIMAGE", value.c_str(), 1);
    const auto target = update::install::running_target();
    ASSERT_TRUE(target) << value;
    EXPECT_EQ(*target, expected) << value;
  }
}

} // namespace
