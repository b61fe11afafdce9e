/*
 * Replaces the running program's file with a downloaded installer and starts the new one. hand_off
 * verifies the installer and checks that the target's folder can be written, then start_script
 * launches a detached shell that gets its inputs through environment variables. The shell waits
 * until the parent process is gone, copies the installer beside the target, hashes that copy,
 * renames it over the target and executes it. The installation therefore proceeds only after the
 * calling program has exited.
 */
#include "update/installer/install.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fs.hpp"
#include "update/installer/download.hpp"

extern char** environ;

namespace update::install {

// Every variable is quoted and no path ever becomes script text. The copy is
// hashed rather than the installer itself, so the bytes that were checked are
// the bytes that are installed.
const std::string_view kScript =
    "while kill -0 \"$BRAVIK_UPDATE_PARENT\" 2>/dev/null; do sleep 0.1; done\n"
    "target=$BRAVIK_UPDATE_TARGET\n"
    "dir=${target%/*}\n"
    "[ -n \"$dir\" ] || dir=/\n"
    "copy=$(mktemp -- \"$dir/.tmpXXXXXX\") || exit 1\n"
    "trap 'rm -f -- \"$copy\"' EXIT\n"
    "cat -- \"$BRAVIK_UPDATE_INSTALLER\" > \"$copy\" || exit 1\n"
    "sum=$(sha256sum < \"$copy\") || exit 1\n"
    "sum=$(printf '%s' \"${sum%% *}\" | tr 'A-F' 'a-f')\n"
    "want=$(printf '%s' \"$BRAVIK_UPDATE_SHA\" | tr 'A-F' 'a-f')\n"
    "[ -n \"$want\" ] && [ \"$sum\" = \"$want\" ] || exit 1\n"
    "chmod -- 755 \"$copy\" || exit 1\n"
    "mv -fT -- \"$copy\" \"$target\" || exit 1\n"
    "trap - EXIT\n"
    "exec \"$target\"\n";

namespace {

// start_script fills these by index, so the order matters. The equals sign belongs to each entry
// so that a prefix test matches the whole name: BRAVIK_UPDATE_SHARED=1 is not taken for
// BRAVIK_UPDATE_SHA.
constexpr std::string_view kVariables[] = {"BRAVIK_UPDATE_PARENT=", "BRAVIK_UPDATE_INSTALLER=", "BRAVIK_UPDATE_SHA=",
                                           "BRAVIK_UPDATE_TARGET="};

bool is_ours(std::string_view entry) {
  for (const auto name : kVariables) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

// Reads until size bytes have arrived or the other end closes. An early end is still true, with
// got telling how much came; only a read error gives false.
bool read_all(int fd, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

// Inside an AppImage, /proc/self/exe names the program in the mounted image rather than the image
// file, so the APPIMAGE variable is tried first. It counts only as an absolute path to an existing
// regular file.
std::expected<std::filesystem::path, std::string> running_target() {
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') {
    struct stat st {};
    if (::stat(image, &st) == 0 && S_ISREG(st.st_mode)) return std::filesystem::path(image);
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("The running program's file could not be found: " + base::fs::system_error_text(ec.value()));
  return self;
}

// Forks twice and learns the outcome over a pipe, so a failed exec is reported to the caller as an
// error. Returns the process id of the shell, which is not a child of this process and cannot be
// waited for.
std::expected<Started, std::string> start_script(const ScriptInputs& inputs) {
  // Everything the children need is built before forking.
  std::vector<std::string> added = {
      std::string(kVariables[0]) + std::to_string(inputs.parent),
      std::string(kVariables[1]) + inputs.installer.string(),
      std::string(kVariables[2]) + inputs.sha256,
      std::string(kVariables[3]) + inputs.target.string(),
  };
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Inherited values of the four variables are left out, so the script cannot pick up an older
    // one in place of those added below.
    if (!is_ours(*e)) envp.push_back(*e);
  }
  // These pointers lead into the strings of added, which must not change from here until the exec.
  for (auto& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string script(kScript);
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(script.c_str()), nullptr};

  int report[2];
  // With O_CLOEXEC a successful exec closes the grandchild's writing end, which the reader sees as
  // the end of the pipe.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(base::fs::system_error_text(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(base::fs::system_error_text(e));
  }
  if (middle == 0) {
    // A new session, then a grandchild that init adopts: no terminal, no zombie of ours.
    ::close(report[0]);
    ::setsid();
    const pid_t script_pid = ::fork();
    if (script_pid == 0) {
      sigset_t none;
      // A blocked signal stays blocked across exec, so the mask is emptied for the shell.
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(kShell, argv, envp.data());
      // Sent as a negative number, which tells it apart from a process id on the same pipe.
      const int failure = -errno;
      (void)!::write(report[1], &failure, sizeof failure);
      ::_exit(127);
    }
    const int message = script_pid > 0 ? static_cast<int>(script_pid) : -errno;
    (void)!::write(report[1], &message, sizeof message);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // The middle child exits right after its second fork, so this wait is short and leaves no
  // zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The middle child's word, then the grandchild's if its exec failed; the
  // pipe closes on a successful exec.
  int messages[2] = {0, 0};
  std::size_t got = 0;
  // This returns early only because the parent has closed its own writing end; otherwise the pipe
  // would never reach its end.
  const bool read_ok = read_all(report[0], reinterpret_cast<char*>(messages), sizeof messages, got);
  ::close(report[0]);
  if (!read_ok || got < sizeof(int)) return std::unexpected(std::string("The installer script could not be started."));
  pid_t script_pid = 0;
  // The sign alone decides, in whichever order the messages arrive. One message of 4321 gives
  // Started{4321}; 4321 together with -2 means the fork worked but the exec failed with error 2.
  for (std::size_t i = 0; i < got / sizeof(int); ++i) {
    if (messages[i] < 0) return std::unexpected(base::fs::system_error_text(-messages[i]));
    script_pid = static_cast<pid_t>(messages[i]);
  }
  return Started{script_pid};
}

std::expected<Started, std::string> hand_off(const std::filesystem::path& installer, const Download& record,
                                             pid_t parent, const std::filesystem::path& target) {
  if (!download::verify_installer(installer, record)) return std::unexpected(std::string(kVerificationFailed));
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = "/";
  // The script creates its copy in this folder and renames it there, which takes write permission
  // on the folder rather than on the target file. Testing now lets the dialog show the reason
  // while the program still runs.
  if (::access(folder.c_str(), W_OK) != 0) {
    return std::unexpected("The folder \"" + folder.string() + "\" cannot be written, so the update cannot be installed there.");
  }
  return start_script(ScriptInputs{parent, installer, record.sha256, target});
}

// Verifies before looking for the target, so a bad installer is reported first; the overload
// called below verifies once more. The process id passed on is this program's own, the one the
// script waits for.
std::expected<Started, std::string> hand_off(const std::filesystem::path& installer, const Download& record) {
  if (!download::verify_installer(installer, record)) return std::unexpected(std::string(kVerificationFailed));
  auto target = running_target();
  if (!target) return std::unexpected(std::move(target.error()));
  return hand_off(installer, record, ::getpid(), *target);
}

} // namespace update::install
