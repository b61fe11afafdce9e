/*
 * Moves control values toward their targets one exponential step at a time and tracks in bitmasks
 * which slots still move. Each slot is a short record in one flat array, of floats for Binary32
 * and of doubles for the other two layouts. An advance call walks the pending bits, steps those
 * slots, writes their values out, and drops a slot once a step leaves its stored state unchanged.
 * set_target changes only the record, so the slot must also be marked in PendingControls before an
 * advance will act on it.
 */
#include "synth/modular/storage/smoothers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/modular/storage/small_copy.hpp"
#include "synth/numeric/double_double.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {

namespace {

using synth::same_bits;

// Refuses NaN, infinities and large magnitudes because accepted values are multiplied by the 2^512
// scale. A value below 2^128 becomes at most 2^640, which binary64 still holds.
bool storable_compensated(double v) noexcept { return std::isfinite(v) && std::fabs(v) <= SmootherStorage::kLargestBinary32; }

// Three-element records hold current, target, coefficient. The scaled layout splits current into a
// high and a low part, which moves the target to offset 2 and the coefficient to offset 3.
std::size_t stride(SmootherLayout layout) noexcept { return layout == SmootherLayout::ScaledDoubleDouble ? 4 : 3; }

}  // namespace

// Reads the head words through the accessors, wherever the source keeps them, and stores the
// values in this object's own array. The source's head_ pointer is not copied, so the two sets do
// not share head words.
PendingControls::PendingControls(const PendingControls& other)
    : words(other.words), own_head_{other.primary(), other.summary()} {}

PendingControls& PendingControls::operator=(const PendingControls& other) {
  if (this == &other) return *this;
  words = other.words;
  // Writes through head_ without repointing it, so a destination whose head lives in a block stays
  // in that block.
  head_[0] = other.head_[0];
  head_[1] = other.head_[1];
  return *this;
}

PendingControls::PendingControls(PendingControls&& other) noexcept
    : words(std::move(other.words)), own_head_(other.own_head_) {
  // A head placed in a block can be taken over by pointer. An inline head cannot, because the
  // pointer would refer into the moved-from object; its values were copied into own_head_ instead.
  if (other.head_ != other.own_head_.data()) head_ = other.head_;
}

PendingControls& PendingControls::operator=(PendingControls&& other) noexcept {
  if (this == &other) return *this;
  words = std::move(other.words);
  // The pointer is adopted only when this set still uses its inline head and the other's is
  // placed. Otherwise the two words are copied, so a set that already has a place keeps it.
  if (head_ == own_head_.data() && other.head_ != other.own_head_.data()) {
    head_ = other.head_;
  } else {
    head_[0] = other.head_[0];
    head_[1] = other.head_[1];
  }
  return *this;
}

PendingControls PendingControls::create(std::size_t count, BlockCursor* place) {
  // The summary word has one bit per group word, so this scheme can address 64 + 64 * 64 = 4160
  // slots. A limit above that would make the summary shifts run past 64 bits.
  if (count > kMaximumSlots) base::invariant_failure("node smoother count");
  PendingControls set;
  if (place != nullptr) set.head_ = place->take<std::uint64_t>(2).data();
  // Slots from 64 up get one word per started group of 64. A count of 150 leaves 86 slots, and (86
  // + 63) / 64 gives 2 words.
  if (count > 64) set.words = block_run<std::uint64_t>(place, (count - 64 + 63) / 64);
  // With every slot pending, the first advance writes the whole output, including slots that
  // already sit on their target.
  set.mark_all(count);
  return set;
}

void PendingControls::mark_all(std::size_t count) noexcept {
  // A 64-bit shift by 64 is undefined, hence the separate full-word case. A count of 3 gives
  // binary 111, and 0 gives an empty mask.
  primary() = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  summary() = 0;
  std::size_t rest = count > 64 ? count - 64 : 0;
  for (std::size_t g = 0; g < words.size(); ++g) {
    const std::size_t n = rest > 64 ? 64 : rest;
    rest -= n;
    words[g] = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    if (words[g] != 0) summary() |= std::uint64_t{1} << g;
  }
}

// Slot 150 lands in group (150 - 64) / 64 = 1 at bit 22. Slots below 64 are not checked against
// the count here; walk makes that check and aborts.
void PendingControls::mark(std::size_t slot) noexcept {
  if (slot < 64) {
    primary() |= std::uint64_t{1} << slot;
    return;
  }
  const std::size_t g = (slot - 64) / 64;
  if (g >= words.size()) base::invariant_failure_abort("pending control slot");
  words[g] |= std::uint64_t{1} << ((slot - 64) % 64);
  // walk visits only groups flagged in the summary, so a group bit set without this line would be
  // skipped.
  summary() |= std::uint64_t{1} << g;
}

// x is the time constant in steps. A rate of 48000 and 10 ms give x = 480 and a coefficient of
// about 0.00208, which covers some 63% of the distance in 480 steps.
float SmootherStorage::coefficient_f32(double rate, float smoothing_ms) noexcept {
  const float x = base::fmax(static_cast<float>(rate), 1.0f) * base::fmax(smoothing_ms, 0.0f) / 1000.0f;
  // The negated comparison also catches a NaN x. Zero or negative smoothing gives x = 0 and so a
  // coefficient of 1, an immediate jump.
  if (!(x > 0x1p-23f)) return 1.0f;
  return 1.0f - std::exp(-1.0f / x);
}

double SmootherStorage::coefficient_f64(double rate, float smoothing_ms) noexcept {
  // An infinite x would produce a coefficient of 0 and a value that never moves, so non-finite
  // input becomes an immediate jump.
  if (!std::isfinite(rate) || !std::isfinite(smoothing_ms)) return 1.0;
  const double x = base::fmax(rate, 1.0) * base::fmax(static_cast<double>(smoothing_ms), 0.0) / 1000.0;
  if (!(x > 0x1p-52)) return 1.0;
  // For a long time constant exp(-1/x) is close to 1 and subtracting it from 1 loses low digits;
  // expm1 keeps them.
  return -std::expm1(-1.0 / x);
}

// Current and target start equal, so a new slot does not glide in from zero. There may be more
// descriptors than initial values, but not fewer.
SmootherStorage SmootherStorage::create(SmootherLayout layout, std::span<const double> initial,
                                        std::span<const ParameterDomain> descriptors, double rate,
                                        BlockCursor* place) {
  if (descriptors.size() < initial.size()) base::invariant_failure("complete smoother catalog");
  SmootherStorage s;
  s.layout_ = layout;
  s.count_ = initial.size();
  if (layout == SmootherLayout::Binary32) {
    s.narrow_ = block_run<float>(place, s.count_ * 3);
    for (std::size_t i = 0; i < s.count_; ++i) {
      const float v = static_cast<float>(initial[i]);
      s.narrow_[3 * i] = v;
      s.narrow_[3 * i + 1] = v;
      s.narrow_[3 * i + 2] = coefficient_f32(rate, descriptors[i].smoothing_ms);
    }
    return s;
  }
  const std::size_t w = stride(layout);
  s.wide_ = block_run<double>(place, s.count_ * w);
  for (std::size_t i = 0; i < s.count_; ++i) {
    double* r = &s.wide_[w * i];
    const double step = coefficient_f64(rate, descriptors[i].smoothing_ms);
    if (layout == SmootherLayout::Binary64) {
      const double v = std::isfinite(initial[i]) ? initial[i] : 0.0;
      r[0] = v;
      r[1] = v;
      r[2] = step;
    } else {
      const double v = storable_compensated(initial[i]) ? initial[i] : 0.0;
      // Only the current value is stored scaled; the target at r[2] stays in plain units and is
      // scaled when used.
      r[0] = v * kScale;
      r[1] = 0.0;
      r[2] = v;
      r[3] = step;
    }
  }
  return s;
}

// Non-finite values, and in the scaled layout values too large to store, are ignored and the
// previous target stays. The current value is left for later steps to move.
void SmootherStorage::set_target(std::size_t slot, ParameterValue value) noexcept {
  if (slot >= count_) base::invariant_failure_abort("assertion failed: smoother slot < smoother count");
  switch (layout_) {
    case SmootherLayout::Binary32:
      if (value.is_binary64()) base::invariant_failure_abort("assertion failed: matches!(value, ParameterValue::Binary32(_))");
      if (std::isfinite(value.value)) narrow_[3 * slot + 1] = static_cast<float>(value.value);
      return;
    case SmootherLayout::Binary64:
      if (std::isfinite(value.value)) wide_[3 * slot + 1] = value.value;
      return;
    case SmootherLayout::ScaledDoubleDouble:
      if (storable_compensated(value.value)) wide_[4 * slot + 2] = value.value;
      return;
  }
}

double SmootherStorage::target_at(std::size_t slot) const noexcept {
  if (slot >= count_) base::invariant_failure_abort("assertion failed: smoother slot < smoother count");
  switch (layout_) {
    case SmootherLayout::Binary32:
      return narrow_[3 * slot + 1];
    case SmootherLayout::Binary64:
      return wide_[3 * slot + 1];
    case SmootherLayout::ScaledDoubleDouble:
      return wide_[4 * slot + 2];
  }
  return 0.0;
}

// Gives the target, not the smoothed position, which current_at returns.
float SmootherStorage::value_at(std::size_t slot) const noexcept { return static_cast<float>(target_at(slot)); }

double SmootherStorage::current_at(std::size_t slot) const noexcept {
  switch (layout_) {
    case SmootherLayout::Binary32:
      return narrow_[3 * slot];
    case SmootherLayout::Binary64:
      return wide_[3 * slot];
    case SmootherLayout::ScaledDoubleDouble:
      return DoubleDouble::to_f64_scaled({wide_[4 * slot], wide_[4 * slot + 1]});
  }
  return 0.0;
}

// Performs one step and returns whether the stored state changed bitwise; false tells walk to drop
// the slot. With coefficient 0.25, a move from 0 to 1 passes through 0.25 and then 0.4375.
bool SmootherStorage::step(std::size_t slot, double& value) noexcept {
  switch (layout_) {
    case SmootherLayout::Binary32: {
      float* r = &narrow_[3 * slot];
      const float old = r[0];
      // Movement ends when the increment is too small to change r[0], which can leave it slightly
      // short of the target.
      r[0] = (r[1] - r[0]) * r[2] + r[0];
      value = r[0];
      return !same_bits(old, r[0]);
    }
    case SmootherLayout::Binary64: {
      double* r = &wide_[3 * slot];
      const double old = r[0];
      const double target = r[1];
      const double c = r[2];
      // Direct assignment avoids the rounding of the general formula, so a jump hits the target
      // exactly. The following step finds no change and ends the slot's pending state.
      if (c == 1.0) {
        r[0] = target;
      } else {
        const double d = target - r[0];
        // The difference can overflow for large values of opposite sign, such as 1e308 and -1e308.
        // The weighted form never builds that difference, so it stays finite.
        r[0] = std::isfinite(d) ? c * d + r[0] : target * c + (1.0 - c) * r[0];
      }
      value = r[0];
      return !same_bits(old, r[0]);
    }
    case SmootherLayout::ScaledDoubleDouble: {
      double* r = &wide_[4 * slot];
      const double old_hi = r[0];
      const double old_lo = r[1];
      const double target = r[2];
      const double c = r[3];
      if (c == 1.0) {
        if (storable_compensated(target)) {
          r[0] = target * kScale;
          r[1] = 0.0;
          value = target;
        } else {
          value = DoubleDouble::to_f64_scaled({r[0], r[1]});
        }
      } else if (r[0] == 0.0 && r[1] == 0.0 && target == 0.0) {
        r[0] = 0.0;
        r[1] = 0.0;
        value = 0.0;
      } else {
        const DoubleDouble current = DoubleDouble::renormalize({r[0], r[1]});
        // d = 2^512 x target - current, then the exact product d x step.
        const DoubleDouble high = DoubleDouble::two_sum(target * kScale, -current.hi);
        // Brings in the low part of the current value and renormalizes, so small remaining
        // distances are not lost.
        const DoubleDouble d = DoubleDouble::two_sum(high.hi, high.lo - current.lo);
        DoubleDouble product = DoubleDouble::two_product(d.hi, c);
        product.lo += c * d.lo;
        const DoubleDouble next = DoubleDouble::add(current, product);
        value = DoubleDouble::to_f64_scaled(next);
        // Arrival needs both a step that no longer changes the pair and a result that rounds to
        // the target.
        if (same_bits(next.hi, old_hi) && same_bits(next.lo, old_lo) && value == target) {
          // Arrived: hold the target exactly.
          if (storable_compensated(target)) {
            r[0] = target * kScale;
            r[1] = 0.0;
          }
          value = target;
        } else {
          r[0] = next.hi;
          r[1] = next.lo;
        }
      }
      // Compares what was stored, so the final snap onto the target still counts as a change when
      // it alters the pair.
      return !(same_bits(old_hi, r[0]) && same_bits(old_lo, r[1]));
    }
  }
  return false;
}

// Loops over copies of the bit words, so clearing a bit in pending does not disturb the iteration.
// The value is written even on the step that clears the bit. Slots that are not pending are not
// written.
template <typename Out>
void SmootherStorage::walk(PendingControls& pending, Out&& write) noexcept {
  std::uint64_t word = pending.primary();
  while (word != 0) {
    const std::size_t slot = static_cast<std::size_t>(std::countr_zero(word));
    word &= word - 1;
    if (slot >= count_) base::invariant_failure_abort("pending control slot");
    double value = 0.0;
    if (!step(slot, value)) pending.primary() &= ~(std::uint64_t{1} << slot);
    write(slot, value);
  }
  std::uint64_t groups = pending.summary();
  while (groups != 0) {
    const std::size_t g = static_cast<std::size_t>(std::countr_zero(groups));
    groups &= groups - 1;
    if (g >= pending.words.size()) base::invariant_failure_abort("pending control slot");
    std::uint64_t bits = pending.words[g];
    while (bits != 0) {
      const std::size_t b = static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      // Inverse of the mapping in mark: group 1, bit 22 gives 64 + 64 + 22 = 150.
      const std::size_t slot = 64 + 64 * g + b;
      if (slot >= count_) base::invariant_failure_abort("pending control slot");
      double value = 0.0;
      if (!step(slot, value)) pending.words[g] &= ~(std::uint64_t{1} << b);
      write(slot, value);
    }
    if (pending.words[g] == 0) pending.summary() &= ~(std::uint64_t{1} << g);
  }
}

// Only pending slots are written, so the caller must keep the same buffer contents between calls
// for settled slots to stay right. The span must still cover every slot.
void SmootherStorage::advance(PendingControls& pending, std::span<float> out) noexcept {
  if (out.size() < count_) base::invariant_failure_abort("smoothed control span");
  walk(pending, [&](std::size_t slot, double v) { out[slot] = static_cast<float>(v); });
}

void SmootherStorage::advance_wide(PendingControls& pending, std::span<double> out) noexcept {
  if (out.size() < count_) base::invariant_failure_abort("smoothed control span");
  walk(pending, [&](std::size_t slot, double v) { out[slot] = v; });
}

void SmootherStorage::settle_slot(std::size_t slot) noexcept {
  switch (layout_) {
    case SmootherLayout::Binary32:
      narrow_[3 * slot] = narrow_[3 * slot + 1];
      return;
    case SmootherLayout::Binary64:
      wide_[3 * slot] = wide_[3 * slot + 1];
      return;
    case SmootherLayout::ScaledDoubleDouble: {
      const double target = wide_[4 * slot + 2];
      if (storable_compensated(target)) {
        wide_[4 * slot] = target * kScale;
        wide_[4 * slot + 1] = 0.0;
      }
      return;
    }
  }
}

// Jumps the first n slots, capped at the slot count, to their targets and writes each one, pending
// or not. Pending bits are not touched.
void SmootherStorage::settle(std::span<float> out, std::size_t n) noexcept {
  const std::size_t m = n < count_ ? n : count_;
  if (out.size() < m) base::invariant_failure_abort("smoothed control span");
  for (std::size_t slot = 0; slot < m; ++slot) {
    settle_slot(slot);
    out[slot] = static_cast<float>(current_at(slot));
  }
}

void SmootherStorage::settle_wide(std::span<double> out, std::size_t n) noexcept {
  const std::size_t m = n < count_ ? n : count_;
  if (out.size() < m) base::invariant_failure_abort("smoothed control span");
  for (std::size_t slot = 0; slot < m; ++slot) {
    settle_slot(slot);
    out[slot] = current_at(slot);
  }
}

void SmootherStorage::check_checkpoint_twin(const SmootherStorage& source) const noexcept {
  if (source.layout_ != layout_) {
    base::invariant_failure_abort(source.layout_ == SmootherLayout::ScaledDoubleDouble
                                      ? "internal error: entered unreachable code: checkpoint target precision"
                                      : "internal error: entered unreachable code: checkpoint construction precision");
  }
  if (source.count_ != count_) base::invariant_failure_abort("assertion failed: checkpoint smoother count");
}

// Copies whole records, so coefficients travel along with currents and targets. Pending bits live
// outside this class and have to be carried over separately.
void SmootherStorage::copy_from_checkpoint(const SmootherStorage& source) noexcept {
  check_checkpoint_twin(source);
  // Both layouts' arrays are sized by the layout and the count, so only
  // one holds records and the lengths agree.
  if (layout_ == SmootherLayout::Binary32) {
    small_copy::elements(narrow_.data(), source.narrow_.data(), narrow_.size());
  } else {
    small_copy::elements(wide_.data(), source.wide_.data(), wide_.size());
  }
}

}  // namespace synth
