#include "shell/native/end_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace app::shell {
namespace {

std::atomic<int> g_end_signal{0};
// The watcher's eventfd, made once and kept for the process: a handler still
// running on another thread while the handling is given back never writes
// to a descriptor that was closed and perhaps reused.
std::atomic<int> g_end_wake_fd{-1};
std::atomic<bool> g_end_watcher_stop{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may touch only lock-free atomics");

// Only async-signal-safe work: an atomic store and a write(2).
void end_signal_handler(int signal) {
  const int saved = errno;
  g_end_signal.store(signal, std::memory_order_relaxed);
  if (const int fd = g_end_wake_fd.load(std::memory_order_relaxed); fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

int end_wake_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Until asked to stop: every write to the eventfd (a signal) becomes one call of `wake`.
void watch_end_signals(int fd, const std::function<void()>& wake) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    if (g_end_watcher_stop.load()) return;
    if (wake) wake();
  }
}

} // namespace

EndSignals::EndSignals(std::function<void()> wake) {
  g_end_signal.store(0);
  const int fd = end_wake_fd();
  if (fd >= 0) {
    g_end_watcher_stop.store(false);
    try {
      watcher_ = base::NamedThread("tavrino-signals",
                                   [fd, wake = std::move(wake)](std::stop_token) { watch_end_signals(fd, wake); });
      g_end_wake_fd.store(fd);
    } catch (const std::system_error&) {
      // Without the watcher the loop sees the signal when it next wakes.
    }
  }
  const int signals[] = {SIGTERM, SIGHUP, SIGINT};
  for (std::size_t i = 0; i < previous_.size(); ++i) {
    Previous& p = previous_[i];
    p.signal = signals[i];
    if (::sigaction(p.signal, nullptr, &p.action) != 0) continue;
    if ((p.action.sa_flags & SA_SIGINFO) == 0 && p.action.sa_handler == SIG_IGN) continue;
    struct sigaction mine {};
    mine.sa_handler = end_signal_handler;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    p.installed = ::sigaction(p.signal, &mine, nullptr) == 0;
  }
}

EndSignals::~EndSignals() {
  for (const Previous& p : previous_)
    if (p.installed) ::sigaction(p.signal, &p.action, nullptr);
  g_end_wake_fd.store(-1);
  if (watcher_.joinable()) {
    g_end_watcher_stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(end_wake_fd(), &one, sizeof one);
    watcher_.join();
  }
}

int EndSignals::take() noexcept { return g_end_signal.exchange(0); }

} // namespace app::shell
