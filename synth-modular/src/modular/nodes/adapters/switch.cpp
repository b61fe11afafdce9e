/*
 * Routes one of several stage inputs to a single output and moves between the stages on clock
 * edges, a reset or a direct index. A frame enters through process, where run turns the controls
 * into position settings, gathers the inputs and lets step pick the stage before the chosen input
 * is scaled and written. The position keeps the stage, the travel direction and the two trigger
 * latches between frames. Configuring has to come before both stepping and restarting, because
 * they use the clamped stage count and reset stage.
 */
#include "synth/modular/nodes/adapters/switch.hpp"

#include <cmath>

#include "base/sanitize.hpp"
#include "synth/edges/edges.hpp"

namespace synth {

namespace {

using Position = SequencerPosition;

// A Schmitt trigger on one input: true on its rising edge.
template <typename T>
bool trigger(const Position::Signal<T>& s, std::uint8_t& latch, float rise, float fall) noexcept {
  // The latch lives in the position, so the level seen in one frame decides whether the next one
  // counts as an edge.
  return edges::schmitt(s.connected, s.value, rise, fall, latch).rising;
}

// The index input as a stage: rounded half away from zero, negative and
// non-finite 0, at most the last stage.
template <typename T>
std::uint8_t index_stage(T value, std::uint8_t count) noexcept {
  if (!std::isfinite(value) || value < T(0)) return 0;
  const T rounded = std::round(value);
  const T last = static_cast<T>(count - 1);
  // The limit is compared in T before narrowing, since converting a large value such as 1e9 to
  // eight bits would be undefined. With four stages 1.5 gives 2 and 9.0 gives 3.
  return rounded >= last ? static_cast<std::uint8_t>(count - 1) : static_cast<std::uint8_t>(rounded);
}

// Priority is reset, then enable, then a patched index, then the clock; the first that applies
// settles the frame.
template <typename T>
Position::Result step(Position& p, const Position::Inputs<T>& in) noexcept {
  const std::uint8_t old = p.stage;
  const std::uint8_t count = p.configured_stages == 0 ? 1 : p.configured_stages;
  p.stage_count = count;
  // Folds a stage left over from a larger count into the present range: stage 6 with four stages
  // becomes 2. The result is compared with the old value, so this move alone reports a change.
  std::uint8_t stage = static_cast<std::uint8_t>(old % count);
  const float half = p.hysteresis * 0.5f;
  // The hysteresis is split around the threshold: 0.5 with a hysteresis of 0.25 rises at 0.625 and
  // falls at 0.375.
  const float rise = p.threshold + half;
  const float fall = p.threshold - half;
  // Both triggers run before the early returns below, so the latches follow their inputs in
  // disabled and index-driven frames too; otherwise an old level could later pass for a fresh
  // edge.
  const bool clock = trigger(in.clock, p.clock_latch, rise, fall);
  const bool reset = trigger(in.reset, p.reset_latch, rise, fall);

  Position::Result r;
  // Captures stage by reference, so it stores whatever the calling branch left there.
  auto finish = [&](bool passing, bool wrapped) {
    p.stage = stage;
    r.stage = stage;
    r.passing = passing;
    r.wrapped = wrapped;
    r.changed = stage != old;
    return r;
  };
  if (reset) {
    // A reset moves the stage even while disabled; enable then decides only whether signal passes.
    // A clock edge in the same frame is used up without a step.
    stage = p.reset_stage < count ? p.reset_stage : static_cast<std::uint8_t>(count - 1);
    p.ascending = 1;
    return finish(in.enable, false);
  }
  if (!in.enable) return finish(false, false);
  if (in.index.connected) {
    stage = index_stage(in.index.value, count);
    return finish(true, false);
  }
  if (!clock) return finish(true, false);
  bool wrapped = false;
  const std::uint8_t last = static_cast<std::uint8_t>(count - 1);
  switch (p.direction) {
    case 1:
      if (stage == 0) {
        stage = last;
        wrapped = true;
      } else {
        --stage;
      }
      // Leaves the travel direction for mode 2, which carries on downwards from here if it is
      // selected next.
      p.ascending = 0;
      break;
    case 2:
      // A single stage has no neighbour to move to; without this case both turn checks below would
      // fire and the stage would become 1, out of range.
      if (count == 1) {
        stage = 0;
      } else {
        // Turns at the ends without repeating them: four stages give 0, 1, 2, 3, 2, 1, 0. The
        // wrapped flag stays false in this mode.
        if (stage == last) p.ascending = 0;
        if (stage == 0) p.ascending = 1;
        stage = p.ascending != 0 ? static_cast<std::uint8_t>(stage + 1) : static_cast<std::uint8_t>(stage - 1);
      }
      break;
    default:
      // With one stage a clock edge lands here and reports a wrap although the stage stays 0.
      if (stage == last) {
        stage = 0;
        wrapped = true;
      } else {
        ++stage;
      }
      p.ascending = 1;
      break;
  }
  return finish(true, wrapped);
}

SwitchSettings settings_of(std::span<const float> controls) noexcept {
  return physical::quantized_controls_f32(controls);
}
SwitchSettings settings_of(std::span<const double> controls) noexcept {
  return physical::quantized_controls_f64(controls);
}

// The connection flags are fixed here from ports 0, 1 and 3. Port 2 has none, because run reads
// the enable input whether it is cabled or not.
template <typename C>
SequentialSwitchNode make(std::span<const C> controls, std::span<const CompiledPort> ports) noexcept {
  SequentialSwitchNode node;
  node.clock_connected = cabled(ports, 0);
  node.reset_connected = cabled(ports, 1);
  node.index_connected = cabled(ports, 3);
  switch_node::restart(node, controls);
  return node;
}

template <typename T, typename C>
void run(SequentialSwitchNode& node, std::span<const T> inputs, std::span<const C> controls,
         std::span<T> outputs) noexcept {
  // Settings are derived again in each frame, so a control change acts before the clock edge of
  // the same frame.
  SequentialSwitch::configure(node.position, settings_of(controls));
  Position::Inputs<T> in;
  if (node.clock_connected) in.clock = {true, inputs[0]};
  if (node.reset_connected) in.reset = {true, inputs[1]};
  in.enable = inputs[2] >= T(0.5);
  if (node.index_connected) in.index = {true, inputs[3]};
  const Position::Result r = SequencerPosition::advance(node.position, in);
  outputs[1] = static_cast<T>(r.stage);
  outputs[2] = r.changed ? T(1) : T(0);
  outputs[3] = r.wrapped ? T(1) : T(0);
  // When nothing passes, output 0 and the outputs from 4 up keep what the caller put there, so
  // they must be preset. Stage 2 reads input 6 and control 10 and marks output 6.
  if (r.passing) {
    const std::size_t k = r.stage;
    outputs[0] = static_cast<T>(inputs[4 + k]) * static_cast<T>(controls[8 + k]) * static_cast<T>(controls[6]) +
                 static_cast<T>(controls[7]);
    if (4 + k < outputs.size()) outputs[4 + k] = T(1);
  }
}

}  // namespace

Position::Result SequencerPosition::advance(SequencerPosition& p, const Inputs<float>& in) noexcept {
  return step(p, in);
}
Position::Result SequencerPosition::advance(SequencerPosition& p, const Inputs<double>& in) noexcept {
  return step(p, in);
}

// Needs the configured count and reset stage, so configure must have run first.
void SequencerPosition::restart(SequencerPosition& p) noexcept {
  const std::uint8_t count = p.configured_stages == 0 ? 1 : p.configured_stages;
  p.stage_count = count;
  p.stage = p.reset_stage < count ? p.reset_stage : static_cast<std::uint8_t>(count - 1);
  p.ascending = 1;
  p.direction_mode = p.direction;
  p.clock_latch = 0;
  p.reset_latch = 0;
}

void SequentialSwitch::configure(SequencerPosition& p, const SwitchSettings& s) noexcept {
  p.threshold = base::fsanitize(s.threshold, 0.5f, -16.0f, 16.0f);
  p.hysteresis = base::fsanitize(s.hysteresis, 0.0f, 0.0f, 32.0f);
  std::uint8_t stages = s.active_stages == 0 ? 1 : s.active_stages;
  if (stages > kSwitchStagesMax) stages = kSwitchStagesMax;
  p.configured_stages = stages;
  // Clamped against the new count: reset stage 6 with four stages becomes 3. The current stage is
  // not touched here; step folds it in on the next frame.
  p.reset_stage = s.reset_stage < stages ? s.reset_stage : static_cast<std::uint8_t>(stages - 1);
  p.direction = s.direction;
  p.direction_mode = s.direction;
}

SequentialSwitchNode switch_node::create(std::span<const float> controls, std::span<const CompiledPort> ports) noexcept {
  return make(controls, ports);
}
SequentialSwitchNode switch_node::create(std::span<const double> controls,
                                         std::span<const CompiledPort> ports) noexcept {
  return make(controls, ports);
}

void switch_node::process(SequentialSwitchNode& node, std::span<const float> inputs, std::span<const float> controls,
                          std::span<float> outputs) noexcept {
  run(node, inputs, controls, outputs);
}
void switch_node::process(SequentialSwitchNode& node, std::span<const double> inputs,
                          std::span<const double> controls, std::span<double> outputs) noexcept {
  run(node, inputs, controls, outputs);
}
void switch_node::process(SequentialSwitchNode& node, std::span<const double> inputs, std::span<const float> controls,
                          std::span<double> outputs) noexcept {
  run(node, inputs, controls, outputs);
}

void switch_node::restart(SequentialSwitchNode& node, std::span<const float> controls) noexcept {
  SequentialSwitch::configure(node.position, settings_of(controls));
  SequencerPosition::restart(node.position);
}
void switch_node::restart(SequentialSwitchNode& node, std::span<const double> controls) noexcept {
  SequentialSwitch::configure(node.position, settings_of(controls));
  SequencerPosition::restart(node.position);
}

void switch_node::copy_from_checkpoint(SequentialSwitchNode& live, const SequentialSwitchNode& twin) noexcept {
  live = twin;
}

}  // namespace synth
