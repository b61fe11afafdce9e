#pragma once
// The synthesizer engine: an ordered set of tracks, each an instrument with
// its gain, latency alignment and sequence, mixed under a master gain.
// Construction is cold and is the only place that allocates the engine's
// state; afterwards one thread owns the engine and nothing it calls
// allocates, blocks or locks. The telemetry record is shared with the output
// layer, which reads it from another thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/smoother.hpp"
#include "synth/engine/alignment.hpp"
#include "synth/engine/graph_work.hpp"
#include "synth/errors/texts.hpp"
#include "synth/instrument/contract/factory.hpp"
#include "synth/instrument/contract/instrument.hpp"
#include "synth/mpe/status.hpp"
#include "synth/scene/notes.hpp"
#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

struct SequencerCommand {
  // The loop region is active exactly when enabled and end > start.
  struct SetLoop {
    bool enabled;
    std::uint64_t start;
    std::uint64_t end;
    friend constexpr bool operator==(const SetLoop&, const SetLoop&) = default;
  };
  struct Play {
    friend constexpr bool operator==(const Play&, const Play&) = default;
  };
  struct Stop {
    friend constexpr bool operator==(const Stop&, const Stop&) = default;
  };
  struct Seek {
    std::uint64_t position;
    friend constexpr bool operator==(const Seek&, const Seek&) = default;
  };
  // Members are left without initialisers so the variant can value-initialise
  // its first alternative inside this still incomplete record.
  std::variant<SetLoop, Play, Stop, Seek> kind;

  friend constexpr bool operator==(const SequencerCommand&, const SequencerCommand&) = default;
};

struct SequencerState {
  std::uint64_t loop_active = 0;
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t position = 0;
  float sample_rate = 48000.0f;
  bool running = false;

  void apply(const SequencerCommand& command) noexcept;
};

struct TrackSettings {
  InstrumentBuildRequest instrument;
  SequencerNotes sequence;
  float gain = 1.0f;
};

struct EngineSettings {
  SequencerCommand sequencer;
  std::optional<TransportUpdate> transport;
  std::vector<TrackSettings> tracks;
  std::uint64_t voice_limit = 0;  // 0: the default
  float master_gain = 1.0f;
};

// One note-level event for one track. Types 0..6 carry the identified-note
// event whose tag is the type (0 retrigger, 3 note-on with an update layer).
struct TrackCommand {
  struct NoteOn {
    float detune_cents = 0.0f;
    float velocity = 0.0f;
    std::uint8_t key = 0;
  };
  struct NoteOff {
    std::uint8_t key = 0;
  };
  struct Hold {
    bool on = false;
  };
  struct None {};

  static constexpr std::uint8_t kNoteOn = 7;
  static constexpr std::uint8_t kNoteOff = 8;
  static constexpr std::uint8_t kHold = 9;
  static constexpr std::uint8_t kAllNotesOff = 10;
  static constexpr std::uint8_t kAllSoundOff = 11;

  std::uint8_t type = kAllNotesOff;
  std::variant<None, IdentifiedNoteEvent, NoteOn, NoteOff, Hold> payload;

  static TrackCommand identified(const IdentifiedNoteEvent& event) noexcept { return {event.tag(), event}; }
  static TrackCommand note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
    return {kNoteOn, NoteOn{detune_cents, velocity, key}};
  }
  static TrackCommand note_off(std::uint8_t key) noexcept { return {kNoteOff, NoteOff{key}}; }
  static TrackCommand hold(bool on) noexcept { return {kHold, Hold{on}}; }
  static TrackCommand all_notes_off() noexcept { return {kAllNotesOff, None{}}; }
  static TrackCommand all_sound_off() noexcept { return {kAllSoundOff, None{}}; }
};

// Nineteen work counts and their presence, stored one by one; a reader on
// another thread may see a mix of two publications, never a torn count.
struct PublishedGraphWork {
  std::atomic<bool> present{false};
  std::array<std::atomic<std::uint64_t>, GraphWork::kDimensionCount> counts{};

  void store(const std::optional<GraphWork>& work) noexcept;
  std::optional<GraphWork> load() const noexcept;
};

// The engine's published status. Per-track arrays are sized at construction.
struct EngineTelemetry {
  explicit EngineTelemetry(std::size_t tracks);

  std::vector<std::atomic<bool>> identified_note_support;
  std::vector<std::atomic<bool>> mpe_support;
  std::vector<PublishedGraphWork> track_work;
  std::vector<std::atomic<std::uint64_t>> track_generations;
  std::atomic<double> beat_position{0.0};
  std::atomic<double> tempo{120.0};
  std::atomic<bool> advancing{true};
  PublishedGraphWork work_totals;
  std::atomic<std::uint64_t> sequencer_position{0};
  std::atomic<std::uint64_t> blocks_rendered{0};
  std::atomic<std::uint64_t> interrupted_blocks{0};
  std::atomic<float> latency_ceiling{0.0f};
  std::atomic<std::uint32_t> refused_by_budget{0};
  std::atomic<std::uint32_t> active_voices{0};
  std::atomic<std::uint32_t> refused_notes{0};
  std::atomic<bool> sequencer_running{false};
  // One entry per MPE input number up to the largest configured one, with
  // the reservation that admitted the array.
  std::vector<PublishedMpeInputStatus> midi_input_status;
  std::optional<dsp::ResourceReservation> midi_input_reservation;
};

struct EngineTrack {
  std::optional<GraphWork> work_model;
  SequencerNotes sequence;
  TrackAlignment aligner;
  std::unique_ptr<InstrumentContract> instrument;
  fx::OnePoleSmoother gain_smoother;
  std::uint64_t generation = 0;
  std::uint32_t global_expression_present = 0;
  NoteExpression global_expression{};
  float gain = 1.0f;
  bool muted = false;
  bool hold = false;

  // Voices of the instrument and of the track's old tails.
  std::uint64_t active_voices() const noexcept;
  // The work of the track's old tails; none when one of them has no model.
  std::optional<GraphWork> old_tails_graph_work() const noexcept;
};

// The error of a pooled construction: the factory's or the latency
// aligner's admission error, unchanged, with the track it stopped at.
struct EngineConstructionError {
  enum class Stage : std::uint8_t { Instrument, Alignment };

  Stage stage = Stage::Instrument;
  std::uint64_t track = 0;
  AdmissionError error;

  friend constexpr bool operator==(const EngineConstructionError&, const EngineConstructionError&) = default;
};

std::string_view display_text(const EngineConstructionError& error) noexcept;

// Builds the instrument of one track. Construction uses the instrument
// factory; a host that supplies its own instruments passes another builder.
class InstrumentBuilder {
 public:
  virtual std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(
      float rate, const InstrumentBuildRequest& request, const dsp::ResourcePool* pool) = 0;

 protected:
  ~InstrumentBuilder() = default;
};

struct EngineBudgetSettings;
struct EngineSetupError;

class SynthEngine {
 public:
  static constexpr std::size_t kScratchFrames = 256;

  // The eleven construction steps; with a pool every instrument and latency
  // delay is admitted against it.
  static std::expected<SynthEngine, EngineConstructionError> construct(float sample_rate, EngineSettings settings,
                                                                       std::optional<dsp::ResourcePool> pool);
  static std::expected<SynthEngine, EngineConstructionError> construct(float sample_rate, EngineSettings settings,
                                                                       std::optional<dsp::ResourcePool> pool,
                                                                       InstrumentBuilder& builder);

  // Construction under resource budgets: the settings are checked, then the
  // engine is built and its MPE inputs, graph-work budget, replacement and
  // insert chains are installed in that order (synth/engine/budget.hpp).
  static std::expected<SynthEngine, EngineSetupError> construct_with_budget(const EngineBudgetSettings& budget,
                                                                            float sample_rate, EngineSettings settings,
                                                                            std::optional<dsp::ResourcePool> resolver);

  // The common latency of all tracks, in samples.
  static float target_latency(std::span<const EngineTrack> tracks);

  // Installs a budget (or none); a refusal keeps the previous one.
  std::expected<void, GraphWorkBudgetError> apply_graph_work_budget(std::optional<GraphWorkBudget> budget);
  VoiceWorkAdmission voice_work_admission(std::size_t track) const noexcept;
  std::optional<GraphWork> current_graph_work() const noexcept;
  void publish_graph_work() noexcept;

  // Applies one note-level command to a track; false when the track does not
  // exist, the type is unknown, or as stated per type.
  bool dispatch_track_command(std::uint8_t track, const TrackCommand& command) noexcept;

  float sample_rate() const noexcept { return sample_rate_; }
  std::uint64_t voice_limit() const noexcept { return voice_limit_; }
  float master_gain() const noexcept { return master_gain_; }
  const fx::OnePoleSmoother& master_gain_smoother() const noexcept { return master_gain_smoother_; }
  const VoiceTransport& clock() const noexcept { return clock_; }
  const VoiceTransport& initial_clock() const noexcept { return initial_clock_; }
  const SequencerState& sequencer() const noexcept { return sequencer_; }
  std::uint64_t longest_sequence() const noexcept { return longest_sequence_; }
  const std::optional<GraphWorkBudget>& budget() const noexcept { return budget_; }
  const std::shared_ptr<EngineTelemetry>& telemetry() const noexcept { return telemetry_; }
  std::span<EngineTrack> tracks() noexcept { return tracks_; }
  std::span<const EngineTrack> tracks() const noexcept { return tracks_; }
  std::uint32_t refused_notes() const noexcept { return refused_notes_; }
  std::uint32_t refused_by_budget() const noexcept { return refused_by_budget_; }
  bool has_rendered() const noexcept { return has_rendered_; }
  bool replacement_enabled() const noexcept { return replacement_enabled_; }
  std::span<const float> left_scratch() const noexcept { return left_scratch_; }
  std::span<const float> right_scratch() const noexcept { return right_scratch_; }
  const std::optional<dsp::ResourcePool>& pool() const noexcept { return pool_; }
  // The MPE receivers by input number; an unconfigured input's slot is null.
  std::span<const std::unique_ptr<MpeReceiver>> midi_inputs() const noexcept { return midi_inputs_; }

 private:
  friend struct MidiInputHost;
  SynthEngine() = default;

  std::uint64_t total_active_voices() const noexcept;
  bool dispatch_through_slot(EngineTrack& track, std::size_t index, const TrackCommand& command) noexcept;

  std::vector<float> left_scratch_;
  std::vector<float> right_scratch_;
  VoiceTransport clock_;
  VoiceTransport initial_clock_;
  std::optional<GraphWorkBudget> budget_;
  fx::OnePoleSmoother master_gain_smoother_;
  std::uint64_t longest_sequence_ = 0;
  std::uint64_t voice_limit_ = 128;
  std::uint64_t blocks_rendered_ = 0;
  std::optional<dsp::ResourcePool> pool_;
  std::shared_ptr<EngineTelemetry> telemetry_;
  std::vector<EngineTrack> tracks_;
  std::vector<std::unique_ptr<MpeReceiver>> midi_inputs_;
  std::optional<dsp::ResourceReservation> midi_input_reservation_;
  SequencerState sequencer_;
  SequencerCommand::SetLoop initial_loop_{};
  float sample_rate_ = 48000.0f;
  float master_gain_ = 1.0f;
  std::uint32_t refused_notes_ = 0;
  std::uint32_t refused_by_budget_ = 0;
  bool has_rendered_ = false;
  bool replacement_enabled_ = false;
};

namespace build {
// Construction without a pool, which cannot fail; a failure is a broken
// invariant.
SynthEngine build_engine(float sample_rate, EngineSettings settings);
}  // namespace build

}  // namespace synth
