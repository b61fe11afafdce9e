// The desktop path opener: the verbatim-prefix rules, the worker thread and
// its one reply, the opener program receiving the path as one argument, the
// file manager asked over a private session bus, and the reveal's checks and
// error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>

#include "base/invariant.hpp"
#include "base/thread.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "update/desktop/open_path.hpp"
#include "update/ui/reveal.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp, so that the bus
// daemon inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using update_test::read_file;
using update_test::read_until_closed;
using update_test::write_file;
using update::desktop::Launched;
using update::desktop::OpenRequest;
using update::desktop::PathAction;
using update::update_dialog::display_text;
using update::update_dialog::reveal_installer;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
  // An empty optional removes the variable. The name is kept as a pointer, not copied, so it has
  // to outlive this object; the callers pass string literals.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate what getenv returned. An unset variable is saved as nullopt, which differs from
    // one set to "".
    saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Newest first, so a variable set twice ends at its original value. With PATH going from a to
    // b to c, the saved values are a and b; restoring b and then a leaves a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1);
      else ::unsetenv(it->first);
    }
  }

private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};



// A stand-in for the opener, alone on PATH: it writes its argument count and
// every argument, each ended by a NUL byte, to an inherited descriptor. The
// test reads until every copy of that descriptor is closed, that is until
// the stand-in has run and exited.
class FakeOpener {
public:
  // Builds the pipe, the script and the environment in that order, because the script text
  // contains the descriptor's number.
  FakeOpener() {
    int p[2];
    // Aborts because gtest's fatal assertions cannot be used in a constructor.
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    read_ = p[0];
    // F_DUPFD takes the lowest free number from 100 up, well clear of the standard streams that a
    // launcher may redirect in its child.
    write_ = ::fcntl(p[1], F_DUPFD, 100); // without close-on-exec: the stand-in inherits it
    ::close(p[1]);
    fs::create_directories(bin());
    write_file(bin() / update::desktop::kOpener,
               "#!/bin/sh\nexec 1>/dev/fd/" + std::to_string(write_) +
                   "\nprintf '%s\\0' \"$#\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
    // The script needs the execute bit to be started as a program.
    fs::permissions(bin() / update::desktop::kOpener, fs::perms::owner_all);
    env_.set("PATH", bin().string());
    // No session bus, so a reveal goes to the opener.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  }
  // The write end may already have been closed by received(), which marks that with -1.
  ~FakeOpener() {
    if (write_ >= 0) ::close(write_);
    ::close(read_);
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  const fs::path& root() const { return dir_.path(); }

  // The arguments the stand-in received (its count first).
  std::vector<std::string> received() {
    ::close(write_);
    // Keeps the destructor from closing the same number again, when it might belong to some other
    // file.
    write_ = -1;
    const std::string bytes = read_until_closed(read_);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Each NUL ends one part, so an empty argument is kept as an empty string. The bytes
      // "1\0/tmp\0" give the two parts "1" and "/tmp".
      if (bytes[i] != '\0') continue;
      parts.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
    return parts;
  }

private:
  // Declared ahead of env_, so the old environment is back in place before the directory object
  // goes away.
  update_test::TempDir dir_;
  ScopedEnv env_;
  int read_ = -1;
  int write_ = -1;
};

TEST(DesktopOpener, SimplifyPathFollowsTheVerbatimPrefixRules) {
  // The drive form is cut only if what remains is shorter than 260. "C:\" plus 257 letters makes
  // 260 and stays as it was; one letter fewer makes 259 and loses its prefix.
  const std::u16string long_drive = u"\\\\?\\C:\\" + std::u16string(257, u'a');     // rest of 260
  const std::u16string short_drive = u"\\\\?\\C:\\" + std::u16string(256, u'a');    // rest of 259
  // For the UNC form the length of the result decides. The long one has 267 characters, less 8 for
  // the prefix and plus 2 for the leading backslashes, which is 261, so it is kept. The edge one
  // gives 265 - 8 + 2 = 259 and is shortened.
  const std::u16string long_unc = u"\\\\?\\UNC\\s\\" + std::u16string(257, u'a');    // 267 in all
  const std::u16string edge_unc = u"\\\\?\\UNC\\s\\" + std::u16string(255, u'a');    // 265 in all
  struct Case {
    std::u16string in, out;
  };
  // The letter case of the drive is preserved, and "unc" is recognised in either case. Unchanged
  // are a bare UNC prefix, a volume name, a digit in place of the drive letter, and a drive with
  // no backslash after it.
  const Case cases[] = {
      {u"C:\\folder\\file.exe", u"C:\\folder\\file.exe"},
      {u"\\\\?\\C:\\folder\\file.exe", u"C:\\folder\\file.exe"},
      {u"\\\\?\\c:\\x", u"c:\\x"},
      {u"\\\\?\\UNC\\server\\share\\x.exe", u"\\\\server\\share\\x.exe"},
      {u"\\\\?\\unc\\server\\share", u"\\\\server\\share"},
      {u"\\\\?\\UNC\\", u"\\\\?\\UNC\\"},
      {u"\\\\?\\Volume{1}\\x", u"\\\\?\\Volume{1}\\x"},
      {u"\\\\?\\1:\\x", u"\\\\?\\1:\\x"},
      {u"\\\\?\\C:", u"\\\\?\\C:"},
      {short_drive, short_drive.substr(4)},
      {long_drive, long_drive},
      {edge_unc, u"\\\\" + edge_unc.substr(8)},
      {long_unc, long_unc},
      {u"", u""},
  };
  // A failure reports just the length of the input, which is enough to find the long rows but not
  // to tell short ones of equal length apart.
  for (const Case& c : cases) EXPECT_TRUE(update::desktop::simplify_path(c.in) == c.out) << c.in.size();
}

TEST(DesktopOpener, RevealHandsTheOpenerTheFolderAsExactlyOneArgument) {
  FakeOpener opener;
  // Quotes, a semicolon, spaces and two kinds of command substitution: a shell given this name
  // unquoted would split it and run touch.
  const fs::path folder = opener.root() / "my \"odd\" folder; $(touch pwned) `touch pwned2` 'x'";
  fs::create_directories(folder);
  const fs::path installer = folder / "tavrino-0.3.0-linux-x64.AppImage";
  write_file(installer, "installer");
  const auto revealed = reveal_installer(installer);
  ASSERT_TRUE(revealed) << display_text(revealed.error());
  EXPECT_EQ(opener.received(), (std::vector<std::string>{"1", folder.string()}));
  EXPECT_FALSE(fs::exists(opener.root() / "pwned"));
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  // A relative path, so this looks in the test's own working directory.
  EXPECT_FALSE(fs::exists("pwned2"));
}

// Open passes the file itself, where a reveal passes the folder that holds it.
TEST(DesktopOpener, OpenHandsTheOpenerThePathItself) {
  FakeOpener opener;
  const fs::path file = opener.root() / "a b;c.txt";
  write_file(file, "x");
  ASSERT_TRUE(update::desktop::open_path({file, PathAction::Open}));
  EXPECT_EQ(opener.received(), (std::vector<std::string>{"1", file.string()}));
}

TEST(DesktopOpener, TheWorkerIsNamedAndRepliesOnce) {
  std::string full, os;
  // The replacement launcher takes the place of a real opener and notes the names of the thread it
  // runs on. The strings are read after open_path returns, so the test relies on the launcher
  // having finished by then.
  const auto opened = update::desktop::open_path({"/tmp", PathAction::Open}, [&](const OpenRequest& request) {
    full = base::current_thread_name();
    os = base::os_thread_name();
    EXPECT_EQ(request.path, "/tmp");
    return std::expected<Launched, std::string>(Launched{});
  });
  EXPECT_TRUE(opened);
  EXPECT_EQ(full, "desktop-path-opener");
  // Linux keeps at most 15 bytes of a thread name, so the 19 of "desktop-path-opener" are cut to
  // "desktop-path-op".
  EXPECT_EQ(os, "desktop-path-op");
}

TEST(DesktopOpener, RevealChecksAndErrorTexts) {
  update_test::TempDir dir;
  const fs::path file = dir.path() / "x.AppImage";
  write_file(file, "x");
  fs::create_directories(dir.path() / "folder");
  // Ends without a reply. The last row expects this to surface as "path opener worker exited" and
  // not as the message given here.
  const auto throws = [](const OpenRequest&) -> std::expected<Launched, std::string> {
    base::invariant_failure("the opener broke");
  };
  const auto fails = [](const OpenRequest&) -> std::expected<Launched, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  struct Case {
    fs::path path;
    update::desktop::Launch how;
    std::string text;
  };
  // The first two rows pass a launcher that would report "No such file or directory", yet expect
  // the text of a path check, so the checks must come before the launch. The third row goes
  // through "folder/.." and expects the plain path of the file in the message.
  const std::vector<Case> cases = {
      {dir.path() / "gone.AppImage", fails, "desktop delivery path does not exist: " + (dir.path() / "gone.AppImage").string()},
      {dir.path() / "folder", fails, "desktop delivery path is not a file: " + (dir.path() / "folder").string()},
      {dir.path() / "folder" / ".." / "x.AppImage", fails,
       "could not reveal desktop delivery " + file.string() + ": No such file or directory"},
      {file, throws, "could not reveal desktop delivery " + file.string() + ": path opener worker exited"},
  };
  for (const Case& c : cases) {
    const auto revealed = reveal_installer(c.path, c.how);
    ASSERT_FALSE(revealed) << c.path;
    EXPECT_EQ(display_text(revealed.error()), c.text);
  }
}

TEST(DesktopOpener, AMissingOpenerIsTheSystemsErrorText) {
  update_test::TempDir dir;
  ScopedEnv env;
  // This folder is not created, so the search for an opener finds nothing; with no bus at the
  // address below either, both ways to reveal the file are closed. The file itself exists, so the
  // path checks pass.
  env.set("PATH", (dir.path() / "empty").string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  const fs::path file = dir.path() / "x.AppImage";
  write_file(file, "x");
  const auto revealed = reveal_installer(file);
  ASSERT_FALSE(revealed);
  EXPECT_EQ(display_text(revealed.error()),
            "could not reveal desktop delivery " + file.string() + ": No such file or directory");
}

TEST(DesktopOpener, PathsThatAreNotUtf8AreShownWithReplacements) {
  // The literals are split because "b" is a hex digit and would be read as part of the escape
  // before it. The three bytes EF BF BD are U+FFFD in UTF-8.
  EXPECT_EQ(update::desktop::display_path(fs::path("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

// A private session bus and a stand-in file manager on it that records the
// items it was asked to show.
class PrivateBus {
public:
  // Starts the daemon, learns its address, then starts the thread that plays the file manager and
  // waits for its verdict. A failure on the way leaves address() empty, which is what a test has
  // to check.
  PrivateBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string address = "--address=unix:path=" + (dir_.path() / "bus").string();
    // With --nofork the spawned process is the daemon itself, so daemon_ is the right pid to
    // signal and to wait for. Descriptor 1 is the pipe set up above.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", address.c_str(), nullptr};
    // Looks for dbus-daemon on PATH, so this object has to be created while PATH is still the real
    // one.
    const int rc = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      daemon_ = -1;
      return;
    }
    // The daemon prints its address once it listens.
    std::string line;
    // Reads byte by byte up to the newline. If the daemon dies first, the pipe ends, because the
    // parent's copy of the write end is closed, and the loop stops instead of hanging.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    address_ = line;
    // A context of its own, so that calls are served on the service thread and not by GLib's
    // default context.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    // The promise is a local of this constructor. serve() uses the reference up to set_value, and
    // the constructor does not go on before that result is there.
    service_ = std::thread([this, &ready] { serve(ready); });
    if (!ready_future.get()) address_.clear();
  }
  // The order matters: the thread is stopped first, since it uses the loop, the context and the
  // bus connection; then the GLib objects are released; the daemon goes last, so the connection
  // can still be closed properly.
  ~PrivateBus() {
    if (service_.joinable()) {
      // Quits from inside the loop, so a quit cannot come before it runs.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      service_.join();
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    // The guard also covers a failed spawn: kill with a pid of -1 would signal every process the
    // user may signal.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  // Returns a copy made under the lock, since the service thread may be adding to the list.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

private:
  // Static because GLib takes a plain function pointer; the object comes back through the user
  // pointer given at registration. It runs on the service thread.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<PrivateBus*>(user);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // "as" hands out an iterator that has to be freed, while "&s" borrows strings that belong to
      // the parameters and must not be freed. emplace_back makes the copy that outlives the call.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    // Sent after the items are recorded, so a caller that has its answer will find them in
    // shown().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(std::promise<bool>& ready) {
    // Has to precede the registration: GLib delivers method calls to the context that is the
    // thread's default at that moment, and this is the one the loop runs.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    static const char kXml[] = "<node><interface name='org.freedesktop.FileManager1'>"
                               "<method name='ShowItems'><arg type='as' direction='in'/>"
                               "<arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = bus != nullptr ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that finds the name on
    // the bus also finds something there to answer. Zero is the failure value.
    bool ok = info != nullptr && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                                   info->interfaces[0], &kVtable, this, nullptr,
                                                                   nullptr) != 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
    // Must come before the loop, which blocks until the destructor quits it; the constructor would
    // otherwise wait forever.
    ready.set_value(ok);
    // Runs even after a failed setup, so the destructor can stop the thread in the same way in
    // both cases.
    g_main_loop_run(loop_);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  update_test::TempDir dir_;
  pid_t daemon_ = -1;
  std::string address_;
  std::thread service_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards shown_, which the service thread fills and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST(DesktopOpener, RevealAsksTheFileManagerOnTheSessionBus) {
  // Created before the opener for two reasons. FakeOpener replaces PATH, after which dbus-daemon
  // would not be found. Its write descriptor is also inheritable: a daemon started later would
  // hold a copy, and received() would wait until that daemon ended.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeOpener opener; // present, but the bus answers first
  ScopedEnv env;
  // Has to follow the opener, whose constructor points the same variable at a bus that does not
  // exist.
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const fs::path file = opener.root() / "my installer.AppImage";
  write_file(file, "x");
  const auto revealed = reveal_installer(file);
  ASSERT_TRUE(revealed) << display_text(revealed.error());
  // The file manager is given the file itself as a URI, with the space escaped as %20, and not the
  // folder as the opener would be.
  EXPECT_EQ(bus.shown(), (std::vector<std::string>{"file://" + opener.root().string() + "/my%20installer.AppImage"}));
  EXPECT_EQ(opener.received(), std::vector<std::string>{});
}

} // namespace
