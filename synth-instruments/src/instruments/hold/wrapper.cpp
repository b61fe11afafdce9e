/*
 * Adds hold to an instrument that has none of its own by keeping releases back and sending them
 * when hold ends. Releases by key wait as flags in held_keys_, releases by note id in the
 * deferred_ table, and set_hold(false) plays both out to the inner instrument. If the inner
 * instrument handles hold itself, note and hold calls go to it at once. The remaining queries and
 * controls are forwarded unchanged.
 */
#include "synth/instruments/hold/wrapper.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace synth {

// Needs a non-null instrument, and inner_ must be declared before native_hold_, whose initializer
// reads through it.
HoldWrapper::HoldWrapper(std::unique_ptr<InstrumentContract> inner) noexcept
    : inner_(std::move(inner)), native_hold_(inner_->handles_hold()) {}

// True for a key whose release is waiting, not for one merely pressed. Keys past the end share the
// last slot.
bool HoldWrapper::is_key_held(std::uint8_t key) const noexcept {
  return held_keys_[std::min<std::size_t>(key, kHeldKeyCount - 1)] != 0;
}

// Drops the waiting releases without sending them, so callers follow it with a call that stops or
// resets the inner instrument.
void HoldWrapper::clear() noexcept {
  hold_ = false;
  held_keys_.fill(0);
  deferred_.fill(DeferredRelease{});
}

const MappingOwner* HoldWrapper::mapping_owner() const noexcept { return inner_->mapping_owner(); }
bool HoldWrapper::admit_staged_storage() noexcept { return inner_->admit_staged_storage(); }
std::expected<bool, AdmissionError> HoldWrapper::try_admit_staged_storage() noexcept {
  return inner_->try_admit_staged_storage();
}
StagedBlockRender* HoldWrapper::staged_block_render() noexcept { return inner_->staged_block_render(); }
std::expected<void, ProbeError> HoldWrapper::probe(const ProbeRequest& request,
                                                   CompactProbeRecord& result) const noexcept {
  return inner_->probe(request, result);
}
std::expected<void, ProbeError> HoldWrapper::probe_full(const ProbeRequest& request,
                                                        ProbeRecord& record) const noexcept {
  return inner_->probe_full(request, record);
}
std::optional<GraphWork> HoldWrapper::graph_work_model() const noexcept { return inner_->graph_work_model(); }
std::expected<void, MappingContinuationError> HoldWrapper::preflight_mapping(
    const MappingContinuation& continuation) noexcept {
  return inner_->preflight_mapping(continuation);
}
std::expected<void, MappingContinuationError> HoldWrapper::apply_mapping(
    const MappingContinuation& continuation) noexcept {
  return inner_->apply_mapping(continuation);
}
bool HoldWrapper::supports_mpe() const noexcept { return inner_->supports_mpe(); }
bool HoldWrapper::apply_global_expression(const NoteExpression& expression) noexcept {
  return inner_->apply_global_expression(expression);
}
bool HoldWrapper::supports_identified_notes() const noexcept { return inner_->supports_identified_notes(); }
bool HoldWrapper::is_identified_note_active(std::uint64_t note_id) const noexcept {
  return inner_->is_identified_note_active(note_id);
}
float HoldWrapper::latency_samples() const noexcept { return inner_->latency_samples(); }
bool HoldWrapper::reuses_voice_for_note_on() const noexcept { return inner_->reuses_voice_for_note_on(); }
void HoldWrapper::apply_control(const InstrumentControl& control) noexcept { inner_->apply_control(control); }
void HoldWrapper::render(std::span<float> left, std::span<float> right) noexcept { inner_->render(left, right); }
void HoldWrapper::set_transport(const VoiceTransport& transport) noexcept { inner_->set_transport(transport); }
bool HoldWrapper::is_silent() const noexcept { return inner_->is_silent(); }
std::uint64_t HoldWrapper::active_voice_count() const noexcept { return inner_->active_voice_count(); }
bool HoldWrapper::is_key_sounding(std::uint8_t key) const noexcept { return inner_->is_key_sounding(key); }
bool HoldWrapper::reuses_sounding_key() const noexcept { return inner_->reuses_sounding_key(); }

void HoldWrapper::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  key = std::min<std::uint8_t>(key, kHeldKeyCount - 1);
  // Striking a key again cancels its waiting release; otherwise the end of hold would cut off the
  // new note. A velocity whose byte is 0 counts as a release.
  if (velocity_byte(velocity) != 0) {
    held_keys_[key] = 0;
    inner_->note_on(key, detune_cents, velocity);
    return;
  }
  if (!native_hold_ && hold_) {
    held_keys_[key] = 1;
    return;
  }
  inner_->note_off(key);
}

void HoldWrapper::note_off(std::uint8_t key) noexcept {
  key = std::min<std::uint8_t>(key, kHeldKeyCount - 1);
  if (!native_hold_ && hold_) {
    held_keys_[key] = 1;
    return;
  }
  inner_->note_off(key);
}

void HoldWrapper::set_hold(bool on) noexcept {
  if (native_hold_) {
    inner_->set_hold(on);
    return;
  }
  // A repeated value does nothing, so a second hold-on keeps the waiting releases.
  if (on == hold_) return;
  if (on) {
    hold_ = true;
    inner_->set_hold(true);
    return;
  }
  for (std::size_t key = 0; key < kHeldKeyCount; ++key) {
    const bool held = held_keys_[key] != 0;
    held_keys_[key] = 0;
    // Goes straight to the inner instrument, since this class's own note_off would store the
    // release again while hold_ is still set.
    if (held) inner_->note_off(static_cast<std::uint8_t>(key));
  }
  // The table is copied and emptied before the first release is sent, so the loop works on a fixed
  // list.
  const DeferredReleaseTable pending = deferred_;
  deferred_.fill(DeferredRelease{});
  for (const DeferredRelease& entry : pending) {
    if (entry.occupied != 0) inner_->handle_identified_event({IdentifiedNoteEvent::Release{entry.note_id}});
  }
  // Hold is lifted last, after the inner instrument has received every waiting release.
  hold_ = false;
  inner_->set_hold(false);
}

// The result says whether the release was stored or, without hold, whether the instrument accepted
// it.
bool HoldWrapper::release_identified(std::uint64_t note_id) noexcept {
  if (hold_) return defer_identified_release(deferred_, note_id, *inner_);
  return inner_->handle_identified_event({IdentifiedNoteEvent::Release{note_id}});
}

// Handles starts and releases for an instrument without hold of its own; other kinds of event pass
// through. A start whose velocity byte is 0 is treated as a release.
bool HoldWrapper::handle_identified_event(const IdentifiedNoteEvent& event) noexcept {
  if (native_hold_) return inner_->handle_identified_event(event);
  if (const IdentifiedNoteEvent::Start* start = event.start()) {
    if (velocity_byte(start->velocity) == 0) return release_identified(start->note_id);
    // The old release is dropped only after the instrument accepts the start. If it refuses, the
    // earlier note with this id still gets its release when hold ends.
    if (!inner_->handle_identified_event(event)) return false;
    for (DeferredRelease& entry : deferred_) {
      if (entry.occupied != 0 && entry.note_id == start->note_id) entry = DeferredRelease{};
    }
    return true;
  }
  if (const auto* release = std::get_if<IdentifiedNoteEvent::Release>(&event.kind); release != nullptr && hold_) {
    return defer_identified_release(deferred_, release->note_id, *inner_);
  }
  return inner_->handle_identified_event(event);
}

void HoldWrapper::all_notes_off() noexcept {
  // Forgetting the waiting releases first means a later end of hold cannot send them to notes
  // started since.
  clear();
  inner_->all_notes_off();
}

void HoldWrapper::all_sound_off() noexcept {
  clear();
  inner_->all_sound_off();
}

void HoldWrapper::reset() noexcept {
  clear();
  inner_->reset();
}

}  // namespace synth
