/*
 * Hands out process-wide stamps that start at 1 and rise by one per call. Relaxed order is enough
 * because the atomic increment alone makes concurrent callers get different values; the stamp
 * orders no other memory.
 */
#include "synth/modular/runtime/structure_stamp.hpp"

#include <atomic>

namespace synth {

std::uint64_t StructureStamp::next() noexcept {
  static std::atomic<std::uint64_t> last{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace synth
