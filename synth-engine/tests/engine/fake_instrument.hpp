/*
 * Lets a test set what the engine asks of an instrument and count what the engine sends to it. The
 * two sides are not joined: a note on raises its counter but not the voice count, so a test that
 * needs sounding voices writes the field between calls. Nothing is rendered into the buffers.
 */
#pragma once
// A scripted instrument for engine tests: its answers are fields, and it
// records what reached it.
#include <array>
#include <optional>

#include "dsp/memory/resources.hpp"
#include "synth/instruments/contract/instrument.hpp"

namespace synth::test {

struct FakeInstrument final : InstrumentContract {
  // Answers.
  float latency = 0.0f;
  std::optional<GraphWork> model;
  std::uint64_t voices = 0;
  bool monophonic_sounding = false;
  bool same_key_reuse = true;
  bool identified = true;
  std::optional<std::uint64_t> active_note;
  std::array<bool, 128> sounding{};
  // Storage admitted for it, released with it.
  std::optional<dsp::ResourceReservation> reservation;

  // What reached it.
  int note_ons = 0;
  int note_offs = 0;
  int identified_events = 0;
  int transports = 0;
  int all_notes_offs = 0;
  int all_sound_offs = 0;
  // Empty until set_hold is called, which tells a hold of false from no call at all.
  std::optional<bool> hold;

  std::optional<GraphWork> graph_work_model() const noexcept override { return model; }
  bool supports_identified_notes() const noexcept override { return identified; }
  bool handle_identified_event(const IdentifiedNoteEvent&) noexcept override {
    // Accepts each kind of event alike, so a false from the engine's dispatch is the engine's own
    // refusal.
    ++identified_events;
    return true;
  }
  // An empty active_note equals no id.
  bool is_identified_note_active(std::uint64_t id) const noexcept override { return active_note == id; }
  float latency_samples() const noexcept override { return latency; }
  void note_on(std::uint8_t, float, float) noexcept override { ++note_ons; }
  void note_off(std::uint8_t) noexcept override { ++note_offs; }
  void set_hold(bool on) noexcept override { hold = on; }
  bool reuses_voice_for_note_on() const noexcept override { return monophonic_sounding; }
  void all_notes_off() noexcept override { ++all_notes_offs; }
  void all_sound_off() noexcept override { ++all_sound_offs; }
  void apply_control(const InstrumentControl&) noexcept override {}
  void render(std::span<float>, std::span<float>) noexcept override {}
  void set_transport(const VoiceTransport&) noexcept override { ++transports; }
  bool is_silent() const noexcept override { return voices == 0; }
  std::uint64_t active_voice_count() const noexcept override { return voices; }
  // The range check comes first, because keys from 128 to 255 would index past the array.
  bool is_key_sounding(std::uint8_t key) const noexcept override { return key < 128 && sounding[key]; }
  bool reuses_sounding_key() const noexcept override { return same_key_reuse; }
  void reset() noexcept override {}
};

}  // namespace synth::test
