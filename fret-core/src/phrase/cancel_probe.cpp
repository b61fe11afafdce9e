/*
 * Builds cancellation probes over atomics held by reference, which must outlive the probe.
 */
#include "fret/phrase/arrangement.hpp"

namespace fret {

CancelProbe CancelProbe::generation(const std::atomic<std::uint64_t>& current,
                                    std::uint64_t taken) {
  return CancelProbe([&current, taken, stopped = false]() mutable {
    // A mismatch latches, so the probe stays cancelled even if the counter returns to taken.
    if (!stopped && current.load(std::memory_order_acquire) != taken) stopped = true;
    return stopped;
  });
}

CancelProbe CancelProbe::flag(const std::atomic<bool>& cancelled) {
  return CancelProbe([&cancelled] { return cancelled.load(std::memory_order_acquire); });
}

} // namespace fret
