/*
 * Runs one graph node of whichever kind, hiding the concrete unit behind a tag and a variant.
 * construct builds the unit from a checked layout, apply_parameters advances the smoothed
 * parameters by one sample and passes them on, and process then renders a frame with them. Once a
 * pass leaves the smoothers unmoved the node counts as resting, which lets process_frames render
 * the rest of a block without touching parameters again. The tag and the held unit must always
 * agree, because the switches here fetch the unit by the tag.
 */
#include "fx/graph/node_processor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

// A history value that would be subnormal in binary32 is stored as 0, so a
// decaying filter reaches exact silence instead of a subnormal limit cycle.

const char* unavailable(NodeTag tag) noexcept {
  switch (tag) {
    case NodeTag::echo: return "echo processor is not available";
    case NodeTag::reverb: return "reverb processor is not available";
    case NodeTag::soft_clipper: return "soft clipper processor is not available";
    case NodeTag::chorus: return "chorus processor is not available";
    case NodeTag::phaser: return "phaser processor is not available";
    default: return "node processor tag out of range";
  }
}

bool pass_mode(EqualizerMode mode) noexcept { return mode == EqualizerMode::lowpass || mode == EqualizerMode::highpass; }

// Aborts on a short span instead of reading past its end. The values come by position, so the
// caller must supply them in descriptor order.
double at(std::span<const double> values, std::size_t i) noexcept {
  if (i >= values.size()) base::invariant_failure_abort("equalizer parameter index out of range");
  return values[i];
}

} // namespace

// Kind numbers 0 to 11 convert directly, so the NodeTag enumerators must keep the same numbering.
// Numbers from 12 up all share the studio tag, and studio_route tells them apart later.
NodeTag node_tag(EffectNodeKind kind) noexcept {
  const auto n = kind.number();
  return n < 12 ? static_cast<NodeTag>(n) : NodeTag::studio;
}

// parameters() reads mode_ while filter_ is being initialised. Members are initialised in the
// order the class declares them, so mode_ has to be declared ahead of filter_.
EqualizerNode::EqualizerNode(EqualizerMode mode, float sample_rate, std::span<const double> values) noexcept
    : mode_(mode), filter_(filter::biquad_from_rate(sample_rate, parameters(values))) {}

filter::BiquadParameters EqualizerNode::parameters(std::span<const double> values) const noexcept {
  // The cast carries the number over unchanged, so both enums must number their modes alike.
  const auto kind = static_cast<filter::BiquadKind>(mode_);
  // Pass modes receive two values because their gain row is left out of the descriptors. Values
  // 1000 and 0.7 become 1000, 0.0, 0.7, while the other modes fill all three fields from the span.
  if (pass_mode(mode_)) return {at(values, 0), 0.0, at(values, 1), kind};
  return {at(values, 0), at(values, 1), at(values, 2), kind};
}

void EqualizerNode::apply(std::span<const double> values) noexcept { filter::biquad_checked(filter_, parameters(values)); }

StereoFrame EqualizerNode::process(StereoFrame x) noexcept {
  const filter::BiquadCoefficients& c = filter_.coefficients;
  auto run = [&c](double* h, float in) {
    // h: x1, x2, y1, y2
    const double xn = in;
    const double y = c.b0 * xn + c.b1 * h[0] + c.b2 * h[1] - c.a1 * h[2] - c.a2 * h[3];
    // The older history entry must be overwritten first; storing xn before this line would lose
    // the previous input. The flush applies to the history only, and the returned sample is y
    // itself.
    h[1] = h[0];
    h[0] = flushed(xn);
    h[3] = h[2];
    h[2] = flushed(y);
    return static_cast<float>(y);
  };
  const float left = run(filter_.state.data(), x.left);
  // Both channels share one state array: entries 0 to 3 belong to the left, 4 to 7 to the right.
  const float right = run(filter_.state.data() + 4, x.right);
  return {left, right};
}

// Clears the sample history but keeps the coefficients, so the current settings survive a reset.
void EqualizerNode::reset() noexcept { filter_.state.fill(0.0); }
bool EqualizerNode::is_silent() const noexcept { return filter::biquad_is_silent(filter_); }

NodeProcessor NodeProcessor::construct(EffectNodeKind kind, float sample_rate, std::span<const double> values) {
  return construct(kind, layout_of(kind, sample_rate), values);
}

NodeProcessor NodeProcessor::construct(EffectNodeKind kind, const NodeStateLayout& layout,
                                       std::span<const double> values) {
  NodeProcessor processor(node_tag(kind));
  // The layout supplies the rate, history length, plate layout and stage count used below, so one
  // made for another kind would build a unit of the wrong shape.
  if (layout.tag != processor.tag_ || !(layout.kind == kind)) {
    base::invariant_failure(
        "internal error: entered unreachable code: the borrowed document retains its validated processor layout");
  }
  const float sample_rate = layout.sample_rate;
  switch (processor.tag_) {
    // These kinds keep no unit: their frame steps need at most the current slot values, so state_
    // stays as the constructor left it.
    case NodeTag::input:
    case NodeTag::gain:
    case NodeTag::mixer:
      break;
    case NodeTag::equalizer:
      processor.state_ = std::make_unique<EqualizerNode>(kind.mode(), sample_rate, values);
      break;
    case NodeTag::stereo_width:
      processor.state_ = std::make_unique<StereoImageNode>(sample_rate, values);
      break;
    case NodeTag::linked_bus_dynamics:
      processor.state_ = std::make_unique<LinkedBusDynamics>(sample_rate, values);
      break;
    case NodeTag::compressor:
      processor.state_ = std::make_unique<CompressorNode>(sample_rate, values);
      break;
    case NodeTag::studio: {
      // The route splits the shared studio tag into a variant and its payload. StudioProcessor
      // sits directly in the variant, whereas the other units are held through unique_ptr.
      const auto route = studio_route(kind);
      if (!route) base::invariant_failure("studio kind out of range");
      processor.state_ = StudioProcessor::construct({route->variant, route->payload, sample_rate}, values);
      break;
    }
    case NodeTag::echo:
      processor.state_ = std::make_unique<EchoNode>(layout.history_frames, sample_rate, values);
      break;
    case NodeTag::reverb:
      processor.state_ = std::make_unique<ReverbNode>(layout.plate, values);
      break;
    case NodeTag::soft_clipper:
      processor.state_ = std::make_unique<SoftClipperNode>(kind.curve(), values);
      break;
    case NodeTag::chorus:
      processor.state_ = std::make_unique<ChorusNode>(layout.history_frames, sample_rate, values);
      break;
    case NodeTag::phaser:
      processor.state_ = std::make_unique<PhaserNode>(layout.stages, sample_rate, values);
      break;
    default:
      base::invariant_failure(unavailable(processor.tag_));
  }
  return processor;
}

// Advances the parameters by one sample, or returns at once if the node rests and the slots still
// hold the recorded bits. If a step leaves 0.5 at 0.5, the node starts to rest; setting the target
// to 0.8 changes the recorded bits, and the next call does a full pass again.
void NodeProcessor::apply_parameters(std::span<EffectParameterSlot> slots) noexcept {
  if (resting_ && rests_as_applied(slots)) return;
  // There is no room to record this many slots, so such a node never rests and process_frames
  // handles it frame by frame.
  if (slots.size() > kRestingSlotLimit) {
    resting_ = false;
    apply_parameters_every_sample(slots);
    return;
  }
  std::array<std::uint64_t, kRestingSlotLimit> before;
  // Taken before the step so that movement can be detected afterwards. Only the entries up to
  // slots.size() are filled, and only those are read.
  for (std::size_t i = 0; i < slots.size(); ++i) before[i] = std::bit_cast<std::uint64_t>(slots[i].smoother.value());
  apply_parameters_every_sample(slots);
  // A step is a function of value, target and coefficient alone: one that
  // left a finite value unchanged leaves it unchanged again.
  bool resting = true;
  // Stops at the first slot that moved. Entries after it may be out of date, which does no harm
  // because they are consulted only while resting_ is true. With no slots the loop is skipped and
  // the node rests immediately.
  for (std::size_t i = 0; i < slots.size() && resting; ++i) {
    const RestingSlot r = resting_slot(slots[i]);
    resting = r.value == before[i] && std::isfinite(slots[i].smoother.value());
    resting_slots_[i] = r;
  }
  resting_ = resting;
  resting_count_ = static_cast<std::uint8_t>(slots.size());
}

// Records the three inputs of a smoother step as raw bits. The coefficient is included because a
// change of it alone could make the next step move.
NodeProcessor::RestingSlot NodeProcessor::resting_slot(const EffectParameterSlot& slot) noexcept {
  const OnePoleSmoother& s = slot.smoother;
  return {std::bit_cast<std::uint64_t>(s.value()), std::bit_cast<std::uint64_t>(s.target()),
          std::bit_cast<std::uint64_t>(s.coefficient())};
}

bool NodeProcessor::rests_as_applied(std::span<const EffectParameterSlot> slots) const noexcept {
  // Comes first because it also bounds the index into resting_slots_ below.
  if (slots.size() != resting_count_) return false;
  // Differences are gathered without branching: a resting node, the common
  // case, reads every slot anyway.
  std::uint64_t difference = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const RestingSlot now = resting_slot(slots[i]);
    const RestingSlot& then = resting_slots_[i];
    // XOR gives zero only for identical bits, and OR keeps any difference found. 0.0 and -0.0
    // therefore count as a change, although == would call them equal.
    difference |= (now.value ^ then.value) | (now.target ^ then.target) | (now.coefficient ^ then.coefficient);
  }
  return difference == 0;
}

void NodeProcessor::apply_parameters_every_sample(std::span<EffectParameterSlot> slots) noexcept {
  // The studio unit takes the slots themselves and not a list of values, so it leaves before the
  // limit of 16 applies.
  if (tag_ == NodeTag::studio) {
    std::get<StudioProcessor>(state_).apply_parameters(slots);
    return;
  }
  // The bound is the size of v below. It also limits how many smoothers advance for the input,
  // gain and mixer kinds.
  const std::size_t k = std::min<std::size_t>(slots.size(), 16);
  if (tag_ == NodeTag::input || tag_ == NodeTag::gain || tag_ == NodeTag::mixer) {
    // Their processing reads the slots' current values directly.
    for (std::size_t i = 0; i < k; ++i) slots[i].smoother.step();
    return;
  }
  std::array<double, 16> v;
  for (std::size_t i = 0; i < k; ++i) v[i] = next_parameter_value(slots, i);
  // v is not initialised, so the span covers just the k entries written above.
  const std::span<const double> values(v.data(), k);
  switch (tag_) {
    case NodeTag::equalizer:
      // std::get throws if the variant holds another type, and in a noexcept method that
      // terminates the program. A new kind therefore needs its state set in construct as well as a
      // case here.
      std::get<std::unique_ptr<EqualizerNode>>(state_)->apply(values);
      return;
    case NodeTag::stereo_width:
      std::get<std::unique_ptr<StereoImageNode>>(state_)->update(values);
      return;
    case NodeTag::linked_bus_dynamics:
      std::get<std::unique_ptr<LinkedBusDynamics>>(state_)->apply_parameters(values);
      return;
    case NodeTag::compressor:
      std::get<std::unique_ptr<CompressorNode>>(state_)->apply_parameters(values);
      return;
    case NodeTag::echo:
      std::get<std::unique_ptr<EchoNode>>(state_)->update(values);
      return;
    case NodeTag::reverb:
      std::get<std::unique_ptr<ReverbNode>>(state_)->update(values);
      return;
    case NodeTag::soft_clipper:
      std::get<std::unique_ptr<SoftClipperNode>>(state_)->update(values);
      return;
    case NodeTag::chorus:
      std::get<std::unique_ptr<ChorusNode>>(state_)->update(values);
      return;
    case NodeTag::phaser:
      std::get<std::unique_ptr<PhaserNode>>(state_)->update(values);
      return;
    default:
      base::invariant_failure_abort(unavailable(tag_));
  }
}

// Chooses the render step for the tag and hands it to use as a callable taking one frame. The
// switch runs once per call, so a use that loops over a block does not repeat it for each frame.
// Every case passes a different lambda type, which is why use must accept any callable. The step
// refers to the unit or the slots and must not outlive the call.
template <class Use>
void NodeProcessor::with_frame_step(std::span<const EffectParameterSlot> slots, double tempo_bpm, Use&& use) noexcept {
  switch (tag_) {
    case NodeTag::input:
      use([](StereoFrame x) { return x; });
      return;
    case NodeTag::gain: {
      // Checked once here so that the step can index slots 0 and 1 without a test per frame.
      if (slots.size() < 2) base::invariant_failure_abort("gain parameter index out of range");
      use([slots](StereoFrame x) {
        const double level = slots[0].smoother.value();
        const double pan = slots[1].smoother.value();
        // Pan only attenuates the opposite side. With level 0.5 and pan 0.25 the left is scaled by
        // 0.5 * 0.75 = 0.375 and the right by 0.5; pan -0.25 swaps the two. At pan 0 both sides
        // get the plain level.
        return StereoFrame{static_cast<float>(double(x.left) * level * (1.0 - base::fmax(pan, 0.0))),
                           static_cast<float>(double(x.right) * level * (1.0 + base::fmin(pan, 0.0)))};
      });
      return;
    }
    case NodeTag::mixer: {
      if (slots.empty()) base::invariant_failure_abort("mixer parameter index out of range");
      use([slots](StereoFrame x) {
        const double level = slots[0].smoother.value();
        return StereoFrame{static_cast<float>(double(x.left) * level), static_cast<float>(double(x.right) * level)};
      });
      return;
    }
    case NodeTag::equalizer: {
      EqualizerNode& unit = *std::get<std::unique_ptr<EqualizerNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x); });
      return;
    }
    case NodeTag::stereo_width: {
      StereoImageNode& unit = *std::get<std::unique_ptr<StereoImageNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process_sample(x.left, x.right); });
      return;
    }
    case NodeTag::linked_bus_dynamics: {
      LinkedBusDynamics& unit = *std::get<std::unique_ptr<LinkedBusDynamics>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x.left, x.right); });
      return;
    }
    case NodeTag::compressor: {
      CompressorNode& unit = *std::get<std::unique_ptr<CompressorNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x.left, x.right); });
      return;
    }
    case NodeTag::studio: {
      StudioProcessor& unit = std::get<StudioProcessor>(state_);
      // The tempo is used by studio units alone; the other steps ignore it.
      use([&unit, tempo_bpm](StereoFrame x) { return unit.process(x.left, x.right, tempo_bpm); });
      return;
    }
    case NodeTag::echo: {
      EchoNode& unit = *std::get<std::unique_ptr<EchoNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x); });
      return;
    }
    case NodeTag::reverb: {
      ReverbNode& unit = *std::get<std::unique_ptr<ReverbNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x); });
      return;
    }
    case NodeTag::soft_clipper: {
      SoftClipperNode& unit = *std::get<std::unique_ptr<SoftClipperNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x); });
      return;
    }
    case NodeTag::chorus: {
      ChorusNode& unit = *std::get<std::unique_ptr<ChorusNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process_sample(x); });
      return;
    }
    case NodeTag::phaser: {
      PhaserNode& unit = *std::get<std::unique_ptr<PhaserNode>>(state_);
      use([&unit](StereoFrame x) { return unit.process(x); });
      return;
    }
    default:
      base::invariant_failure_abort(unavailable(tag_));
  }
}

// Renders one frame with the parameters as they stand. It does not advance the smoothers, so
// parameters must be brought up to date first, as process_frames does.
StereoFrame NodeProcessor::process(StereoFrame x, std::span<const EffectParameterSlot> slots,
                                   double tempo_bpm) noexcept {
  StereoFrame y{};
  with_frame_step(slots, tempo_bpm, [&](auto step) { y = step(x); });
  return y;
}

void NodeProcessor::process_frames(std::span<StereoFrame> frames, std::span<EffectParameterSlot> slots,
                                   bool& slots_untouched, double tempo_bpm) noexcept {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Has to precede both the resting test and the render, because it may change resting_ and the
    // values this frame uses.
    refresh_parameters(slots, slots_untouched);
    if (slots_untouched && resting_) {
      // Frame i has not been rendered yet, so the subspan starts with it. In a block of 256 that
      // comes to rest at i = 10, ten frames are rendered singly and the remaining 246 here. The
      // return keeps them from being processed twice.
      process_resting(frames.subspan(i), slots, tempo_bpm);
      return;
    }
    frames[i] = process(frames[i], slots, tempo_bpm);
  }
}

// Renders in place without stepping any smoother, so it is valid only while the slots stay
// unchanged for the whole span.
void NodeProcessor::process_resting(std::span<StereoFrame> frames, std::span<const EffectParameterSlot> slots,
                                    double tempo_bpm) noexcept {
  // The echo and the studio kinds have block renders of their own.
  if (tag_ == NodeTag::echo) {
    std::get<std::unique_ptr<EchoNode>>(state_)->process_frames(frames);
    return;
  }
  if (tag_ == NodeTag::studio) {
    std::get<StudioProcessor>(state_).process_frames(frames, tempo_bpm);
    return;
  }
  // The loop sits inside the callback, so the kind is resolved once for the whole span.
  with_frame_step(slots, tempo_bpm, [frames](auto step) {
    for (StereoFrame& f : frames) f = step(f);
  });
}

// Clears what a unit remembers of past audio. The input, gain and mixer kinds have nothing to
// clear.
void NodeProcessor::reset() noexcept {
  switch (tag_) {
    case NodeTag::input:
    case NodeTag::gain:
    case NodeTag::mixer:
      return;
    case NodeTag::equalizer:
      std::get<std::unique_ptr<EqualizerNode>>(state_)->reset();
      return;
    case NodeTag::stereo_width:
      std::get<std::unique_ptr<StereoImageNode>>(state_)->reset();
      return;
    case NodeTag::linked_bus_dynamics:
      std::get<std::unique_ptr<LinkedBusDynamics>>(state_)->reset();
      return;
    case NodeTag::compressor:
      std::get<std::unique_ptr<CompressorNode>>(state_)->reset();
      return;
    case NodeTag::studio:
      std::get<StudioProcessor>(state_).reset();
      return;
    // The clipper's output depends on the current frame and its settings only, so there is no
    // history to reset.
    case NodeTag::soft_clipper:
      return;
    case NodeTag::echo:
      std::get<std::unique_ptr<EchoNode>>(state_)->reset();
      return;
    case NodeTag::reverb:
      std::get<std::unique_ptr<ReverbNode>>(state_)->reset();
      return;
    case NodeTag::chorus:
      std::get<std::unique_ptr<ChorusNode>>(state_)->reset();
      return;
    case NodeTag::phaser:
      std::get<std::unique_ptr<PhaserNode>>(state_)->reset();
      return;
    default:
      base::invariant_failure_abort(unavailable(tag_));
  }
}

// Asks about the state a node holds, not about its input. Kinds without a unit hold no signal and
// answer true.
bool NodeProcessor::is_silent(std::span<const EffectParameterSlot> slots) const noexcept {
  switch (tag_) {
    case NodeTag::input:
    case NodeTag::gain:
    case NodeTag::mixer:
      return true;
    case NodeTag::equalizer:
      return std::get<std::unique_ptr<EqualizerNode>>(state_)->is_silent();
    case NodeTag::stereo_width:
      return std::get<std::unique_ptr<StereoImageNode>>(state_)->is_silent();
    case NodeTag::linked_bus_dynamics:
      return std::get<std::unique_ptr<LinkedBusDynamics>>(state_)->is_silent();
    case NodeTag::compressor:
      return std::get<std::unique_ptr<CompressorNode>>(state_)->is_silent();
    case NodeTag::studio:
      // Only the studio unit needs the slots to decide.
      return std::get<StudioProcessor>(state_).is_silent(slots);
    case NodeTag::echo:
      // Dereferenced without a null test, which relies on tag_ matching the unit that construct
      // stored.
      return echo()->is_silent();
    case NodeTag::reverb:
      return reverb()->is_silent();
    case NodeTag::soft_clipper:
      return soft_clipper()->is_silent();
    case NodeTag::chorus:
      return chorus()->is_silent();
    case NodeTag::phaser:
      return phaser()->is_silent();
    default:
      base::invariant_failure_abort(unavailable(tag_));
  }
}

const EqualizerNode* NodeProcessor::equalizer() const noexcept { return boxed<EqualizerNode>(); }
const StereoImageNode* NodeProcessor::stereo_image() const noexcept { return boxed<StereoImageNode>(); }
// Uses get_if directly because this unit is stored by value; the result is null when the node
// holds another kind.
const StudioProcessor* NodeProcessor::studio() const noexcept { return std::get_if<StudioProcessor>(&state_); }
const LinkedBusDynamics* NodeProcessor::linked_bus_dynamics() const noexcept { return boxed<LinkedBusDynamics>(); }
const CompressorNode* NodeProcessor::compressor() const noexcept { return boxed<CompressorNode>(); }

const EchoNode* NodeProcessor::echo() const noexcept { return boxed<EchoNode>(); }
const ReverbNode* NodeProcessor::reverb() const noexcept { return boxed<ReverbNode>(); }
const SoftClipperNode* NodeProcessor::soft_clipper() const noexcept { return boxed<SoftClipperNode>(); }
const ChorusNode* NodeProcessor::chorus() const noexcept { return boxed<ChorusNode>(); }
const PhaserNode* NodeProcessor::phaser() const noexcept { return boxed<PhaserNode>(); }

} // namespace fx
