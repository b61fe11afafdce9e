#pragma once
// How much audio a server stream keeps queued ahead of the sink, and the
// tally of the dropouts that move it. Both run on the stream's client
// thread outside the data callback (the server's notices and timers), or
// under that thread's lock; neither is touched by the callback itself.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace audio {

// How long a stream that raised its queue after a dropout plays without
// another before it steps the queue back toward its base.
inline constexpr std::chrono::milliseconds kQueueStepBackAfter{60000};

// The queue stays at its base while playback keeps up. Every dropout
// doubles it, up to the most it may hold, as a server's own sinks raise
// their watermark; once playback has gone `step_back_after` without a
// dropout it halves back toward the base, again after each further quiet
// stretch, never below the base.
class AdaptiveQueue {
public:
  struct Limits {
    std::uint32_t base_frames = 0;
    std::uint32_t max_frames = 0; // raised to the base when below it
    std::chrono::nanoseconds step_back_after = kQueueStepBackAfter;
  };
  explicit AdaptiveQueue(Limits limits) noexcept;

  std::uint32_t frames() const noexcept { return frames_; }
  std::uint32_t base_frames() const noexcept { return limits_.base_frames; }

  // A dropout at `now` (any monotonic clock, in nanoseconds); true when the
  // queue grew.
  bool raise(std::int64_t now) noexcept;
  // True when the queue stepped back at `now`.
  bool step_back(std::int64_t now) noexcept;
  // When the next step back is due; none while the queue is at its base.
  std::optional<std::int64_t> step_back_due() const noexcept;
  // A stretch of `nanos` in which the stream played nothing (it was
  // suspended): it does not count as playback without a dropout.
  void postpone(std::int64_t nanos) noexcept;

private:
  Limits limits_;
  std::uint32_t frames_ = 0;
  std::int64_t quiet_since_ = 0;
};

// The most audio a queue grows to: about 100 ms at the stream's rate.
std::uint32_t max_queue_frames(std::uint32_t sample_rate) noexcept;

// Counts each dropout once when a server tells of one gap more than once.
// The server's prompt accounts are an underflow notice from its client
// interface as the stream runs dry, and its graph's lost cycles, a run told
// at its first cycle and again whole. The time a notice reaches us is not
// when it happened (it waits while our own thread is busy, as it is in a
// late callback), so two notices are told apart by where in the stream each
// fell: at the same place nothing played between them (the server told of
// one gap twice), elsewhere they are two dropouts however close together
// they arrive. A run told again, or a notice inside a run, is the one
// dropout. The stream's timing tells of a gap only within a window of about
// a fifth of a second, long after the prompt accounts: it is the same
// dropout as any gap it overlaps, give or take `slack`, and counts only
// where no prompt account told of one (a cycle the server filled too late).
class DropoutTally {
public:
  enum class Account : std::uint8_t {
    Notice, // the client interface's underflow notice
    Graph,  // a run of the graph's lost cycles
    Timing, // a lag the stream's timing shows (PlaybackLag)
  };
  static constexpr std::int64_t kNoPlace = -1;
  struct Told {
    Account account = Account::Notice;
    std::int64_t start = 0, end = 0; // monotonic nanoseconds
    // A notice's place in the stream (the server's underflow index), or
    // kNoPlace where the server does not say.
    std::int64_t place = kNoPlace;
  };
  // True when `told` is a dropout not counted yet. `slack` widens only the
  // timing's window.
  bool record(const Told& told, std::int64_t slack) noexcept;
  std::uint64_t count() const noexcept { return count_; }

private:
  struct Gap {
    bool prompt = false;                           // a notice or the graph told of it
    std::int64_t start = 0, end = 0;               // as the prompt accounts told it
    std::int64_t widest_start = 0, widest_end = 0; // with the timing's windows
    std::int64_t place = kNoPlace;                 // where a notice of it fell
  };
  std::array<Gap, 8> recent_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t count_ = 0;
};

// Gaps a server's timing shows where it sends no notice: through PipeWire's
// PulseAudio interface a cycle the interface could not fill is silence, and
// the stream's audio plays that much later, so the frames the server has
// taken from the stream fall behind the time that passed by one cycle. The
// server takes whole cycles, so between two readings the frames taken run
// ahead of time by up to a cycle; the lowest lag over a window of readings
// is the steady one. A gap is that lowest lag standing three quarters of a
// cycle above where it stood before (the cycle is the largest step that
// divides every advance seen lately); a slow rise, a sink clock slower than
// the system's, is followed without counting.
class PlaybackLag {
public:
  struct Gap {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  static constexpr std::size_t kWindow = 10;

  explicit PlaybackLag(std::uint32_t sample_rate) noexcept : rate_(sample_rate) {}
  // A reading at `at` (monotonic nanoseconds) of the frames the server has
  // taken from the stream since it started; a gap once the window shows one.
  std::optional<Gap> observe(std::int64_t at, std::uint64_t taken) noexcept;
  // After a pause of the stream: the readings start again, and time counts
  // once the server takes frames beyond the first reading's.
  void restart() noexcept;

private:
  struct Reading {
    std::int64_t at = 0;
    double lag = 0.0;
  };
  std::uint32_t rate_;
  bool started_ = false;
  bool awaiting_baseline_ = false;
  std::uint64_t start_above_ = 0;
  std::int64_t first_at_ = 0;
  std::uint64_t first_taken_ = 0;
  std::uint64_t last_taken_ = 0;
  std::array<std::uint64_t, 16> advances_{};
  std::size_t advance_next_ = 0;
  std::size_t advance_filled_ = 0;
  std::uint64_t cycle_ = 0;
  std::array<Reading, kWindow> window_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::int64_t before_window_ = 0;
  std::optional<double> floor_; // the steady lag before the window
  std::int64_t floor_at_ = 0;
};

} // namespace audio
