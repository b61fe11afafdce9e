#pragma once
// Scripted instruments and engines for render-loop tests: an instrument that
// logs what reached it in a fixed array (so that logging allocates nothing)
// and adds a constant level while a note sounds, and a staged instrument
// whose staged renderer stops at a chosen attempt.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/contract/staged.hpp"

namespace synth::test {

struct LogEntry {
  enum Kind : std::uint8_t { NoteOn, NoteOff, AllNotesOff, AllSoundOff, Render, Transport, Control };
  Kind kind = Render;
  std::uint64_t value = 0;  // key, render length or control kind
};

struct LoopInstrument : InstrumentContract {
  static constexpr std::size_t kLogCapacity = 512;

  // Answers.
  float level = 0.25f;
  bool mpe = false;
  bool always_sounding = false;
  std::array<bool, 128> keys{};
  std::uint64_t sounding = 0;

  // What reached it.
  std::array<LogEntry, kLogCapacity> log{};
  std::size_t logged = 0;
  std::size_t note_ons = 0;
  std::size_t note_offs = 0;
  std::size_t all_notes_offs = 0;
  std::size_t transports = 0;
  std::size_t controls = 0;

  void note(LogEntry::Kind kind, std::uint64_t value) noexcept {
    if (logged < kLogCapacity) log[logged++] = {kind, value};
  }
  std::vector<std::uint64_t> renders() const {
    std::vector<std::uint64_t> lengths;
    for (std::size_t i = 0; i < logged; ++i) {
      if (log[i].kind == LogEntry::Render) lengths.push_back(log[i].value);
    }
    return lengths;
  }
  std::vector<LogEntry::Kind> kinds() const {
    std::vector<LogEntry::Kind> out;
    for (std::size_t i = 0; i < logged; ++i) {
      if (log[i].kind != LogEntry::Transport) out.push_back(log[i].kind);
    }
    return out;
  }

  bool supports_mpe() const noexcept override { return mpe; }
  void note_on(std::uint8_t key, float, float) noexcept override {
    ++note_ons;
    note(LogEntry::NoteOn, key);
    if (!keys[key]) ++sounding;
    keys[key] = true;
  }
  void note_off(std::uint8_t key) noexcept override {
    ++note_offs;
    note(LogEntry::NoteOff, key);
    if (keys[key]) --sounding;
    keys[key] = false;
  }
  void all_notes_off() noexcept override {
    ++all_notes_offs;
    note(LogEntry::AllNotesOff, 0);
  }
  void all_sound_off() noexcept override { note(LogEntry::AllSoundOff, 0); }
  void apply_control(const InstrumentControl& control) noexcept override {
    ++controls;
    note(LogEntry::Control, control.kind);
  }
  void render(std::span<float> left, std::span<float> right) noexcept override {
    note(LogEntry::Render, left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] += level;
      right[i] -= level;
    }
  }
  void set_transport(const VoiceTransport&) noexcept override {
    ++transports;
    note(LogEntry::Transport, 0);
  }
  bool is_silent() const noexcept override { return !always_sounding && sounding == 0; }
  std::uint64_t active_voice_count() const noexcept override { return sounding; }
  bool is_key_sounding(std::uint8_t key) const noexcept override { return keys[key & 127]; }
  void reset() noexcept override {}
};

// An instrument that renders only in staged blocks. Its staged renderer
// commits a ramp; the attempt numbered `stop_at` within a block fails.
struct StagedInstrument final : LoopInstrument, StagedBlockRender {
  std::uint64_t stop_at = UINT64_MAX;
  std::int64_t length_error_left = 0;
  std::int64_t length_error_right = 0;
  std::array<float, 256> committed_left{};
  std::array<float, 256> committed_right{};
  std::uint32_t frames = 0;
  std::uint32_t committed = 0;
  std::uint64_t attempts = 0;
  std::uint64_t discards = 0;
  std::uint64_t begins = 0;
  bool pending = false;

  StagedBlockRender* staged_block_render() noexcept override { return this; }
  void begin_block(const VoiceTransport&, std::uint32_t n) noexcept override {
    ++begins;
    frames = n;
    committed = 0;
    attempts = 0;
    pending = false;
  }
  StagedFrameResult attempt_frame() noexcept override {
    if (attempts++ == stop_at) {
      InstrumentRenderFault fault;
      fault.voice = 2;
      fault.cause.kind = InstrumentRenderCause::NonfiniteSample{};
      return {fault};
    }
    pending = true;
    return {};
  }
  void commit_frame() noexcept override {
    committed_left[committed] = 0.001f * static_cast<float>(committed + 1);
    committed_right[committed] = -committed_left[committed];
    ++committed;
    pending = false;
  }
  void discard_frame() noexcept override {
    ++discards;
    pending = false;
  }
  StagedFrames rendered_frames() const noexcept override {
    return {std::span<const float>(committed_left.data(), committed + length_error_left),
            std::span<const float>(committed_right.data(), committed + length_error_right), false};
  }
};

// Hands out prepared instruments, one per track, in order.
struct PreparedBuilder final : InstrumentBuilder {
  std::vector<std::unique_ptr<InstrumentContract>> instruments;
  std::size_t next = 0;

  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(float, const InstrumentBuildRequest&,
                                                                          const dsp::ResourcePool*) override {
    return std::move(instruments.at(next++));
  }
};

// An engine over `count` logging instruments (a pointer to each stays in
// `out`), with the track sequences given.
inline SynthEngine loop_engine(std::vector<LoopInstrument*>& out, std::size_t count,
                               std::vector<SequencerNotes> sequences = {}) {
  PreparedBuilder builder;
  EngineSettings settings;
  settings.tracks.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto instrument = std::make_unique<LoopInstrument>();
    out.push_back(instrument.get());
    builder.instruments.push_back(std::move(instrument));
    if (i < sequences.size()) settings.tracks[i].sequence = std::move(sequences[i]);
  }
  return std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder));
}

// The threaded tests send an id through a note's velocity as (id + 1) x
// kIdScale, exact for ids below 2^24.
inline constexpr float kIdScale = 1.0f / 16777216.0f;

inline TimedEngineCommand at(std::uint64_t offset, const EngineCommand& body) { return {body, offset}; }

inline TimedEngineCommand note_on_at(std::uint64_t offset, std::uint8_t track, std::uint8_t key,
                                     float velocity = 0.8f) {
  return at(offset, engine_command::track(track, TrackCommand::note_on(key, 0.0f, velocity)));
}

// Renders `frames` frames through the checked block render into zeroed
// buffers that are then dropped.
inline void render_frames(SynthEngine& engine, std::size_t frames, std::vector<TimedEngineCommand> commands = {}) {
  std::vector<float> left(frames), right(frames);
  StagedBlockRecord staged;
  engine.process_block_checked(left, right, commands, staged);
}

}  // namespace synth::test
