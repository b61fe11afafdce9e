#pragma once
// One internal sample of a voice's binary64 graph: the performance signals,
// the tuning offset and the pitch delivery's frequency, the wide voice
// frame, the unit-delay passes, every node in compiled order through the
// wide dispatcher, the history and the transport; the stereo result
// rounded to binary32. Four forms: with or without the history (a timed or
// an untimed patch), for the block kernels (whose fallback runs the inlined
// binary32 body) or for the checked frame render (whose fallback runs the
// checked routine and can report a node's fault). Render thread only; no
// allocation, no lock.
#include <cstdint>
#include <expected>
#include <span>

#include "fx/smoother.hpp"
#include "synth/instruments/contract/render_fault.hpp"
#include "synth/modular/performance/signals.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/runtime/wide_carrier.hpp"
#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

// What the binary64 step reads and advances of a voice. The voice fills it
// with references to its own fields.
struct WideGraphVoice {
  const CompiledPatch& program;
  // Null for a voice without a carrier ("construction bound wide graph").
  Binary64Carrier* carrier;
  std::span<NodeRuntime> nodes;
  PerformanceSignals& signals;
  fx::OnePoleSmoother& tuning_offset;
  bool& tuning_offset_active;
  // The master tuning offset target, semitones.
  double tuning_offset_target;
  bool gate;
  float velocity;
  VoiceTransport& transport;
  bool has_tempo_node;
  float internal_rate;
  // The voice's number in its bank, for fault reports.
  std::optional<std::uint8_t> voice_index;
  // Receives the work of checked sources (the checked form); none discards it.
  RenderWorkCounters* work = nullptr;
  // The last values of ports that earlier ports of their node read; none
  // for a graph without such ports.
  PortCarry* port_carry = nullptr;
};

struct StereoSample {
  float left = 0.0f;
  float right = 0.0f;
};

// A node's fault with the identity of the failing node.
struct WideStepFault {
  NodeId node = 0;
  InstrumentRenderFault fault;
};

using WideStepResult = std::expected<StereoSample, WideStepFault>;

// `Timed`: the history form ("wide transport", "compiled wide timing");
// `Checked`: the checked frame render's form.
template <bool Timed, bool Checked>
struct WideEpoch {
  static WideStepResult step(WideGraphVoice& voice) noexcept;
};

extern template struct WideEpoch<true, false>;
extern template struct WideEpoch<true, true>;
extern template struct WideEpoch<false, false>;
extern template struct WideEpoch<false, true>;

namespace voice_transport {
// One internal sample of a voice's transport: the 128-bit frame counter
// advances by 1; at its maximum the anchor absorbs tempo x 2^128 /
// (60 x rate) and the counter restarts at 1.
void advance_frame(VoiceTransport& transport) noexcept;
}  // namespace voice_transport

}  // namespace synth
