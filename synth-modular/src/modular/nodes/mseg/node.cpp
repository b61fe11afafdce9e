/*
 * Adapts a flat span of control values to a segment-envelope engine, with one set of templates
 * serving both the float and the double engine. Controls 0 to 7 are settings, 8 and 9 scale and
 * shift the main output, and three values per segment follow. Rate, mode and segment count are
 * fixed when the engine is built, while settings and segments are written into it again before
 * every step. Callers construct a state first, then process it sample by sample; a note start or a
 * reset also reloads the controls.
 */
#include "synth/modular/nodes/mseg/node.hpp"

#include <array>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

// Eight settings plus the output scale c[8] and offset c[9], which run applies itself, come before
// the first segment.
constexpr std::size_t kFixedControls = 10;

template <typename F>
std::uint8_t byte_of(F x) noexcept {
  // The clamp comes before the cast, so a control of 300 gives 255 and -2 gives 0.
  return base::saturating_cast<std::uint8_t>(base::fclamp(x, F(0), F(255)));
}

template <typename F>
BasicMsegSettings<F> settings_of(std::span<const F> c, F time_offset) noexcept {
  if (c.size() < 8) base::invariant_failure_abort("function generator reads eight settings controls");
  BasicMsegSettings<F> s;
  s.initial_value = c[0];
  // The offset is the one modulated setting: run passes input 4, while build and start pass 0.
  s.time_multiplier = c[1] + time_offset;
  s.first_loop = byte_of(c[3]);
  s.last_loop = byte_of(c[4]);
  s.release_segment = byte_of(c[6]);
  const std::uint8_t loop = byte_of(c[2]);
  // 0 is off and 1 loops while the gate is held; each value from 2 to 255 selects Always.
  s.loop_mode = loop == 0 ? MsegLoopMode::Off : loop == 1 ? MsegLoopMode::WhileGate : MsegLoopMode::Always;
  const std::uint8_t hold = byte_of(c[5]);
  s.hold_enabled = hold != 0 ? 1 : 0;
  // The hold control counts segments from one and keeps 0 for "no hold". A control of 3 enables a
  // hold on segment 2; a control of 0 wraps to segment 255 together with hold_enabled 0.
  s.hold_segment = static_cast<std::uint8_t>(hold - 1);
  s.restart_level = c[7] >= F(0.5) ? MsegRestartLevel::Initial : MsegRestartLevel::Current;
  return s;
}

template <typename F>
BasicMsegSegment<F> segment_of(std::span<const F> c, std::size_t k) noexcept {
  // Segment 2, for example, occupies controls 16, 17 and 18.
  const std::size_t i = kFixedControls + 3 * k;
  return {c[i], c[i + 1], c[i + 2]};
}

template <typename F>
void require_segments(std::span<const F> c, std::size_t count) noexcept {
  // Four segments need at least 22 controls. The check runs before segment_of, which indexes
  // without a test of its own.
  if (c.size() < kFixedControls + 3 * count) base::invariant_failure_abort("function generator reads its segment controls");
}

template <typename Engine, typename F>
Engine build(float rate, MsegMode mode, std::size_t count, std::span<const F> c) noexcept {
  // Segments beyond the engine's maximum are dropped, and the size check then covers only those
  // kept.
  const std::size_t n = count < kMsegMaxSegments ? count : kMsegMaxSegments;
  require_segments(c, n);
  std::array<typename Engine::Segment, kMsegMaxSegments> segments{};
  for (std::size_t k = 0; k < n; ++k) segments[k] = segment_of(c, k);
  // Only the first n entries are handed over, so the engine's count excludes the unused tail of
  // the array.
  return Engine::create(rate, mode, std::span<const typename Engine::Segment>(segments.data(), n), settings_of(c, F(0)));
}

template <typename Engine, typename F>
void refresh(Engine& e, std::span<const F> c, F time_offset) noexcept {
  // The count comes from the engine, not from the controls, so changing the number of segments
  // needs a new engine.
  require_segments(c, e.segment_count());
  e.apply_settings(settings_of(c, time_offset));
  for (std::size_t k = 0; k < e.segment_count(); ++k) e.set_segment(k, segment_of(c, k));
}

template <typename Engine, typename F, typename Out>
void run(Engine& e, std::span<const F> in, std::span<const F> c, std::span<Out> out) noexcept {
  if (in.size() < 5 || out.size() < 9) base::invariant_failure_abort("function generator reads 5 inputs and writes 9 outputs");
  // Refreshing before the step lets a changed control act on this same sample.
  refresh(e, c, in[4]);
  const MsegOutput o = e.step(in[0], in[1], in[2], in[3]);
  const F level = static_cast<F>(o.level);
  // With level 0.5, scale 2 and offset -1 this writes 0; out[1] carries the unscaled level.
  out[0] = static_cast<Out>(c[8] * level + c[9]);
  out[1] = static_cast<Out>(level);
  out[2] = static_cast<Out>(o.progress);
  // Segment numbers are shifted up by one so that 0 can mean that no segment is valid.
  out[3] = o.segment_valid ? static_cast<Out>(o.segment + 1) : Out(0);
  out[4] = o.active ? Out(1) : Out(0);
  out[5] = o.segment_end ? Out(1) : Out(0);
  out[6] = o.loop_jump ? Out(1) : Out(0);
  out[7] = o.finished ? Out(1) : Out(0);
  out[8] = o.stalled ? Out(1) : Out(0);
}

template <typename Engine, typename F>
void start(Engine& e, std::span<const F> c) noexcept {
  // The controls are loaded first so the engine starts from current values, and the gate is raised
  // before start.
  refresh(e, c, F(0));
  e.set_gate(true);
  e.start();
}

// A fresh engine of the same rate, mode and count holds exactly the rest
// state: level at the initial value, idle, nothing elapsed, curve cleared,
// every latch clear.
template <typename Engine, typename F>
void rest(Engine& e, std::span<const F> c) noexcept {
  // Rate, mode and count are read from the old engine before the assignment replaces it. Building
  // from the current controls makes the rest level follow the present initial value, not the one
  // used at construction.
  e = build<Engine>(static_cast<float>(e.rate()), e.mode(), e.segment_count(), c);
}

}  // namespace

MsegSettings mseg_node::settings_from(std::span<const float> controls, float time_offset) noexcept {
  return settings_of(controls, time_offset);
}
MsegSettings64 mseg_node::settings_from(std::span<const double> controls, double time_offset) noexcept {
  return settings_of(controls, time_offset);
}

FunctionGeneratorState mseg_node::construct(float rate, MsegMode mode, std::size_t count,
                                            std::span<const float> controls) noexcept {
  return {build<MsegEngine>(rate, mode, count, controls)};
}
NativeFunctionState mseg_node::construct(float rate, MsegMode mode, std::size_t count,
                                         std::span<const double> controls) noexcept {
  return {build<MsegEngine64>(rate, mode, count, controls)};
}

void mseg_node::process(FunctionGeneratorState& state, std::span<const float> inputs, std::span<const float> controls,
                        std::span<float> outputs) noexcept {
  run(state.engine, inputs, controls, outputs);
}
void mseg_node::process(NativeFunctionState& state, std::span<const double> inputs, std::span<const double> controls,
                        std::span<double> outputs) noexcept {
  run(state.engine, inputs, controls, outputs);
}

void mseg_node::note_start(FunctionGeneratorState& state, std::span<const float> controls) noexcept {
  start(state.engine, controls);
}
void mseg_node::note_start(NativeFunctionState& state, std::span<const double> controls) noexcept {
  start(state.engine, controls);
}

void mseg_node::reset(FunctionGeneratorState& state, std::span<const float> controls) noexcept { rest(state.engine, controls); }
void mseg_node::reset(NativeFunctionState& state, std::span<const double> controls) noexcept { rest(state.engine, controls); }

void mseg_node::copy_from_checkpoint(FunctionGeneratorState& live, const FunctionGeneratorState& twin) {
  live.engine.copy_from(twin.engine);
}
void mseg_node::copy_from_checkpoint(NativeFunctionState& live, const NativeFunctionState& twin) {
  live.engine.copy_from(twin.engine);
}

}  // namespace synth
