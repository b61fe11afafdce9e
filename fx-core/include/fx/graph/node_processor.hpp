#pragma once
// The processor state of one effect node, one alternative per tag, and the
// dispatch of every per-sample, reset and silence call to it.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "filter/biquad.hpp"
#include "fx/graph/compressor.hpp"
#include "fx/graph/layout.hpp"
#include "fx/graph/nodes.hpp"
#include "fx/graph/slots.hpp"
#include "fx/graph/stereo_image.hpp"
#include "fx/graph/studio.hpp"
#include "fx/node/frame.hpp"

namespace fx {


// The equalizer: one biquad designed from the mode and the frequency, gain
// and Q, run in direct form I per channel in binary64.
class EqualizerNode {
 public:
  EqualizerNode(EqualizerMode mode, float sample_rate, std::span<const double> values) noexcept;

  // Values in descriptor order: frequency, gain, Q, or frequency, Q in the
  // pass modes. Retunes only when a sanitised value changed.
  void apply(std::span<const double> values) noexcept;
  StereoFrame process(StereoFrame x) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  const filter::BiquadFilter& biquad() const noexcept { return filter_; }

 private:
  filter::BiquadParameters parameters(std::span<const double> values) const noexcept;

  EqualizerMode mode_;
  filter::BiquadFilter filter_;
};

class NodeProcessor {
 public:
  // Runs where allocation is allowed; `values` are the node's resolved
  // parameter values in descriptor order. A kind whose processor this build
  // does not have ends the thread with a message naming it.
  static NodeProcessor construct(EffectNodeKind kind, float sample_rate, std::span<const double> values);
  // The same from the layout preparation chose for the kind; a layout of
  // another kind is a broken invariant.
  static NodeProcessor construct(EffectNodeKind kind, const NodeStateLayout& layout, std::span<const double> values);

  NodeTag tag() const noexcept { return tag_; }

  // Once per sample before `process`: studio processors read their own
  // slots; the others have their first (at most 16) slots stepped once.
  // When the last application's steps left every slot's value as it was and
  // no slot has changed since (value, target and coefficient, bit for bit),
  // stepping again gives the same values, and every processor ignores the
  // values it was given last: nothing is done.
  void apply_parameters(std::span<EffectParameterSlot> slots) noexcept;
  // The same without the resting skip: every slot is stepped and its value
  // passed on, whether or not anything moved.
  void apply_parameters_every_sample(std::span<EffectParameterSlot> slots) noexcept;
  // Whether the last application's steps changed no slot value, so that the
  // next one is skipped unless a slot changed since.
  bool parameters_resting() const noexcept { return resting_; }
  // `slots` supply the current values the gain and mixer read.
  StereoFrame process(StereoFrame x, std::span<const EffectParameterSlot> slots, double tempo_bpm) noexcept;
  // The parameter application due before a sample: nothing while
  // `slots_untouched` is set and the processor rests, else apply_parameters,
  // which sets `slots_untouched`.
  void refresh_parameters(std::span<EffectParameterSlot> slots, bool& slots_untouched) noexcept {
    if (slots_untouched && resting_) return;
    apply_parameters(slots);
    slots_untouched = true;
  }
  // Each of `frames` in turn, in place, exactly as that many
  // refresh_parameters and process calls would give. Once a refresh leaves
  // the processor resting with its slots untouched, every later refresh of
  // the run does nothing, so the rest of the run goes through the kind's
  // processor without a per-frame dispatch.
  void process_frames(std::span<StereoFrame> frames, std::span<EffectParameterSlot> slots, bool& slots_untouched,
                      double tempo_bpm) noexcept;
  void reset() noexcept;
  bool is_silent(std::span<const EffectParameterSlot> slots) const noexcept;

  const EqualizerNode* equalizer() const noexcept;
  const StereoImageNode* stereo_image() const noexcept;
  const StudioProcessor* studio() const noexcept;
  const LinkedBusDynamics* linked_bus_dynamics() const noexcept;
  const CompressorNode* compressor() const noexcept;
  const EchoNode* echo() const noexcept;
  const ReverbNode* reverb() const noexcept;
  const SoftClipperNode* soft_clipper() const noexcept;
  const ChorusNode* chorus() const noexcept;
  const PhaserNode* phaser() const noexcept;

 private:
  // The alternative's processor, or null when the state holds another.
  template <class T>
  const T* boxed() const noexcept {
    const auto* box = std::get_if<std::unique_ptr<T>>(&state_);
    return box ? box->get() : nullptr;
  }

  explicit NodeProcessor(NodeTag tag) noexcept : tag_(tag) {}

  // A slot's smoother, bit for bit.
  struct RestingSlot {
    std::uint64_t value = 0;
    std::uint64_t target = 0;
    std::uint64_t coefficient = 0;

    friend bool operator==(const RestingSlot&, const RestingSlot&) = default;
  };
  static RestingSlot resting_slot(const EffectParameterSlot& slot) noexcept;

  // Whether every slot is as the last application left it.
  bool rests_as_applied(std::span<const EffectParameterSlot> slots) const noexcept;
  // process() over every frame, for a processor whose parameters rest.
  void process_resting(std::span<StereoFrame> frames, std::span<const EffectParameterSlot> slots,
                       double tempo_bpm) noexcept;
  // Calls `use` once with the processor's per-frame step, a callable from
  // StereoFrame to StereoFrame: one dispatch on the kind however many frames
  // `use` passes through it. Defined where it is used.
  template <class Use>
  void with_frame_step(std::span<const EffectParameterSlot> slots, double tempo_bpm, Use&& use) noexcept;

  // The most slots of any node kind.
  static constexpr std::size_t kRestingSlotLimit = 40;

  NodeTag tag_;
  // Set when the last application's steps changed no slot value.
  bool resting_ = false;
  std::uint8_t resting_count_ = 0;
  std::array<RestingSlot, kRestingSlotLimit> resting_slots_{};
  std::variant<std::monostate, std::unique_ptr<EqualizerNode>, std::unique_ptr<StereoImageNode>, StudioProcessor,
               std::unique_ptr<LinkedBusDynamics>, std::unique_ptr<CompressorNode>, std::unique_ptr<EchoNode>,
               std::unique_ptr<ReverbNode>, std::unique_ptr<SoftClipperNode>, std::unique_ptr<ChorusNode>,
               std::unique_ptr<PhaserNode>>
      state_;
};

} // namespace fx
