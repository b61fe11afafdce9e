/*
 * Steps through a list of control values, driven by an external clock, an internal rate, step
 * triggers or an index input. process handles one sample: it rereads the controls, folds the step
 * into the active count, updates the trigger latches, obeys one command by priority and writes the
 * outputs. Moves go through advance or restart_position, then seek past skip steps, then enter,
 * which sets the duration and play state. The one-sample trigger flags in the core are raised by
 * these moves and cleared after output.
 */
#include "synth/modular/nodes/adapters/control_sequence.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/sanitize.hpp"
#include "synth/edges/edges.hpp"
#include "synth/modular/nodes/controls/values/physical.hpp"
#include "synth/modular/settings.hpp"

namespace synth {

namespace {

using State = ControlSequencerState;
using Mode = SequenceStepMode;
using Run = SequenceRunState;

// Advance and Restart start playback on entry, while Jump leaves the playing flag as it was.
enum class Entry : std::uint8_t { Advance, Restart, Jump };

constexpr SequenceStep kNeutral{};

// Brings the settings into ranges the rest relies on: at least one active step and a reset step
// inside them. With 4 active steps, a reset control of 9 becomes step 3.
void read_settings(SequencerCore& c, std::span<const float> controls) noexcept {
  c.rate = base::fsanitize(controls[0], 4.0f, 0.0f, 1000.0f);
  std::uint8_t active = physical::control_byte(controls[1]);
  if (active == 0) active = 1;
  if (active > kSequenceStepsMax) active = kSequenceStepsMax;
  c.active = active;
  const std::uint8_t reset = physical::control_byte(controls[2]);
  c.reset_step = reset < active ? reset : static_cast<std::uint8_t>(active - 1);
  const std::uint8_t direction = physical::control_byte(controls[3]);
  c.direction = direction == 1 || direction == 2 ? direction : 0;
  c.threshold = base::fsanitize(controls[4], 0.5f, -16.0f, 16.0f);
  c.hysteresis = base::fsanitize(controls[5], 0.0f, 0.0f, 32.0f);
  c.loop = controls[7] >= 0.5f ? 1 : 0;
}

void read_steps(State& s, std::span<const float> controls) noexcept {
  // Each step takes six controls after the first 14, so 26 controls describe two steps and the
  // second starts at control 20. Stored steps beyond the controls keep their earlier record.
  const std::size_t in_controls = controls.size() >= 14 ? (controls.size() - 14) / 6 : 0;
  const std::size_t n = in_controls < s.steps_stored ? in_controls : s.steps_stored;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = 14 + 6 * i;
    SequenceStep& step = s.steps[i];
    step.values = controls::clamp_triple(controls[c], controls[c + 1], controls[c + 2]);
    // Multiplier and gate are stored raw; enter and process bound them at the point of use.
    step.multiplier = controls[c + 3];
    step.gate = controls[c + 4];
    const std::uint8_t mode = physical::control_byte(controls[c + 5]);
    step.mode = mode == 1 ? Mode::Skip : mode == 2 ? Mode::Stop : Mode::Normal;
  }
}

const SequenceStep& record(const State& s, std::uint8_t step) noexcept {
  // A step past the stored ones reads as the neutral record instead of running off the array.
  return step < s.steps_stored ? s.steps[step] : kNeutral;
}

// Fixes the duration and mode of the step at entry, so later edits to its multiplier or mode wait
// until it is entered again. With `carry` the phase left over from the previous step is kept,
// which holds the internal clock on time.
void enter(State& s, Entry how, bool carry) noexcept {
  SequencerCore& c = s.core;
  const SequenceStep& r = record(s, c.step);
  const float multiplier = std::isfinite(r.multiplier) ? r.multiplier : 1.0f;
  // The phase grows by the rate on each sample, so at 48000 Hz a multiplier of 1 and a rate of 4
  // last 12000 samples.
  c.duration = static_cast<double>(base::fclamp(multiplier, 0.125f, 128.0f)) * c.sample_rate;
  if (!carry) {
    c.phase = 0.0;
    c.compensation = 0.0;
  }
  c.entered_mode = r.mode;
  c.entered_trigger = 1;
  c.entered = 1;
  // A stop step halts playback however it was reached, though it counts as entered and its values
  // are output.
  if (r.mode == Mode::Stop) {
    c.playing = 0;
    c.run_state = Run::Halted;
  } else if (how != Entry::Jump) {
    c.playing = 1;
    c.run_state = Run::Playing;
  } else {
    c.run_state = c.playing != 0 ? Run::Playing : Run::Stopped;
  }
}

// Whether a once traversal stands at the end it is moving to.
bool at_end(const SequencerCore& c) noexcept {
  const std::uint8_t last = static_cast<std::uint8_t>(c.count - 1);
  switch (c.direction) {
    case 1: return c.step == 0;
    // A back-and-forth run ends at the side it is heading for; a single step is an end in itself.
    case 2: return c.count == 1 || (c.ascending != 0 ? c.step == last : c.step == 0);
    default: return c.step == last;
  }
}

// One move by the direction; answers whether it wrapped.
bool move(SequencerCore& c) noexcept {
  const std::uint8_t last = static_cast<std::uint8_t>(c.count - 1);
  switch (c.direction) {
    case 1:
      c.ascending = 0;
      if (c.step == 0) {
        c.step = last;
        return true;
      }
      --c.step;
      return false;
    case 2:
      // With one step there is nowhere to turn, and the arithmetic below would leave the range.
      if (c.count == 1) {
        c.step = 0;
        return false;
      }
      // The direction flips before the move, so an end step plays once per turn: four steps run 0
      // 1 2 3 2 1 0 1. This direction reports no wrap.
      if (c.step == last) c.ascending = 0;
      if (c.step == 0) c.ascending = 1;
      c.step = c.ascending != 0 ? static_cast<std::uint8_t>(c.step + 1) : static_cast<std::uint8_t>(c.step - 1);
      return false;
    default:
      c.ascending = 1;
      if (c.step == last) {
        c.step = 0;
        return true;
      }
      ++c.step;
      return false;
  }
}

bool is_skip(const State& s) noexcept { return record(s, s.core.step).mode == Mode::Skip; }

// Moves past skip steps; false when the walk ended without a playable
// step (the core then holds the outcome).
bool seek(State& s, bool after_advance, std::uint8_t before_step, std::uint8_t before_ascending) noexcept {
  SequencerCore& c = s.core;
  const auto give_up = [&](Run state) {
    // After a failed advance the core goes back to the step it left, so the outputs stay on that
    // step and not on a skipped one.
    if (after_advance) {
      c.step = before_step;
      c.ascending = before_ascending;
    }
    c.entered = 1;
    c.entered_mode = Mode::Skip;
    c.playing = 0;
    c.run_state = state;
    if (state == Run::Finished) c.finished_trigger = 1;
    return false;
  };
  for (std::uint32_t moves = 0; is_skip(s); ++moves) {
    // Twice the count covers a full trip there and back; if every step met is a skip, the walk
    // ends as unplayable instead of looping forever.
    if (moves >= 2u * c.count) return give_up(Run::Unplayable);
    if (c.loop == 0 && at_end(c)) return give_up(Run::Finished);
    if (move(c) && after_advance) c.wrapped_trigger = 1;
  }
  return true;
}

// Without loop, a run at its end finishes on the spot and keeps showing that step. Otherwise it
// moves once, lets seek pass the skip steps and enters what it finds.
void advance(State& s, bool carry) noexcept {
  SequencerCore& c = s.core;
  if (c.loop == 0 && at_end(c)) {
    c.playing = 0;
    c.run_state = Run::Finished;
    c.finished_trigger = 1;
    return;
  }
  // Saved before the move, since seek restores them if no playable step turns up.
  const std::uint8_t before_step = c.step;
  const std::uint8_t before_ascending = c.ascending;
  if (move(c)) c.wrapped_trigger = 1;
  if (seek(s, true, before_step, before_ascending)) enter(s, Entry::Advance, carry);
}

// Goes to the reset step, dropping trigger flags still pending from an earlier advance. Skip steps
// passed on the way raise no wrap.
void restart_position(State& s) noexcept {
  SequencerCore& c = s.core;
  c.step = c.reset_step < c.count ? c.reset_step : static_cast<std::uint8_t>(c.count - 1);
  c.ascending = 1;
  c.entered_trigger = 0;
  c.wrapped_trigger = 0;
  c.finished_trigger = 0;
  if (seek(s, false, c.step, c.ascending)) enter(s, Entry::Restart, false);
}

// The index input as a step: rounded half away from zero, negative and
// non-finite 0, at most the last step.
std::uint8_t index_step(float value, std::uint8_t count) noexcept {
  if (!std::isfinite(value) || value < 0.0f) return 0;
  const float rounded = std::round(value);
  // The comparison comes before the cast, so a large input cannot overflow the byte. With 4 steps,
  // 2.5 gives 3 and so does 1e6.
  return rounded >= static_cast<float>(count - 1) ? static_cast<std::uint8_t>(count - 1)
                                                  : static_cast<std::uint8_t>(rounded);
}

// Replaces the whole core, latches included, keeping just the sample rate. The caller must have
// set the rate and steps_stored beforehand.
void construction_core(State& s, std::span<const float> controls) noexcept {
  SequencerCore core;
  core.sample_rate = s.core.sample_rate;
  read_settings(core, controls);
  const std::uint8_t count = s.steps_stored < core.active ? s.steps_stored : core.active;
  core.count = count == 0 ? 1 : count;
  core.step = core.reset_step < core.count ? core.reset_step : static_cast<std::uint8_t>(core.count - 1);
  // A nonzero duration lets process divide by it for the progress output before a step has been
  // entered.
  core.duration = core.sample_rate;
  s.core = core;
}

}  // namespace

// Records which inputs are cabled once, from the ports; process uses these flags to choose between
// internal and external clocking. Too many steps or fewer than 14 controls stop the program.
ControlSequencerState control_sequence::create(double rate, std::uint8_t steps, std::span<const float> controls,
                                               std::span<const CompiledPort> ports) noexcept {
  if (steps > kSequenceStepsMax) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled control sequencer steps");
  }
  if (controls.size() < 14) base::invariant_failure_abort("assertion failed: node controls cover its construction");
  State s;
  s.steps_stored = steps == 0 ? 1 : steps;
  s.core.sample_rate = std::isfinite(rate) ? base::fclamp(rate, 8000.0, 1536000.0) : 48000.0;
  s.clock_connected = cabled(ports, 0);
  s.reset_connected = cabled(ports, 1);
  s.index_connected = cabled(ports, 3);
  s.play_connected = cabled(ports, 5);
  s.stop_connected = cabled(ports, 6);
  for (std::size_t i = 0; i < kSequenceStepsMax; ++i) s.trigger_connected[i] = cabled(ports, 7 + i) ? 1 : 0;
  read_steps(s, controls);
  construction_core(s, controls);
  return s;
}

// Keeps the stored steps and cable flags; process rereads the steps on its next call.
void control_sequence::restart(ControlSequencerState& state, std::span<const float> controls) noexcept {
  construction_core(state, controls);
}

void control_sequence::copy_from_checkpoint(ControlSequencerState& live, const ControlSequencerState& twin) noexcept {
  // A different step count means the states belong to different nodes or programs, so nothing is
  // copied.
  if (live.steps_stored != twin.steps_stored) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint control sequencer steps");
  }
  live = twin;
}

void control_sequence::process(ControlSequencerState& s, std::span<const float> inputs,
                               std::span<const float> controls, std::span<float> outputs) noexcept {
  SequencerCore& c = s.core;
  read_settings(c, controls);
  read_steps(s, controls);

  // 1. Fold the step into the active count.
  const std::uint8_t count_raw = s.steps_stored < c.active ? s.steps_stored : c.active;
  c.count = count_raw == 0 ? 1 : count_raw;
  const std::uint8_t folded = static_cast<std::uint8_t>(c.step % c.count);
  // When the active count drops from 8 to 4, step 6 folds to 2. It is entered as a jump, which
  // does not start a stopped sequence.
  if (folded != c.step) {
    c.step = folded;
    if (c.entered != 0) enter(s, Entry::Jump, false);
  }

  // 2. The triggers.
  const float half = c.hysteresis * 0.5f;
  // Threshold 0.5 with hysteresis 0.2 rises at 0.6 and rearms at 0.4.
  const float rise = c.threshold + half;
  const float fall = c.threshold - half;
  const auto edge = [&](bool connected, std::size_t port, std::uint8_t& latch) {
    return edges::schmitt(connected, connected ? inputs[port] : 0.0f, rise, fall, latch).rising;
  };
  // All the latches are updated before a command is chosen; otherwise an edge hidden by a stronger
  // command could fire late.
  const bool clock = edge(s.clock_connected, 0, c.clock_latch);
  const bool reset = edge(s.reset_connected, 1, c.reset_latch);
  const bool play = edge(s.play_connected, 5, c.play_latch);
  const bool stop = edge(s.stop_connected, 6, c.stop_latch);
  int triggered = -1;
  for (std::uint32_t i = 0; i < s.steps_stored; ++i) {
    // The edge test stands first so that latches of inactive steps keep up too. If several
    // triggers rise together, the highest active step wins.
    if (edge(s.trigger_connected[i] != 0, 7 + i, c.step_latch[i]) && i < c.count) triggered = static_cast<int>(i);
  }
  const bool run = inputs[2] >= 0.5f;

  const auto resume = [&] {
    // The index input holds the step in place, so a stop step cannot be resumed past.
    if (c.entered_mode != Mode::Stop) {
      c.playing = 1;
      c.run_state = Run::Playing;
    }
  };
  // One command acts per sample, in this order: reset, stop, step trigger, index, play, then the
  // clock. While the index is cabled, the clock cannot advance the step.
  if (reset) {
    restart_position(s);
  } else if (stop) {
    c.playing = 0;
    c.run_state = Run::Stopped;
    // Drops the entry pulse that an advance at the end of the previous sample may have left.
    c.entered_trigger = 0;
  } else if (triggered >= 0) {
    c.step = static_cast<std::uint8_t>(triggered);
    enter(s, Entry::Jump, false);
  } else if (s.index_connected) {
    const std::uint8_t i = index_step(inputs[3], c.count);
    // The first sample enters the step even if the index already matches, so its duration and mode
    // are set.
    if (i != c.step || c.entered == 0) {
      c.step = i;
      enter(s, Entry::Jump, false);
    }
    if (play) resume();
  } else if (play) {
    switch (c.run_state) {
      // Play after a stop continues at the same step and phase.
      case Run::Playing:
      case Run::Stopped:
        c.playing = 1;
        c.run_state = Run::Playing;
        break;
      // A halted sequence has to leave its stop step, or it would halt there again. advance may
      // clear the playing flag set here if it finds the end.
      case Run::Halted:
        c.playing = 1;
        advance(s, false);
        break;
      default: restart_position(s); break;
    }
  } else if (run && c.playing != 0) {
    // The first start enters the reset step. With a clock cabled it waits for an edge, and that
    // edge enters the step instead of moving past it.
    if (c.entered != 0) {
      if (clock) advance(s, false);
    } else if (!s.clock_connected || clock) {
      restart_position(s);
    }
  }

  // 9. Outputs from the current step.
  const SequenceStep& r = record(s, c.step);
  const float offset = std::isfinite(inputs[4]) ? inputs[4] : 0.0f;
  const float rate = base::fclamp(c.rate + offset, 0.0f, 1000.0f);
  float gate = 0.0f;
  double progress = 0.0;
  // A skip step entered by a jump runs out its duration with the gate low.
  const bool running = run && c.entered != 0 && c.playing != 0;
  const bool sounding = running && c.entered_mode == Mode::Normal;
  bool completed = false;
  if (running && !s.clock_connected) {
    const double fraction = static_cast<double>(base::fclamp(r.gate, 0.0f, 1.0f));
    // Gate 0.5 on a duration of 48000 stays high until the phase reaches 24000, which is 6000
    // samples at rate 4. At rate 0 the gate is low.
    gate = sounding && rate > 0.0f && fraction * c.duration > c.phase ? 1.0f : 0.0f;
    progress = c.phase / c.duration;
    // Compensated summation of the rate.
    const double y = static_cast<double>(rate) - c.compensation;
    const double t = c.phase + y;
    c.compensation = (t - c.phase) - y;
    c.phase = t;
    if (c.phase >= c.duration) {
      // The remainder stays in the phase and carries into the next step. With the index cabled the
      // phase just starts over on the same step.
      c.phase -= c.duration;
      completed = !s.index_connected;
    }
  } else if (running) {
    // Under an external clock the gate follows the latched clock level, so the pulse width sets
    // the gate length.
    gate = sounding && c.clock_latch != 0 ? 1.0f : 0.0f;
  } else if (!s.clock_connected) {
    progress = c.phase / c.duration;
  }
  const std::uint8_t shown = c.step;
  outputs[0] = r.values[0] * controls[8] + controls[11];
  outputs[1] = r.values[1] * controls[9] + controls[12];
  outputs[2] = r.values[2] * controls[10] + controls[13];
  outputs[3] = static_cast<float>(shown);
  outputs[4] = gate;
  outputs[5] = static_cast<float>(c.entered_trigger);
  outputs[6] = static_cast<float>(c.wrapped_trigger);
  outputs[7] = c.playing != 0 ? 0.0f : 1.0f;
  outputs[8] = static_cast<float>(progress);
  outputs[9] = static_cast<float>(c.finished_trigger);
  // Just the current step's flag is written here, so the others keep what the caller put in the
  // buffer.
  if (run && 10u + shown < outputs.size()) outputs[10 + shown] = 1.0f;
  // Clearing must come after the outputs and before the advance below, whose flags belong to the
  // next sample.
  c.entered_trigger = 0;
  c.wrapped_trigger = 0;
  c.finished_trigger = 0;
  // The internal clock's completion advances after the outputs, carrying
  // the remainder: the new step shows from the next sample.
  if (completed) advance(s, true);
}

}  // namespace synth
