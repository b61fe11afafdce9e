#pragma once
// Value types shared by frame timelines and their cursors.
#include <cstdint>
#include <optional>
#include <string_view>

namespace rhythm {

enum class TimelineError : std::uint8_t {
  TimelineBounds,
  DescendingEvents,
  IdentityExhausted,
  ForeignPreparation,
  StalePreview,
  InvalidLimits,
  BudgetTooSmall,
  LoopTransitionsExceeded,
  PrefixNotCommitted,
  ClockExhausted,
};

std::string_view display_text(TimelineError error) noexcept;

inline constexpr std::uint64_t kMaxTimelineEntries = 262144;
inline constexpr std::uint64_t kMaxEventBudget = 4096;
inline constexpr std::uint32_t kMaxBlockFrames = 1048576;
inline constexpr std::uint32_t kMaxLoopTransitions = 1024;

// An event of a timeline segment: its payload and its frame within one run.
template <class P>
struct TimedEvent {
  P payload;
  std::uint64_t frame;
};

// An event written by a preview: its payload and its offset from the block start.
template <class P>
struct EmittedEvent {
  P payload;
  std::uint32_t offset;
};

struct CursorLimits {
  std::uint64_t event_budget = 0;
  std::uint32_t block_frames = 0;
  std::uint32_t loop_transitions = 0;
};

enum class Phase : std::uint8_t { Entry = 0, Cycle = 1, Ending = 2, Stopping = 3, Done = 4 };

struct WalkState {
  std::uint64_t position = 0;
  std::uint64_t index = 0;
  std::uint64_t cycles = 0;
  std::uint64_t clock = 0;
  std::uint64_t finish_position = 0;
  std::uint64_t finish_index = 0;
  std::uint64_t finish_emitted = 0;
  Phase phase = Phase::Entry;
  bool finishing = false;
  bool finish_index_ready = false;

  friend bool operator==(const WalkState&, const WalkState&) = default;
};

struct CursorPreview {
  std::uint64_t timeline_identity = 0;
  std::uint64_t cursor_identity = 0;
  std::uint64_t revision = 0;
  std::uint64_t event_count = 0;
  WalkState before;
  WalkState after;
  std::uint32_t frames = 0;
};

struct CommitReceipt {
  std::uint64_t events = 0;
  std::uint64_t position = 0;
  std::uint64_t cycles = 0;
  std::uint64_t clock = 0;
  std::uint32_t frames = 0;
  bool running = false;
};

// The process-wide identity counter of timelines and cursors. The first
// identity issued is 1; once the counter holds the largest value it is
// exhausted and stays so.
std::optional<std::uint64_t> draw_identity() noexcept;

// Sets the value the counter will hand out next and returns the previous one.
// Only tests use this, to reach exhaustion without 2^64 draws.
std::uint64_t exchange_identity_counter_for_testing(std::uint64_t next) noexcept;

} // namespace rhythm
