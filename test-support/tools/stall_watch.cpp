// tavrino-stall-watch LOG
//
// Logs how long the machine itself stood still (test_support::StallWatch):
// each wake of a top-priority watcher that came more than 5 ms late, as
// "SECONDS.MILLIS cpuN late MS ms" with the wall-clock time the wake was
// due. scripts/shake.sh runs it beside the tests, so that a gap a test
// reports can be set against the machine's own stalls. It runs until
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "test_support/stall_watch.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
    return 2;
  }
  std::FILE* log = std::fopen(argv[1], "a");
  if (!log) {
    std::fprintf(stderr, "tavrino-stall-watch: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // The ending signals are blocked before any watcher starts (each inherits
  // the mask) and are taken by the main thread's sigwait alone.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::mutex lock;
  test_support::StallWatch watch({}, [&](int cpu, std::int64_t due, std::int64_t late) {
    const std::lock_guard hold(lock);
    std::fprintf(log, "%lld.%03lld cpu%d late %.1f ms\n", static_cast<long long>(due / 1'000'000'000),
                 static_cast<long long>(due / 1'000'000 % 1000), cpu, static_cast<double>(late) / 1e6);
    std::fflush(log);
  });
  if (watch.cores() == 0) {
    std::fprintf(stderr, "tavrino-stall-watch: cannot read the cores it may use\n");
    return 1;
  }
  int signal = 0;
  sigwait(&ending, &signal);
  watch.stop();
  if (!watch.top_priority()) {
    std::fprintf(stderr, "tavrino-stall-watch: without real-time priority each lateness logged is time in which no "
                         "ordinary thread ran on that core\n");
  }
  std::fclose(log);
  return 0;
}
