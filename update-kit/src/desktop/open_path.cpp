/*
 * Opens a path with the desktop's opener or shows it in the file manager, and reports whether that
 * could be started. open_path runs the launch function on a worker thread and waits for a single
 * reply over a channel, while the worker stays behind to reap the child process. launch tries the
 * file manager over the session bus for a reveal and otherwise spawns the opener, falling back to
 * the containing folder. The path functions work on text alone and touch no file.
 */
#include "update/desktop/open_path.hpp"

#include <cerrno>
#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>

#include <gio/gio.h>

#include "base/channel.hpp"
#include "base/invariant.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace update::desktop {
namespace {

// Milliseconds, and for the ShowItems call alone; connecting to the bus takes no limit from here.
constexpr int kBusTimeoutMs = 3000;
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

using Reply = std::expected<Launched, std::string>;

// Takes ownership of the error: the text is copied out before the free, so callers must not use
// the pointer again. Null is accepted.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The session bus's address from the environment or the runtime folder; the
// X11 auto-launch of a new bus is never tried.
std::expected<std::string, std::string> session_bus_address() {
  // A variable that is set but empty counts as unset, so the runtime folder still gets its turn.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  // Only an absolute folder is accepted. For example, /run/user/1000 gives
  // unix:path=/run/user/1000/bus, provided a socket exists there.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::unexpected(std::string("no session bus"));
}

// Reaps the child so that it does not stay a zombie. A wait interrupted by a signal is repeated;
// any other error ends the loop, and the exit status is dropped.
void wait_for(int process) {
  while (::waitpid(process, nullptr, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

std::string_view display_text(PathAction action) { return action == PathAction::Open ? "open" : "reveal"; }

std::string display_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A successful decode has to move pos itself; only the failure branch steps it here, by one
    // byte, so the loop ends even on bytes that are not UTF-8.
    if (const auto c = base::utf8::decode_next(bytes, pos)) {
      base::utf8::append(out, *c);
    } else {
      base::utf8::append(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

// Returns the child's process id without waiting for it, so the caller has to reap it. The argv
// entries point into program and arguments, which therefore have to stay unchanged until the spawn
// returns.
std::expected<int, std::string> spawn(const char* program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process set for itself.
  posix_spawnattr_t attributes;
  // The posix_spawn family returns its error number instead of setting errno, hence the message is
  // made from rc.
  if (const int rc = posix_spawnattr_init(&attributes); rc != 0) return std::unexpected(std::system_category().message(rc));
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, program, nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::system_category().message(rc));
  return static_cast<int>(child);
}

// The file must be an absolute path, since g_filename_to_uri refuses a relative one; launch makes
// it so. Any failure comes back as text, which launch takes as the cue to fall back.
std::expected<void, std::string> show_items(const std::filesystem::path& file) {
  const auto address = session_bus_address();
  if (!address) return std::unexpected(address.error());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_message(error));
  // A connection of our own, closed again: the shared one would outlive the
  // call and follow the first address it ever saw.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_free(uri);
    return std::unexpected(take_message(error));
  }
  const gchar* uris[] = {uri, nullptr};
  // The format packs the null-terminated uris array and one string as the two arguments. The call
  // consumes the new variant, and the strings are copied into it, so only uri is left to free.
  GVariant* reply = g_dbus_connection_call_sync(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kBusTimeoutMs, nullptr, &error);
  g_free(uri);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // Closing the connection was given no error slot, so error still describes the call itself.
  if (reply == nullptr) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

std::expected<Launched, std::string> launch(const OpenRequest& request) {
  // An absolute path cannot be read as one of the opener's options.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(request.path, ec);
  if (ec) return std::unexpected(ec.message());
  if (request.action == PathAction::Reveal) {
    // The file manager is reached over the bus, so this route has no child to wait for. If it
    // fails, the parent folder is opened instead: /home/u/a.bin becomes /home/u, and the file is
    // not selected.
    if (show_items(path)) return Launched{};
    path = path.parent_path();
  }
  auto child = spawn(kOpener, {path.string()});
  if (!child) return std::unexpected(std::move(child.error()));
  return Launched{*child};
}

std::expected<void, std::string> open_path(const OpenRequest& request) { return open_path(request, launch); }

// Blocks until the launch has succeeded or failed, but not until the opened program ends.
std::expected<void, std::string> open_path(const OpenRequest& request, Launch how) {
  // Room for one reply is enough, as the worker sends at most one, and try_send does not wait for
  // a reader.
  auto [sender, receiver] = base::channel::bounded<Reply>(1);
  // The thread's body must be copyable; the one sending end is shared with it.
  auto reply_to = std::make_shared<base::channel::Sender<Reply>>(std::move(sender));
  try {
    base::NamedThread worker(std::string(kThreadName), [request, how = std::move(how), reply_to](std::stop_token) {
      // Declared outside the try block because the process id is needed after the reply has been
      // moved away.
      int process = 0;
      try {
        Reply started = how(request);
        if (started) process = started->process;
        // Nobody may be listening any more; the reply is then dropped.
        (void)reply_to->try_send(std::move(started));
      } catch (const base::InvariantFailure&) {
        // The worker ends without a reply; the caller sees the channel close.
      }
      // Closing comes before the wait: after a failed invariant it is what wakes the caller, who
      // would otherwise hang, and the wait may last as long as the child runs.
      reply_to->close();
      if (process > 0) wait_for(process);
    });
    // Detached so that returning from here does not join a worker that is still waiting for its
    // child.
    worker.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  reply_to.reset();
  // An empty result means the channel closed without a reply; a reply that holds an error means
  // the launch itself failed.
  std::optional<Reply> reply = receiver.recv();
  if (!reply) return std::unexpected(std::string(kWorkerExited));
  if (!*reply) return std::unexpected(std::move(reply->error()));
  return {};
}

// Drops the Windows verbatim prefix where the plain form means the same: \\?\C:\a becomes C:\a,
// and \\?\UNC\srv\share becomes \\srv\share. Anything else is returned as it came.
std::u16string simplify_path(std::u16string_view path) {
  constexpr std::u16string_view kVerbatim = u"\\\\?\\";
  const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  if (!path.starts_with(kVerbatim)) return std::u16string(path);
  const std::u16string_view rest = path.substr(kVerbatim.size());
  if (rest.size() > 4 && upper(rest[0]) == u'U' && upper(rest[1]) == u'N' && upper(rest[2]) == u'C' &&
      rest[3] == u'\\') {
    // Eight characters of prefix give way to two backslashes, so the longest accepted path, 265,
    // comes out as 259, the same limit the drive form below keeps with its test for less than 260.
    if (path.size() < 8 || path.size() > 265) return std::u16string(path);
    return u"\\\\" + std::u16string(rest.substr(4));
  }
  if (rest.size() >= 3 && upper(rest[0]) >= u'A' && upper(rest[0]) <= u'Z' && rest[1] == u':' && rest[2] == u'\\' &&
      rest.size() < 260) {
    return std::u16string(rest);
  }
  return std::u16string(path);
}

} // namespace update::desktop
