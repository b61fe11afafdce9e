/*
 * Runs a bank of trigger delays one frame at a time. Each frame first turns the trigger inputs
 * into rising edges, then deals with reset and the disabled state, then walks the lanes in index
 * order, so a lane that fires can trigger the next one in the same frame. The edge state is
 * updated even while the bank is disabled, so a trigger that rose during that time gives no late
 * edge.
 */
#include "synth/trigger_delay/lanes/bank.hpp"

#include "base/num.hpp"
#include "synth/edges/edges.hpp"

namespace synth {

BusyPolicy trigger_lane::policy_of(float control) noexcept {
  switch (base::saturating_cast<std::uint8_t>(control)) {
    case 0: return BusyPolicy::Ignore;
    case 2: return BusyPolicy::Extend;
    default: return BusyPolicy::Restart;
  }
}

Coupling trigger_lane::coupling_of(float control) noexcept {
  switch (base::saturating_cast<std::uint8_t>(control)) {
    case 0: return Coupling::Independent;
    case 2: return Coupling::Series;
    default: return Coupling::Parallel;
  }
}

TriggerLaneBank trigger_lane_bank::create(float rate, std::uint32_t lanes) noexcept {
  TriggerLaneBank bank;
  bank.clock = trigger_clock::make_clock(rate);
  // At least one lane runs, because parallel coupling reads edge[0], and at most kTriggerLanes,
  // the size of the edge array.
  bank.lanes_run = static_cast<std::uint8_t>(lanes == 0 ? 1 : lanes > kTriggerLanes ? kTriggerLanes : lanes);
  return bank;
}

void trigger_lane_bank::clear(TriggerLaneBank& bank) noexcept {
  bank.lanes.fill(TriggerDelayLane{});
  bank.trigger_high.fill(0);
  bank.reset_latch = 0;
}

TriggerBankOutput trigger_lane_bank::process(TriggerLaneBank& bank, std::span<const TriggerDelayLaneSettings> settings,
                                             const TriggerBankFrame& frame) noexcept {
  TriggerBankOutput out;
  const std::uint32_t n = bank.lanes_run;
  const TriggerDelayLaneSettings defaults{0.0f, 10.0f, 0.5f, 0.0f, 1.0f, static_cast<std::uint8_t>(BusyPolicy::Restart)};
  std::array<bool, kTriggerLanes> edge{};
  for (std::uint32_t j = 0; j < n; ++j) {
    const TriggerDelayLaneSettings& s = j < settings.size() ? settings[j] : defaults;
    // Threshold 0.5 with hysteresis 0.2 gives the levels 0.6 and 0.4.
    const float half = s.hysteresis * 0.5f;
    const auto& in = frame.lanes[j];
    edge[j] = edges::schmitt(in.trigger_present, in.trigger, s.threshold + half, s.threshold - half,
                             bank.trigger_high[j])
                  .rising;
  }
  const bool reset = edges::half_edge(frame.reset_present, frame.reset, bank.reset_latch);
  if (reset) {
    // Unlike clear, this keeps trigger_high, so a trigger held high across the reset is not a new
    // edge.
    bank.lanes.fill(TriggerDelayLane{});
  }
  // Returning before the countdowns freezes pending delays and pulses while disabled; edges found
  // in this frame are dropped.
  if (reset || !frame.enabled) {
    for (std::uint32_t j = 0; j < n; ++j) {
      out.lanes[j].busy = bank.lanes[j].is_busy() ? 1 : 0;
      out.any_busy |= out.lanes[j].busy;
    }
    return out;
  }
  bool chain = false;
  for (std::uint32_t j = 0; j < n; ++j) {
    const TriggerDelayLaneSettings& s = j < settings.size() ? settings[j] : defaults;
    TriggerDelayLane& lane = bank.lanes[j];
    const auto& in = frame.lanes[j];
    const bool triggered = edge[j] || (frame.coupling == Coupling::Parallel && edge[0]) || chain;
    if (triggered) {
      const std::uint64_t d = trigger_clock::delay_samples(bank.clock, s.delay_ms, in.delay_offset_ms);
      const std::uint64_t w = trigger_clock::delay_samples(bank.clock, s.width_ms, in.width_offset_ms);
      // A chained trigger keeps carrying even when the coupling is no longer Series.
      const std::uint8_t carry = frame.coupling == Coupling::Series || chain ? 1 : 0;
      TriggerDelayLane::schedule(lane, d, w, carry, s.policy);
    }
    bool fired = false;
    std::uint64_t h = lane.pulse_remaining;
    // Tested before the countdown below: a pending lane with 0 remaining fires now, one with 3
    // remaining fires three frames later.
    if (lane.pending && lane.delay_remaining == 0) {
      lane.pending = false;
      fired = true;
      h = lane.pulse_width;
    }
    const bool busy = fired ? h != 0 : (h != 0 || lane.pending);
    TriggerBankOutput::Lane& o = out.lanes[j];
    o.pulse = h != 0 ? s.level : 0.0f;
    o.fired = fired ? 1 : 0;
    o.busy = busy ? 1 : 0;
    if (lane.delay_remaining != 0) --lane.delay_remaining;
    // This frame counts towards the width, so a width of 3 is high for exactly three frames.
    lane.pulse_remaining = h != 0 ? h - 1 : 0;
    chain = fired && lane.carry != 0;
    out.any_busy |= o.busy;
    out.any_fired |= o.fired;
  }
  return out;
}

}  // namespace synth
