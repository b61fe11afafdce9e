#pragma once
// How long the window's loop waits before it lays out the next frame. The
// workspace asks for another frame after every frame, so without a working
// vertical sync (a virtual display, software OpenGL) the loop would draw as
// fast as the processor allows; the next frame is held back to one refresh
// period after the previous one started. Events (input, a worker's wake, a
// repaint request from another thread) end any wait early.
#include <cstdint>
#include <optional>
#include <vector>

namespace app::shell {

struct PaceInput {
  bool vsync = false;        // the swap interval 1 was accepted
  double refresh_hz = 0.0;   // the display mode's rate; 0 or less: unknown
  double frame_start = 0.0;  // when the previous frame's layout began (seconds)
  double swap_end = 0.0;     // when its buffer swap returned
  double now = 0.0;
  bool hidden = false;       // minimized or hidden
  bool repaint_now = false;  // the frame asked for another at once
  std::optional<double> repaint_after;  // or after this many seconds (from now)
};

inline constexpr double kDefaultRefreshHz = 60.0;
inline constexpr double kHiddenFramesPerSecond = 4.0;

// The refresh period: the display's rate, else 60 Hz; at least a quarter of a
// second while the window is hidden.
double frame_period(double refresh_hz, bool hidden);

// Seconds to wait for events before the next frame (0: at once); none when
// the frame asked for no other, so the loop waits for events alone.
std::optional<double> next_frame_wait(const PaceInput& in);

// The toolkit samples keys and mouse buttons as states once per frame, so a
// key pressed and released between two frames would never be seen down, and
// a key pressed in the frame that lets go of Ctrl would be seen without it. A
// frame takes the events up to the first that changes again a key or button
// this frame has already changed, or that releases a key after a key or
// button went down in it; that one and the rest wait for the next.
class InputBatch {
public:
  enum class Kind : std::uint8_t { Key, Button };
  // False: this event starts the next frame's batch.
  bool admit(Kind kind, int code, bool down);
  void clear() {
    changed_.clear();
    pressed_ = false;
  }

private:
  struct Change {
    Kind kind;
    int code;
  };
  std::vector<Change> changed_;
  bool pressed_ = false;
};

} // namespace app::shell
