// bench-deps: synth-engine
// MPE input through the engine: one block's worth of 256 channel messages
// (pitch bends, pressure and timbre on the member channels, and note-off /
// note-on pairs) reaching an engine whose MPE input sounds 128 notes, 64 in
// each zone's track, every note's expression update dispatched to its track. Target: under 2 % of the
// 5.33 ms callback of a 256-frame block at 48 kHz, that is 107 us per
// iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>

#include "synth/engine/mpe/host.hpp"

namespace {

using namespace synth;

// Keeps up to 256 identified notes and answers the engine's questions.
struct HeldNotes final : InstrumentContract {
  std::array<std::uint64_t, 256> notes{};
  std::size_t count = 0;
  float expression_sum = 0.0f;

  bool supports_mpe() const noexcept override { return true; }
  bool apply_global_expression(const NoteExpression&) noexcept override { return true; }
  bool supports_identified_notes() const noexcept override { return true; }
  bool handle_identified_event(const IdentifiedNoteEvent& event) noexcept override {
    if (const auto* start = event.start()) {
      if (count == notes.size()) return false;
      notes[count++] = start->note_id;
    } else if (const auto* release = std::get_if<IdentifiedNoteEvent::Release>(&event.kind)) {
      const auto end = notes.begin() + count;
      const auto it = std::find(notes.begin(), end, release->note_id);
      if (it != end) {
        *it = notes[--count];
      }
    } else if (const auto* update = std::get_if<IdentifiedNoteEvent::ExpressionUpdate>(&event.kind)) {
      expression_sum += update->expression.pitch_offset;
    }
    return true;
  }
  bool is_identified_note_active(std::uint64_t id) const noexcept override {
    return std::find(notes.begin(), notes.begin() + count, id) != notes.begin() + count;
  }
  void note_on(std::uint8_t, float, float) noexcept override {}
  void note_off(std::uint8_t) noexcept override {}
  void all_notes_off() noexcept override { count = 0; }
  void all_sound_off() noexcept override { count = 0; }
  void apply_control(const InstrumentControl&) noexcept override {}
  void render(std::span<float>, std::span<float>) noexcept override {}
  void set_transport(const VoiceTransport&) noexcept override {}
  bool is_silent() const noexcept override { return count == 0; }
  std::uint64_t active_voice_count() const noexcept override { return count; }
  bool is_key_sounding(std::uint8_t) const noexcept override { return false; }
  bool reuses_sounding_key() const noexcept override { return false; }
  void reset() noexcept override { count = 0; }
};

struct MpeBuilder final : InstrumentBuilder {
  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(float, const InstrumentBuildRequest&,
                                                                          const dsp::ResourcePool*) override {
    return std::make_unique<HeldNotes>();
  }
};

constexpr std::uint32_t message(std::uint8_t kind, std::uint8_t channel, std::uint8_t d1, std::uint8_t d2) {
  return std::uint32_t{kind} | std::uint32_t{channel} << 8 | std::uint32_t{d1} << 16 | std::uint32_t{d2} << 24;
}

// state.range(0): 1 with a note-off / note-on pair in every eight messages,
// 0 with expression messages only.
void BM_MpeBlockWith128Notes(benchmark::State& state) {
  const bool note_pairs = state.range(0) != 0;
  MpeBuilder builder;
  EngineSettings settings;
  settings.tracks.resize(2);
  auto built = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  auto installed = MidiInputHost::install(std::move(*built), {{7, 7, 0, 0, 1}});
  if (!installed) {
    state.SkipWithError("the MIDI input host did not install");
    return;
  }
  SynthEngine& engine = *installed;
  // 64 notes over the 7 member channels of each zone.
  for (int i = 0; i < 128; ++i) {
    (void)MidiInputHost::apply_message(engine, 0, message(1, 1 + i % 14, 40 + i / 14, 100));
  }
  if (engine.telemetry()->midi_input_status[0].load()->receiver.sounding_notes != 128) {
    state.SkipWithError("128 notes did not start");
    return;
  }
  std::array<std::uint32_t, 256> block{};
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto channel = static_cast<std::uint8_t>(1 + i % 14);
    const auto value = static_cast<std::uint8_t>(i % 128);
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        block[i] = 6u | std::uint32_t{channel} << 8 | std::uint32_t(i * 61 % 16384) << 16;
        break;
      case 3:
        block[i] = message(5, channel, value, 0);
        break;
      case 4:
        block[i] = message(3, channel, 74, value);
        break;
      case 5:
      case 6:
        block[i] = 6u | std::uint32_t{channel} << 8 | std::uint32_t(8192 + i) << 16;
        break;
      default: {
        if (!note_pairs) {
          block[i] = message(5, channel, value, 0);
          break;
        }
        // A note-off and a note-on on the same key keep 128 notes sounding.
        const auto key = static_cast<std::uint8_t>(40 + (i / 8) % 8);
        block[i - 1] = message(0, channel, key, 0);
        block[i] = message(1, channel, key, 90);
        break;
      }
    }
  }
  for (auto _ : state) {
    for (const std::uint32_t m : block) benchmark::DoNotOptimize(MidiInputHost::apply_message(engine, 0, m));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
  const MpeStatus status = engine.telemetry()->midi_input_status[0].load()->receiver;
  state.counters["notes"] = status.sounding_notes;
  state.counters["unmatched"] = static_cast<double>(status.unmatched_offs);
  state.counters["refused"] = static_cast<double>(status.refused_notes);
}
BENCHMARK(BM_MpeBlockWith128Notes)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
