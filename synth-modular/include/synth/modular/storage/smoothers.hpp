#pragma once
// The control smoothers of one modular node: one one-pole smoother per
// control, moving its current value toward a target by a fixed fraction per
// sample, in one of three layouts (binary32; binary64; binary64 whose
// current value is a double-double pair held at 2^512 times its value).
// The set of smoothers still moving is kept by the node in a two-level bit
// set; stepping visits only those.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/modular/blocks/voice_block.hpp"
#include "synth/modular/laws/parameter.hpp"
#include "synth/modular/storage/node_plan.hpp"

namespace synth {

// The smoothers of a node still moving: bit s of `primary()` is slot s
// (s < 64); bit b of `words[g]` is slot 64 + 64g + b; bit g of `summary()`
// is set while `words[g]` has any bit set. At most 4160 slots.
struct PendingControls {
  static constexpr std::size_t kMaximumSlots = 64 + 64 * 64;

  BlockRun<std::uint64_t> words;

  // No slots.
  PendingControls() noexcept = default;
  // A copy keeps its head words itself (as a copied run holds its values
  // in an allocation of its own); an assignment to a set whose head words
  // are placed writes them in place.
  PendingControls(const PendingControls& other);
  PendingControls& operator=(const PendingControls& other);
  PendingControls(PendingControls&& other) noexcept;
  PendingControls& operator=(PendingControls&& other) noexcept;

  // Sized for `count` slots (more than 4160 is a broken invariant), all
  // pending. The two head words and the words come from `place` when given
  // (so that the voice's block holds the whole set), else the head words
  // are kept here and the words in an allocation of their own.
  static PendingControls create(std::size_t count, BlockCursor* place = nullptr);
  // Marks the first `count` slots pending (the slots the set was made for).
  void mark_all(std::size_t count) noexcept;
  void mark(std::size_t slot) noexcept;
  bool any() const noexcept { return (head_[0] | head_[1]) != 0; }

  std::uint64_t& primary() noexcept { return head_[0]; }
  std::uint64_t primary() const noexcept { return head_[0]; }
  std::uint64_t& summary() noexcept { return head_[1]; }
  std::uint64_t summary() const noexcept { return head_[1]; }
  // True when the head words and the words live in a voice's block.
  bool is_placed() const noexcept { return head_ != own_head_.data() && words.is_placed(); }

 private:
  std::array<std::uint64_t, 2> own_head_{};
  // primary, summary: in the voice's block, or `own_head_`.
  std::uint64_t* head_ = own_head_.data();
};

class SmootherStorage {
 public:
  static constexpr double kScale = 0x1p512;
  static constexpr double kLargestBinary32 = 3.4028234663852886e38;

  // `initial` holds one value per slot and `descriptors` at least as many
  // rows (fewer is "complete smoother catalog"). The records come from
  // `place` when given, else from one allocation of their own.
  static SmootherStorage create(SmootherLayout layout, std::span<const double> initial,
                                std::span<const ParameterDomain> descriptors, double rate,
                                BlockCursor* place = nullptr);

  // The fraction a smoother moves per sample: 1 - e^(-1/x) for
  // x = max(rate, 1) x max(ms, 0) / 1000, or exactly 1 (a jump) for
  // x <= 2^-23 in binary32, and x <= 2^-52 or a non-finite rate or time in
  // binary64.
  static float coefficient_f32(double rate, float smoothing_ms) noexcept;
  static double coefficient_f64(double rate, float smoothing_ms) noexcept;

  SmootherLayout layout() const noexcept { return layout_; }
  std::size_t size() const noexcept { return count_; }

  // Stores a finite target (compensated: also within the binary32 range);
  // any other value leaves the old target. A binary64 value in the binary32
  // layout, or a slot out of range, is a broken invariant. The caller marks
  // the slot pending.
  void set_target(std::size_t slot, ParameterValue value) noexcept;
  // The slot's target, rounded to binary32.
  float value_at(std::size_t slot) const noexcept;
  // The slot's target at its stored precision.
  double target_at(std::size_t slot) const noexcept;

  // Steps every pending smoother once and writes its new value into
  // out[slot]; a smoother whose record did not change leaves the set.
  void advance(PendingControls& pending, std::span<float> out) noexcept;
  void advance_wide(PendingControls& pending, std::span<double> out) noexcept;

  // Slots 0 .. min(n, size) - 1 take their target (when storable) and
  // write their current value into out.
  void settle(std::span<float> out, std::size_t n) noexcept;
  void settle_wide(std::span<double> out, std::size_t n) noexcept;

  // Copies every record of a twin of the same layout and length.
  void copy_from_checkpoint(const SmootherStorage& source) noexcept;
  // The checks of that copy alone, for records whose bytes the caller moves
  // with the rest of the voice's block.
  void check_checkpoint_twin(const SmootherStorage& source) const noexcept;
  // True when the records live in a voice's block.
  bool is_placed() const noexcept { return narrow_.is_placed() && wide_.is_placed(); }

 private:
  // Steps one slot; true when its record changed.
  bool step(std::size_t slot, double& value) noexcept;
  double current_at(std::size_t slot) const noexcept;
  void settle_slot(std::size_t slot) noexcept;
  template <typename Out>
  void walk(PendingControls& pending, Out&& write) noexcept;

  SmootherLayout layout_ = SmootherLayout::Binary32;
  std::size_t count_ = 0;
  // Binary32: {current, target, step} per slot.
  BlockRun<float> narrow_;
  // Binary64: {current, target, step}; compensated: {high, low, target,
  // step} per slot.
  BlockRun<double> wide_;
};

}  // namespace synth
