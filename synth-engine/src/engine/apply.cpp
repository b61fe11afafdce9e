// Applying engine commands and the sequencer operations they lead to.
#include <cmath>

#include "base/num.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/slot.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/engine/mpe/host.hpp"
#include "engine/engine_limits.hpp"

namespace synth {

void SynthEngine::apply_command(const EngineCommand& command) noexcept {
  const std::uint32_t kind = command.kind;
  if (kind <= engine_command::kMaxInstrumentControl) {
    if (command.track >= tracks_.size()) return;
    EngineTrack& track = tracks_[command.track];
    InstrumentControl control = engine_command::instrument_control(command);
    // The command holds its modular control by value; the instrument reads
    // it through a pointer during this call only.
    ModularControl modular;
    if (engine_command::read_modular_control(command, modular)) {
      control.modular = &modular;
      const auto* expression = std::get_if<NoteExpression>(&modular.payload);
      if (expression != nullptr && track.instrument->supports_mpe()) {
        track.global_expression_present = 1;
        track.global_expression = *expression;
      }
    }
    track.instrument->apply_control(control);
    return;
  }
  switch (kind) {
    case engine_command::kMpeMessage:
    case engine_command::kMpeReset:
      apply_mpe_command(command);
      return;
    case engine_command::kTrack:
      dispatch_track_command(command.track, engine_command::track_command(command));
      return;
    case engine_command::kTrackGain: {
      const float gain = engine_command::gain(command);
      if (command.track >= tracks_.size() || !std::isfinite(gain)) return;
      EngineTrack& track = tracks_[command.track];
      track.gain = base::fclamp(gain, 0.0f, kMaximumGain);
      // The old tails of replaced instruments follow the same target.
      track.gain_smoother.set_target(track.gain);
      set_old_tails_gain(track, track.gain);
      return;
    }
    case engine_command::kMasterGain: {
      const float gain = engine_command::gain(command);
      if (!std::isfinite(gain)) return;
      master_gain_ = base::fclamp(gain, 0.0f, kMaximumGain);
      master_gain_smoother_.set_target(master_gain_);
      return;
    }
    case engine_command::kTrackMute:
      set_track_mute(command.track, engine_command::muted(command));
      return;
    case engine_command::kSequencer:
      if (const auto sequencer = engine_command::sequencer_command(command)) apply_sequencer_command(*sequencer);
      return;
    case engine_command::kTransport:
      if (const auto changed = transport::validate_tempo(clock_, engine_command::transport_change(command))) {
        clock_ = *changed;
      }
      return;
    case engine_command::kEffectParameter:
    case engine_command::kEffectReset:
      apply_effect_command(command);
      return;
    default:
      // Kind 9 does nothing; 13 is unassigned; 21 and 22 are observation
      // records only.
      return;
  }
}

void SynthEngine::apply_mpe_command(const EngineCommand& command) noexcept {
  // A receiver index without a configured input is ignored.
  const std::uint8_t input = engine_command::mpe_receiver(command);
  if (command.kind == engine_command::kMpeMessage) {
    MidiInputHost::apply_message(*this, input, engine_command::mpe_message(command));
  } else {
    MidiInputHost::apply_reset(*this, input);
  }
}

void SynthEngine::apply_effect_command(const EngineCommand& command) noexcept {
  // A missing runtime (no chain on the track, no bus graph) ignores it.
  if (command.kind == engine_command::kEffectParameter) {
    const engine_command::EffectParameter p = engine_command::effect_parameter(command);
    effects_.apply_effect_parameter(p.target, p.track, p.node, p.parameter, p.value);
  } else {
    const engine_command::EffectReset r = engine_command::effect_reset(command);
    effects_.apply_effect_reset(r.target, r.track);
  }
}

void SynthEngine::set_track_mute(std::uint8_t index, bool muted) noexcept {
  if (index >= tracks_.size()) return;
  EngineTrack& track = tracks_[index];
  if (track.muted == muted) return;
  track.muted = muted;
  if (!muted) {
    track.player.move_to(sequencer_.position);
    return;
  }
  EngineInstrumentSlot view = EngineInstrumentSlot::loop_wrap_view(*track.instrument);
  track.player.release_held(view);
  track.instrument->all_notes_off();
  track.hold = false;
}

void SynthEngine::release_sequence_keys() noexcept {
  for (EngineTrack& track : tracks_) {
    EngineInstrumentSlot view = EngineInstrumentSlot::loop_wrap_view(*track.instrument);
    track.player.release_held(view);
  }
}

void SynthEngine::apply_sequencer_command(const SequencerCommand& command) noexcept {
  const bool seek = std::holds_alternative<SequencerCommand::Seek>(command.kind);
  if (seek || std::holds_alternative<SequencerCommand::Stop>(command.kind)) release_sequence_keys();
  sequencer_.apply(command);
  if (seek) {
    for (EngineTrack& track : tracks_) track.player.move_to(sequencer_.position);
  }
}

void SynthEngine::install_track_sequences(TrackSequenceBlock& block) noexcept {
  for (TrackSequenceEntry& entry : block.entries) {
    if (entry.track >= tracks_.size()) continue;
    EngineTrack& track = tracks_[entry.track];
    EngineInstrumentSlot view = EngineInstrumentSlot::loop_wrap_view(*track.instrument);
    entry.sequence = track.player.replace_sequence(std::move(entry.sequence), view);
    track.player.move_to(sequencer_.position);
  }
  std::uint64_t longest = 0;
  for (const EngineTrack& track : tracks_) longest = std::max(longest, track.player.sequence().end);
  longest_sequence_ = longest;
  if (block.position) apply_sequencer_command({SequencerCommand::Seek{*block.position}});
  if (block.run == TrackSequenceBlock::Run::Stop) apply_sequencer_command({SequencerCommand::Stop{}});
  if (block.run == TrackSequenceBlock::Run::Start) apply_sequencer_command({SequencerCommand::Play{}});
}

void SynthEngine::advance_sequencer(std::uint64_t frames) noexcept {
  if (!sequencer_.running) return;
  const std::uint64_t old = sequencer_.position;
  std::uint64_t position = 0;
  if (__builtin_add_overflow(old, frames, &position)) position = UINT64_MAX;
  sequencer_.position = position;
  if (sequencer_.loop_active == 0 || old >= sequencer_.loop_end || position < sequencer_.loop_end) return;
  sequencer_.position = sequencer_.loop_start;
  for (EngineTrack& track : tracks_) {
    EngineInstrumentSlot view = EngineInstrumentSlot::loop_wrap_view(*track.instrument);
    track.player.release_held(view);
    track.player.move_to(sequencer_.loop_start);
  }
}

}  // namespace synth
