#include "synth/engine/applied_command.hpp"

#include "synth/engine/command.hpp"

namespace synth {

void AppliedCommandTrace::push(std::uint64_t base_frame, const TimedEngineCommand& command) noexcept {
  const EngineCommand& body = command.body;
  if (body.kind > engine_command::kEffectReset) return;
  if (entries_.size() >= kCapacity) {
    overflow_ = true;
    return;
  }
  AppliedCommand entry;
  std::uint64_t frame = 0;
  entry.frame = __builtin_add_overflow(base_frame, command.offset, &frame) ? UINT64_MAX : frame;
  if (body.kind == engine_command::kTrack) {
    entry.string = body.track;
    switch (body.track_command) {
      case TrackCommand::kNoteOn:
        entry.action = {AppliedAction::Kind::Attack, body.key, body.detune_cents, body.velocity};
        break;
      case TrackCommand::kNoteOff:
        entry.action = {AppliedAction::Kind::Release, body.key};
        break;
      case TrackCommand::kAllSoundOff:
        entry.action = {AppliedAction::Kind::Choke};
        break;
      default:
        entry.action = {AppliedAction::Kind::Unexpected};
        break;
    }
  }
  entries_.push_back(entry);
}

}  // namespace synth
