// Old tails: replaced instruments that keep sounding on their track until
// they are silent, and the engine-wide answers that count them.
#include "base/invariant.hpp"
#include "synth/engine/render_loop.hpp"
#include "synth/engine/replacement.hpp"

namespace synth {

namespace {

// Declared noreturn because tail_of goes straight on to hand out the entry after its check, with
// no fallback value for a bad one.
[[noreturn]] void mapping_in_tail_storage() noexcept {
  base::invariant_failure_abort("internal error: entered unreachable code: mapping owners never enter old-tail storage");
}

// Checked view of an occupied slot: the entry must not be a mapping and must carry both an
// instrument and an alignment, or the call does not come back. Callers can therefore dereference
// both without testing. The work model is not part of the check. The result is const, so functions
// that change a tail call this for the check alone and then go through slot->entry().
const ReplacementMember& tail_of(const ReplacementTail& lease) noexcept {
  const ReplacementMember& tail = lease.entry();
  if (tail.is_mapping() || !tail.instrument || !tail.alignment) mapping_in_tail_storage();
  return tail;
}

// Shared body of the plain and the staged variant, which differ in the flag and in the render
// function passed in. Tails are added onto what the destination already holds, one after another,
// so the same work buffers serve them all. A null transport leaves the instruments with the one
// they have.
template <class RenderSource>
void render_tails(EngineTrack& track, std::span<float> work_left, std::span<float> work_right,
                  std::span<float> destination_left, std::span<float> destination_right,
                  const VoiceTransport* transport, bool staged, RenderSource render_source) noexcept {
  for (auto& slot : track.tails) {
    if (!slot) continue;
    ReplacementMember& tail = slot->entry();
    tail_of(*slot);
    // In a staged block, an instrument with a staged renderer was given the clock in begin_block
    // and has already produced its frames, so setting the transport here would come too late for
    // them.
    if (transport != nullptr && !(staged && tail.instrument->staged_block_render() != nullptr)) {
      tail.instrument->set_transport(*transport);
    }
    // The tail brings its own gain smoother and alignment, so mixing it does not step the smoother
    // or the delay line of the track's current instrument.
    const TrackSource source{*tail.instrument, *tail.alignment, tail.gain_state};
    render_source(source, work_left, work_right, destination_left, destination_right);
    // Retired at the end of the block it went silent in; the group's memory
    // goes back to the control side through the mailbox.
    if (tail_is_silent(tail)) slot.reset();
  }
}

}  // namespace

// Both halves must have run out: an instrument that has stopped while its delay line still holds
// signal counts as sounding, and dropping it then would cut off the delayed end. A missing
// instrument counts as silent, a missing alignment as holding nothing.
bool tail_is_silent(const ReplacementMember& tail) noexcept {
  if (!tail.instrument) return true;
  return tail.instrument->is_silent() && !(tail.alignment && tail.alignment->holds_signal());
}

void render_old_tails(EngineTrack& track, std::span<float> work_left, std::span<float> work_right,
                      std::span<float> destination_left, std::span<float> destination_right,
                      const VoiceTransport* transport) noexcept {
  render_tails(track, work_left, work_right, destination_left, destination_right, transport, false,
               render_track_source);
}

void render_old_tails_staged(EngineTrack& track, std::span<float> work_left, std::span<float> work_right,
                             std::span<float> destination_left, std::span<float> destination_right,
                             const VoiceTransport* transport) noexcept {
  render_tails(track, work_left, work_right, destination_left, destination_right, transport, true,
               render_track_source_staged);
}

std::uint64_t old_tails_active_voice_count(const EngineTrack& track) noexcept {
  std::uint64_t total = 0;
  for (const auto& slot : track.tails) {
    if (!slot) continue;
    // The builtin returns true when the sum wraps and leaves the wrapped value in total, so the
    // saturated answer is returned directly.
    if (__builtin_add_overflow(total, tail_of(*slot).instrument->active_voice_count(), &total)) return UINT64_MAX;
  }
  return total;
}

// Adds up each tail's work model scaled by its active voices, saturating. Without tails the answer
// is a default GraphWork, not nullopt.
std::optional<GraphWork> old_tails_graph_work(const EngineTrack& track) noexcept {
  GraphWork total;
  for (const auto& slot : track.tails) {
    if (!slot) continue;
    const ReplacementMember& tail = tail_of(*slot);
    // One tail of unknown cost makes the whole sum unknown; skipping it would report too little
    // work.
    if (!tail.work_model) return std::nullopt;
    total = total.saturating_add(tail.work_model->saturating_scale(tail.instrument->active_voice_count()));
  }
  return total;
}

// Moves just the targets. The smoothers themselves are stepped or advanced while the tails are
// mixed.
void set_old_tails_gain(EngineTrack& track, double gain) noexcept {
  for (auto& slot : track.tails) {
    if (!slot) continue;
    tail_of(*slot);
    slot->entry().gain_state.set_target(gain);
  }
}

// The slots stay occupied here; render_tails empties each one after a later step in which the tail
// proves silent.
void old_tails_all_sound_off(EngineTrack& track) noexcept {
  for (auto& slot : track.tails) {
    if (!slot) continue;
    tail_of(*slot);
    slot->entry().instrument->all_sound_off();
  }
}

bool old_tails_play_identified_note(const EngineTrack& track, std::uint64_t note_id) noexcept {
  for (const auto& slot : track.tails) {
    if (slot && tail_of(*slot).instrument->is_identified_note_active(note_id)) return true;
  }
  return false;
}

// Current instrument plus old tails, saturating at UINT64_MAX like the tail count it builds on.
std::uint64_t EngineTrack::active_voices() const noexcept {
  std::uint64_t total = instrument->active_voice_count();
  if (__builtin_add_overflow(total, old_tails_active_voice_count(*this), &total)) return UINT64_MAX;
  return total;
}

std::optional<GraphWork> EngineTrack::old_tails_graph_work() const noexcept { return synth::old_tails_graph_work(*this); }

// Looks at the instrument, its aligner and the tails, not at effects. A track whose insert chain
// is still ringing can thus answer false here while is_silent also answers false. An index past
// the last track is not sounding.
bool SynthEngine::track_is_sounding(std::size_t index) const noexcept {
  if (index >= tracks_.size()) return false;
  const EngineTrack& track = tracks_[index];
  if (!track.instrument->is_silent() || track.aligner.holds_signal()) return true;
  for (const auto& slot : track.tails) {
    if (slot && !tail_is_silent(tail_of(*slot))) return true;
  }
  return false;
}

// Needs silence along the whole signal path: instruments, aligners, tails, insert chains, the
// rack's bus and its alignment stages. The first source still holding sound ends the search.
bool SynthEngine::is_silent() const noexcept {
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const EngineTrack& track = tracks_[i];
    if (!track.instrument->is_silent() || track.aligner.holds_signal()) return false;
    for (const auto& slot : track.tails) {
      if (slot && !tail_is_silent(tail_of(*slot))) return false;
    }
    if (const fx::EffectGraphRuntime* chain = effects_.chain(i); chain != nullptr && !chain->is_silent()) return false;
  }
  if (const EffectRack* rack = effects_.rack()) {
    if (rack->bus && !rack->bus->is_silent()) return false;
    // The stages are checked even when the rack has no bus, since each can hold delayed samples of
    // its own.
    for (const TrackAlignment& stage : rack->stages) {
      if (stage.holds_signal()) return false;
    }
  }
  return true;
}

std::uint64_t SynthEngine::active_voice_count() const noexcept { return total_active_voices(); }

}  // namespace synth
