/*
 * Steps through up to 32 control values, driven by clock edges or by its own rate, and returns the
 * current value with a gate. The state carries the step index, the clock level and the running
 * phase from one sample to the next.
 */
#include "synth/modular/nodes/clock/step_clock.hpp"

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

constexpr std::uint64_t kMaxSteps = 32;

}  // namespace

std::pair<float, float> step_clock::process(StepClockState& s, std::span<const float> in, std::span<const float> c,
                                            bool clock_input, float sample_rate) noexcept {
  if (in.size() < 2 || c.size() < 3 + kMaxSteps) base::invariant_failure_abort("step sequencer reads 2 inputs and 35 controls");
  // The domain keeps "Steps" in 1..32; a count outside it (a NaN reads 0)
  // is held there rather than dividing by zero.
  std::uint64_t steps = base::saturating_cast<std::uint64_t>(c[1]);
  if (steps < 1) steps = 1;
  if (steps > kMaxSteps) steps = kMaxSteps;
  // A shorter sequence folds the index back: step 6 of a sequence cut to four becomes 2.
  s.index %= steps;
  // The negated test also treats NaN as disabled. Phase and clock level stay frozen meanwhile.
  if (!(in[1] >= 0.5f)) return {c[3 + s.index], 0.0f};
  const std::uint64_t next = s.index + 1 == steps ? 0 : s.index + 1;

  if (clock_input) {
    const bool high = in[0] >= 0.5f;
    if (high && s.previous_clock == 0) {
      // The first edge after a reset plays step 0.
      if (s.armed != 0) {
        s.index = next;
      } else {
        s.armed = 1;
      }
    }
    s.previous_clock = high ? 1 : 0;
    return {c[3 + s.index], high ? 1.0f : 0.0f};
  }

  const double rate = static_cast<double>(base::fsanitize(c[0], 4.0f, 0.0f, 40.0f));
  const double fraction = static_cast<double>(base::fsanitize(c[2], 0.5f, 0.01f, 0.99f));
  const double period = static_cast<double>(sample_rate);
  // The phase counts up to the sample rate: at 48000 and 4 steps per second a step lasts 12000
  // samples, and a fraction of 0.5 holds the gate for 6000.
  const float gate = s.phase < fraction * period && rate > 0.0 ? 1.0f : 0.0f;
  const float value = c[3 + s.index];
  // Compensated summation: the rounding error of one addition is taken off the next, so small
  // rates do not drift.
  const double d = rate - s.compensation;
  const double t = s.phase + d;
  s.compensation = (t - s.phase) - d;
  s.phase = t;
  if (s.phase >= period) {
    s.phase -= period;
    s.index = next;
  }
  return {value, gate};
}

void step_clock::reset(StepClockState& state) noexcept { state = StepClockState{}; }

void step_clock::copy_from_checkpoint(StepClockState& live, const StepClockState& twin) noexcept { live = twin; }

}  // namespace synth
