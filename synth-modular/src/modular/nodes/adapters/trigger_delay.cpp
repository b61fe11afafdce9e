/*
 * Feeds a bank of trigger delay lanes from flat control, input and output arrays. create fixes the
 * lane count and the cabling; process then refreshes the lane settings, builds one bank frame,
 * runs the bank and spreads its results over the outputs. Settings persist in the node, so a lane
 * whose controls are absent goes on with its last ones, at first the defaults.
 */
#include "synth/modular/nodes/adapters/trigger_delay.hpp"

#include "base/invariant.hpp"

namespace synth {

namespace {

constexpr TriggerDelayLaneSettings kDefaults{0.0f, 10.0f, 0.5f, 0.0f, 1.0f,
                                             static_cast<std::uint8_t>(BusyPolicy::Restart)};

}  // namespace

TriggerDelayNode TriggerDelayNode::create(float rate, std::uint8_t lanes, std::span<const CompiledPort> ports) noexcept {
  if (lanes > kTriggerLanes) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled trigger delay lanes");
  }
  TriggerDelayNode node;
  node.bank = trigger_lane_bank::create(rate, lanes);
  node.settings.fill(kDefaults);
  node.lanes = lanes;
  node.reset_connected = cabled(ports, 0);
  // Triggers sit on every third port from 2: lane 0 on port 2, lane 1 on port 5.
  for (std::size_t j = 0; j < kTriggerLanes; ++j) node.trigger_connected[j] = cabled(ports, 2 + 3 * j) ? 1 : 0;
  return node;
}

void TriggerDelayNode::process(TriggerDelayNode& node, std::span<const float> inputs, std::span<const float> controls,
                               std::span<float> outputs) noexcept {
  // Lanes whose six controls are present refresh; the others keep theirs.
  for (std::size_t j = 0; j < kTriggerLanes && 2 + 6 * (j + 1) <= controls.size(); ++j) {
    // Lane 1 takes controls 8 to 13. The fifth of the six is the policy, which is decoded
    // separately and set after sanitizing, replacing the placeholder 0.
    const std::size_t c = 2 + 6 * j;
    TriggerDelayLaneSettings raw{controls[c], controls[c + 1], controls[c + 2], controls[c + 3], controls[c + 5], 0};
    TriggerDelayLaneSettings s = trigger_lane::sanitize(raw);
    s.policy = static_cast<std::uint8_t>(trigger_lane::policy_of(controls[c + 4]));
    node.settings[j] = s;
  }
  const std::uint32_t n = node.bank.lanes_run;
  TriggerBankFrame frame;
  frame.coupling = trigger_lane::coupling_of(controls[0]);
  frame.reset_present = node.reset_connected;
  frame.reset = node.reset_connected ? inputs[0] : 0.0f;
  frame.enabled = inputs[1] >= 0.5f;
  for (std::uint32_t j = 0; j < n; ++j) {
    TriggerBankFrame::Lane& lane = frame.lanes[j];
    // Lane 0 reads its trigger input even without a cable; the other lanes need one.
    lane.trigger_present = j == 0 || node.trigger_connected[j] != 0;
    if (lane.trigger_present) lane.trigger = inputs[2 + 3 * j];
    lane.delay_offset_ms = inputs[3 + 3 * j];
    lane.width_offset_ms = inputs[4 + 3 * j];
  }
  const TriggerBankOutput out = trigger_lane_bank::process(node.bank, node.settings, frame);
  if (outputs.size() > 0) outputs[0] = out.any_busy != 0 ? 1.0f : 0.0f;
  if (outputs.size() > 1) outputs[1] = out.any_fired != 0 ? 1.0f : 0.0f;
  // Counts whole triples only: seven outputs leave room for one lane, and fewer than two would
  // underflow without the guard.
  const std::size_t room = outputs.size() >= 2 ? (outputs.size() - 2) / 3 : 0;
  std::size_t reported = room < node.lanes ? room : node.lanes;
  if (reported > n) reported = n;
  for (std::size_t j = 0; j < reported; ++j) {
    outputs[2 + 3 * j] = out.lanes[j].pulse;
    outputs[3 + 3 * j] = out.lanes[j].fired != 0 ? 1.0f : 0.0f;
    outputs[4 + 3 * j] = out.lanes[j].busy != 0 ? 1.0f : 0.0f;
  }
}

// Settings and cabling flags survive; the bank alone is cleared.
void TriggerDelayNode::clear(TriggerDelayNode& node) noexcept { trigger_lane_bank::clear(node.bank); }

void TriggerDelayNode::copy_from_checkpoint(TriggerDelayNode& live, const TriggerDelayNode& twin) noexcept {
  // The lane count is fixed at creation, so a twin with another count cannot be taken over.
  if (live.lanes != twin.lanes) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint trigger delay lanes");
  }
  live = twin;
}

}  // namespace synth
