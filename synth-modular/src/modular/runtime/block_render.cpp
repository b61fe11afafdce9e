// The block render of an ordinary modular graph: per output frame the node
// graph runs 1, 2 or 4 times (at the internal rate), each run one sub-step
// of performance signals, frequency, voice frame, unit-delay passes, node
// pass, history and transport; the output return folds the sub-samples
// into one frame with the voice gain, and a choked voice fades out and
// resets. Four instances (mono or poly frequency, with or without the
// history buffer) so that the per-sample loop does not branch on either.
#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/laws/envelope.hpp"
#include "synth/modular/runtime/dispatch/dispatch_body.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/pitch_delivery.hpp"

namespace synth {

namespace {

[[noreturn]] void broken_render(const char* message) noexcept { base::invariant_failure_abort(message); }

}  // namespace

// A node's delayed signals go into the history at the sub-step's index.
void ModularVoice::record(TimingState& timing, std::span<const SignalHistory> pairs) noexcept {
  const std::span<float> history = timing.history();
  const std::uint32_t w = timing.write_index();
  for (const SignalHistory& h : pairs) history[h.history_offset + w] = signals_[h.signal_slot];
}

float ModularVoice::equal_tempered(float pitch) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(pitch);
  if (bits == et_pitch_bits_) return et_frequency_;
  const float x = std::isfinite(pitch) ? base::fclamp(pitch, -150.0f, 150.0f) : 69.0f;
  et_pitch_bits_ = bits;
  et_frequency_ = 440.0f * std::exp2((x - 69.0f) / 12.0f);
  return et_frequency_;
}

float ModularVoice::offset_frequency(double reference, double semitones) noexcept {
  const std::uint64_t r = std::bit_cast<std::uint64_t>(reference);
  const std::uint64_t s = std::bit_cast<std::uint64_t>(semitones);
  if (r == cache_reference_bits_ && s == cache_offset_bits_) return cache_frequency_;
  const double factor = std::isfinite(semitones) ? std::exp2(semitones / 12.0) : 1.0;
  cache_reference_bits_ = r;
  cache_offset_bits_ = s;
  cache_frequency_ = static_cast<float>(base::fclamp(reference * factor, 1e-6, 1e6));
  return cache_frequency_;
}

float ModularVoice::mono_frequency(float signal0) noexcept {
  const double glided = glide_->sample();
  const double offset = tuning_active_ ? tuning_.step() : 0.0;
  return offset_frequency(440.0, glided + static_cast<double>(signal0) + offset);
}

float ModularVoice::poly_frequency(float signal0) noexcept {
  if (!tuning_active_) return equal_tempered(note_pitch_ + signal0);
  const double offset = tuning_.step();
  if (program_->standard_key_table) {
    const float f = equal_tempered(note_pitch_ + signal0);
    if (offset != 0.0) return offset_frequency(static_cast<double>(f), offset);
    // Settled at zero: the offset smoother rests until the target moves.
    tuning_active_ = tuning_offset_ != 0.0;
    return f;
  }
  return offset_frequency(key_frequency_, offset + (static_cast<double>(signal0) + bend_));
}

float ModularVoice::frame_gain() noexcept {
  const float amount = velocity_smoother_.step();
  const float v = base::fsanitize(velocity_, 0.0f, 0.0f, 1.0f);
  const float velocity_factor = 1.0f + amount * (v * v - 1.0f);
  const float level = static_cast<float>(envelope_law::step(envelope_));
  const float gain = gain_smoother_.step();
  return velocity_factor * (level * gain);
}

void ModularVoice::finish_frame(std::span<const float> left_sub, std::span<const float> right_sub, float& left,
                                float& right) noexcept {
  const float gain = frame_gain();
  const auto [l, r] = output_.render(left_sub, right_sub, gain, fade_gain_);
  if (fading_) {
    fade_gain_ *= fade_factor_;
    if (fade_gain_ <= 0.001f) reset();
  }
  left += l;
  right += r;
}

// One sub-step of the graph: the binary64 step when the voice has a carrier,
// else performance signals, frequency, voice frame, unit-delay passes, the
// node pass, history and transport. `Checked` runs each node through the
// dispatcher routine, which reports a node's fault; then the sub-step ends
// at the failing node.
template <bool Mono, bool Timed, bool Checked>
[[gnu::always_inline]] inline WideStepResult ModularVoice::substep(RenderWorkCounters* work) noexcept {
  const CompiledPatch& program = *program_;
  if (carrier_) {
    WideGraphVoice view = wide_view();
    view.work = work;
    const WideStepResult sample =
        carrier_->history ? WideEpoch<true, Checked>::step(view) : WideEpoch<false, Checked>::step(view);
    if constexpr (!Checked) {
      if (!sample) broken_render("internal error: entered unreachable code: ordinary graphs contain no checked source");
    }
    return sample;
  }
  // Performance signals: the global smoothers step every sub-step; a
  // note with its own expression reads the layered values instead.
  std::array<float, 4> s{};
  for (std::size_t j = 0; j < 4; ++j) s[j] = performance_.step_binary32(j);
  if (performance_.per_note()) {
    for (std::size_t j = 0; j < 4; ++j) s[j] = performance_.value_at(j);
  }
  const float frequency = Mono ? mono_frequency(s[0]) : poly_frequency(s[0]);
  const VoiceFrame frame{&transport_, frequency, note_pitch_, gate_ ? 1.0f : 0.0f, velocity_, s[1], s[2], s[0], s[3]};

  TimingState* timing = nullptr;
  const TransportBinding* binding = nullptr;
  if constexpr (Timed) {
    if (!timing_) broken_render("internal error: entered unreachable code: timed loop owns transport");
    if (!program.transport) broken_render("internal error: entered unreachable code: compiled transport");
    timing = &*timing_;
    binding = &*program.transport;
    if (binding->kind == 1) timing->history()[binding->gate_slot + timing->write_index()] = frame.gate;
  }

  // Unit delays show the value they took in the previous sub-step.
  for (const std::uint32_t index : program.unit_delays) {
    const UnitDelayState* held = nodes_[index].state.get<UnitDelayState>();
    signals_[program.nodes[index].output_offset] = held != nullptr ? held->held : 0.0f;
    if constexpr (Timed) record(*timing, program.histories_of(program.nodes[index]));
  }

  for (const std::uint32_t index : program.evaluation_order) {
    const CompiledNode& row = program.nodes[index];
    NodeRuntime& node = nodes_[index];
    if (row.input_count > scratch_.size()) broken_render("assertion failed: node inputs fit the voice's input scratch");
    const std::span<float> inputs = std::span<float>(scratch_).first(row.input_count);
    const std::span<float> carry = port_carry_.narrow(index);
    if constexpr (Timed) {
      timing->gather_inputs(row.input_ports(), *binding, signals_, frame, inputs, carry);
    } else {
      voice_inputs::gather(row.input_ports(), signals_, frame, inputs, carry);
    }
    bool changed = false;
    // The flag beside the controls, not the overlay's own far in the record.
    if (node.has_overlay) {
      node.overlay->load_bases(node.controls);
      if (node.pending.any()) node.smooth();
      node.overlay->apply(node.controls, signals_);
      changed = true;
    } else if (node.pending.any()) {
      node.smooth();
      changed = true;
    }
    const std::span<float> outputs = std::span<float>(signals_).subspan(row.output_offset, row.output_count);
    if constexpr (Checked) {
      // Only a node that can fail leaves the loop for the dispatcher
      // routine; the others run inlined as in the ordinary render.
      if (node_dispatch::needs_checked_entry(node)) {
        const std::optional<std::uint8_t> voice =
            voice_ <= 255 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(voice_)) : std::nullopt;
        const DispatchStatus status = dispatch_node_f32(node, inputs, changed, frame, row.clock_input, internal_rate_,
                                                        outputs, {voice, row.identity, work});
        if (!status) return std::unexpected(WideStepFault{row.identity, status.error()});
      } else {
        node_dispatch::run_f32(node, inputs, changed, frame, row.clock_input, internal_rate_, outputs);
      }
    } else {
      node_dispatch::run_f32(node, inputs, changed, frame, row.clock_input, internal_rate_, outputs);
    }
    if constexpr (Timed) record(*timing, program.histories_of(row));
  }

  // Unit delays take their input for the next sub-step.
  for (const std::uint32_t index : program.unit_delays) {
    const CompiledNode& row = program.nodes[index];
    if (row.input_count > scratch_.size() || row.input_count == 0) {
      broken_render("assertion failed: node inputs fit the voice's input scratch");
    }
    const std::span<float> inputs = std::span<float>(scratch_).first(row.input_count);
    const std::span<float> carry = port_carry_.narrow(index);
    if constexpr (Timed) {
      timing->gather_inputs(row.input_ports(), *binding, signals_, frame, inputs, carry);
    } else {
      voice_inputs::gather(row.input_ports(), signals_, frame, inputs, carry);
    }
    if (UnitDelayState* held = nodes_[index].state.get<UnitDelayState>()) held->held = sanitize_signal(inputs[0]);
  }

  if constexpr (Timed) timing->set_write_index((timing->write_index() + 1) & timing->mask());
  if (has_tempo_node_ && transport_.running != 0) voice_transport::advance_frame(transport_);
  return StereoSample{signals_[output_left_], signals_[output_right_]};
}

template <bool Mono, bool Timed>
void ModularVoice::render_ordinary(std::span<float> left, std::span<float> right) noexcept {
  if constexpr (Mono) {
    if (!glide_) broken_render("internal error: entered unreachable code: mono topology constructs one glide");
  }
  const std::size_t frames = left.size() < right.size() ? left.size() : right.size();
  const std::size_t subs = sub_steps_;
  for (std::size_t i = 0; i < frames; ++i) {
    if (!is_sounding()) return;
    std::array<float, 4> left_sub{};
    std::array<float, 4> right_sub{};
    for (std::size_t k = 0; k < subs; ++k) {
      const WideStepResult sample = substep<Mono, Timed, false>(nullptr);
      left_sub[k] = sample->left;
      right_sub[k] = sample->right;
    }
    finish_frame(std::span<const float>(left_sub.data(), subs), std::span<const float>(right_sub.data(), subs), left[i],
                 right[i]);
  }
}

template <bool Mono, bool Timed>
FrameResult ModularVoice::checked_frame(float& left, float& right, RenderWorkCounters* work) noexcept {
  if constexpr (Mono) {
    if (!glide_) broken_render("internal error: entered unreachable code: mono topology constructs one glide");
  }
  if (!is_sounding()) return FrameRendered{false};
  const std::size_t subs = sub_steps_;
  std::array<float, 4> left_sub{};
  std::array<float, 4> right_sub{};
  for (std::size_t k = 0; k < subs; ++k) {
    const WideStepResult sample = substep<Mono, Timed, true>(work);
    if (!sample) {
      return std::unexpected(FrameFault{sample.error().node, sample.error().fault, static_cast<std::uint8_t>(k)});
    }
    left_sub[k] = sample->left;
    right_sub[k] = sample->right;
  }
  float l = 0.0f;
  float r = 0.0f;
  finish_frame(std::span<const float>(left_sub.data(), subs), std::span<const float>(right_sub.data(), subs), l, r);
  left = l;
  right = r;
  if (is_sounding()) rendered_ = true;
  return FrameRendered{true};
}

FrameResult ModularVoice::render_checked_frame(float& left, float& right, RenderWorkCounters* work) noexcept {
  if (glide_) return timing_ ? checked_frame<true, true>(left, right, work) : checked_frame<true, false>(left, right, work);
  return timing_ ? checked_frame<false, true>(left, right, work) : checked_frame<false, false>(left, right, work);
}

template void ModularVoice::render_ordinary<false, false>(std::span<float>, std::span<float>) noexcept;
template void ModularVoice::render_ordinary<true, false>(std::span<float>, std::span<float>) noexcept;
template void ModularVoice::render_ordinary<false, true>(std::span<float>, std::span<float>) noexcept;
template void ModularVoice::render_ordinary<true, true>(std::span<float>, std::span<float>) noexcept;

void ModularVoice::render_block(std::span<float> left, std::span<float> right) noexcept {
  const bool was_sounding = is_sounding();
  if (glide_) {
    if (timing_) {
      render_ordinary<true, true>(left, right);
    } else {
      render_ordinary<true, false>(left, right);
    }
  } else if (timing_) {
    render_ordinary<false, true>(left, right);
  } else {
    render_ordinary<false, false>(left, right);
  }
  if (was_sounding && !left.empty() && !right.empty() && is_sounding()) rendered_ = true;
}

}  // namespace synth
