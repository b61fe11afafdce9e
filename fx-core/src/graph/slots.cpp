/*
 * Reads parameter slots in two ways: by index, stepping that slot's smoother once per call and
 * aborting when out of range, or by key, returning the target unstepped and 0.0 if absent.
 */
#include "fx/graph/slots.hpp"

#include "base/invariant.hpp"

namespace fx {

double next_parameter_value(std::span<EffectParameterSlot> slots, std::size_t index) noexcept {
  if (index >= slots.size()) base::invariant_failure_abort("parameter slot index out of range");
  return slots[index].smoother.step();
}

double parameter_target(std::span<const EffectParameterSlot> slots, EffectParameterKey key) noexcept {
  for (const EffectParameterSlot& slot : slots) {
    if (slot.descriptor.key == key) return slot.smoother.target();
  }
  return 0.0;
}

} // namespace fx
