#pragma once
// Requests to end the program that come from outside its window: SIGTERM (a
// logout, a shutdown, `kill`), SIGHUP (the terminal or session went away) and
// SIGINT (Ctrl+C in the terminal that started it).
#include <signal.h>

#include <array>
#include <functional>

#include "base/thread.hpp"

namespace app::shell {

class EndSignals {
public:
  // Catches the three signals, except one the program was started with
  // ignored (`nohup` ignores SIGHUP), which stays ignored. The handler only
  // records the signal and wakes the thread "tavrino-signals", which calls
  // `wake` so that the run loop, which may be waiting for events, looks at
  // `take`. Without that thread (it could not start) the signal is still
  // recorded and seen by the loop's next wake-up.
  explicit EndSignals(std::function<void()> wake);
  // Gives the signals back the handling they had before.
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // The signal received since the last call, 0 when none.
  int take() noexcept;

private:
  struct Previous {
    int signal = 0;
    struct sigaction action {};
    bool installed = false;
  };
  std::array<Previous, 3> previous_{};
  base::NamedThread watcher_;
};

} // namespace app::shell
