/*
 * Stands in for a real instrument under an engine, so tests can see what MPE messages turn into.
 * The builder makes one instrument for each track, hands ownership to the engine and keeps a plain
 * pointer to it for the test. Note starts and releases then maintain the list of sounding
 * identities, from which silence, voice count and note activity are all answered. The two
 * capability flags decide what the instrument claims to support.
 */
#pragma once
// An instrument for MPE tests: it keeps the identified notes it was given,
// one voice each, and records the rest of what reached it.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "synth/engine/engine.hpp"

namespace synth::test {

struct NoteInstrument final : InstrumentContract {
  bool mpe = true;
  bool identified = true;
  std::vector<std::uint64_t> notes;
  std::vector<IdentifiedNoteEvent> events;
  std::optional<NoteExpression> global;
  int all_sound_offs = 0;
  std::optional<bool> hold;

  // Room for 256 entries is taken up front so that recording stays free of allocation while a test
  // counts allocations.
  NoteInstrument() {
    notes.reserve(256);
    events.reserve(256);
  }

  bool supports_mpe() const noexcept override { return mpe; }
  // The value is stored even when the instrument reports that it does not support MPE.
  bool apply_global_expression(const NoteExpression& e) noexcept override {
    global = e;
    return mpe;
  }
  bool supports_identified_notes() const noexcept override { return identified; }
  bool handle_identified_event(const IdentifiedNoteEvent& event) noexcept override {
    // Recording stops at the reserved capacity instead of growing; later events still update the
    // note list.
    if (events.size() < events.capacity()) events.push_back(event);
    if (const auto* start = event.start()) {
      notes.push_back(start->note_id);
      return true;
    }
    if (const auto* release = std::get_if<IdentifiedNoteEvent::Release>(&event.kind)) {
      // Releasing an unknown identity changes nothing and still returns true.
      std::erase(notes, release->note_id);
      return true;
    }
    return true;
  }
  bool is_identified_note_active(std::uint64_t id) const noexcept override {
    return std::find(notes.begin(), notes.end(), id) != notes.end();
  }
  void note_on(std::uint8_t, float, float) noexcept override {}
  void note_off(std::uint8_t) noexcept override {}
  void set_hold(bool on) noexcept override { hold = on; }
  void all_notes_off() noexcept override { notes.clear(); }
  // Counted apart from all_notes_off, which also empties the list, so a test can tell which of the
  // two arrived.
  void all_sound_off() noexcept override {
    notes.clear();
    ++all_sound_offs;
  }
  void apply_control(const InstrumentControl&) noexcept override {}
  void render(std::span<float>, std::span<float>) noexcept override {}
  void set_transport(const VoiceTransport&) noexcept override {}
  bool is_silent() const noexcept override { return notes.empty(); }
  std::uint64_t active_voice_count() const noexcept override { return notes.size(); }
  bool is_key_sounding(std::uint8_t) const noexcept override { return false; }
  bool reuses_sounding_key() const noexcept override { return false; }
  void reset() noexcept override { notes.clear(); }
};

// Builds one NoteInstrument per track; `plain` tracks take neither MPE nor
// identified notes.
struct NoteInstrumentBuilder final : InstrumentBuilder {
  // Indexed by build order; a track past the end is capable.
  std::vector<bool> plain;
  // These pointers own nothing and dangle once the engine that holds the instruments is gone.
  std::vector<NoteInstrument*> built;

  // Sample rate, request and pool are ignored, so the instruments never charge the pool and tests
  // can compare its total with the receivers' storage alone.
  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(float, const InstrumentBuildRequest&,
                                                                          const dsp::ResourcePool*) override {
    auto instrument = std::make_unique<NoteInstrument>();
    // The current size of the built list is this track's index, so the lookup must come before the
    // push below.
    if (built.size() < plain.size() && plain[built.size()]) instrument->mpe = instrument->identified = false;
    built.push_back(instrument.get());
    return instrument;
  }
};

// Reusing a builder for a second engine appends to its list, so index 0 still means the first
// engine's track 0 unless the list is cleared.
inline SynthEngine note_engine(NoteInstrumentBuilder& builder, std::size_t tracks,
                               std::optional<dsp::ResourcePool> pool = std::nullopt, std::uint64_t voice_limit = 0) {
  EngineSettings settings;
  settings.tracks.resize(tracks);
  settings.voice_limit = voice_limit;
  return std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::move(pool), builder));
}

}  // namespace synth::test
