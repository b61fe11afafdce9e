#pragma once
// Gathering a node's inputs for one sample: each cabled port sums its
// cables (gain x signal + offset), sanitised into [-1e6, 1e6] with
// non-finite sums 0; an unconnected port takes its compiled default. The
// timed form reads delayed cables and a delayed gate from the history.
#include <cstdint>
#include <span>
#include <vector>

#include "synth/modular/nodes/state/voice_frame.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/signal_range.hpp"

namespace synth {

namespace voice_inputs {
// Writes one value per port into `scratch` (which holds at least as many).
void gather(const InputPorts& ports, std::span<const float> signals, const VoiceFrame& frame,
            std::span<float> scratch) noexcept;
}  // namespace voice_inputs

// The plan of a voice's history buffer.
struct TimingPlan {
  std::uint32_t history_length = 0;
  std::uint32_t capacity = 0;
};

// The history of delayed signals of one voice.
class TimingState {
 public:
  // The plan must agree with the program's transport binding; a zero-filled
  // history, write index 0, mask = capacity - 1.
  static TimingState create(const TimingPlan& plan, const CompiledPatch& program);

  // As `voice_inputs::gather`, but a cable with delay d > 0 reads
  // history[base + ((write index - d) AND mask)], and an unconnected gate
  // port with a gate delay d > 0 reads the gate history (which needs a
  // transport of kind 1).
  void gather_inputs(const InputPorts& ports, const TransportBinding& transport, std::span<const float> signals,
                     const VoiceFrame& frame, std::span<float> scratch) const noexcept;

  // Copies the twin's history, write index and mask; the lengths must agree.
  void copy_from_checkpoint(const TimingState& twin) noexcept;

  std::span<float> history() noexcept { return history_; }
  std::span<const float> history() const noexcept { return history_; }
  std::uint32_t write_index() const noexcept { return write_index_; }
  std::uint32_t mask() const noexcept { return mask_; }
  void set_write_index(std::uint32_t index) noexcept { write_index_ = index; }

 private:
  std::vector<float> history_;
  std::uint32_t write_index_ = 0;
  std::uint32_t mask_ = 0;
};

}  // namespace synth
