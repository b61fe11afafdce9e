/*
 * Turns cursor errors into fixed texts and hands out the identities that timelines and cursors
 * share. The identities come from one atomic counter that starts at 1 and stops at the largest
 * 64-bit value, so a value is given out once unless a test resets the counter.
 */
#include "rhythm/timeline/frame/cursor/events.hpp"

#include <atomic>
#include <limits>

namespace rhythm {

std::string_view display_text(TimelineError error) noexcept {
  switch (error) {
  case TimelineError::TimelineBounds: return "frame timeline exceeds its bounded size or has zero duration";
  case TimelineError::DescendingEvents: return "frame events are descending or outside their segment";
  case TimelineError::IdentityExhausted: return "cold timeline/cursor identity is exhausted";
  case TimelineError::ForeignPreparation: return "cursor belongs to another immutable preparation";
  case TimelineError::StalePreview: return "cursor preview is stale or belongs to another cursor";
  case TimelineError::InvalidLimits: return "invalid cursor/block limits";
  case TimelineError::BudgetTooSmall: return "event output/budget cannot contain the whole preview; no state advanced";
  case TimelineError::LoopTransitionsExceeded: return "block exceeds bounded loop transitions; no state advanced";
  case TimelineError::PrefixNotCommitted: return "audio/command prefix cannot be a committed prefix of this preview";
  case TimelineError::ClockExhausted: return "frame cursor clock or revision is exhausted";
  }
  return "frame timeline error";
}

namespace {
// Holds the identity that the next draw hands out.
std::atomic<std::uint64_t> g_identity_counter{1};
} // namespace

std::optional<std::uint64_t> draw_identity() noexcept {
  std::uint64_t value = g_identity_counter.load(std::memory_order_relaxed);
  // A plain increment would wrap at the top, so the limit is checked before each exchange. An
  // exchange that fails reloads `value`, and the check runs again. Relaxed order is enough because
  // only the counter's own value matters.
  for (;;) {
    if (value == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    if (g_identity_counter.compare_exchange_weak(value, value + 1, std::memory_order_relaxed)) {
      return value;
    }
  }
}

// Returns the old value so that a test can put it back.
std::uint64_t exchange_identity_counter_for_testing(std::uint64_t next) noexcept {
  return g_identity_counter.exchange(next);
}

} // namespace rhythm
