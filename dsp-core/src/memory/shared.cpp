/*
 * Reports broken invariants of shared storage: a layout mismatch fails with both sizes in its
 * text, while a strong-count overflow aborts from noexcept code.
 */
#include "dsp/memory/shared.hpp"

#include "base/invariant.hpp"

namespace dsp::detail {

void shared_backing_layout_mismatch(StorageSize reserved, StorageSize block) {
  base::invariant_failure("shared backing must consume its exact reserved layout: reserved " + debug_text(reserved) +
                          ", block " + debug_text(block));
}

void shared_backing_count_overflow() noexcept {
  base::invariant_failure_abort("shared strong-reference count overflow");
}

} // namespace dsp::detail
