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
#include "synth/engine/effects/engine_effects.hpp"
#include "synth/instruments/contract/graph_work.hpp"
#include "synth/engine/outcome.hpp"
#include "synth/engine/replacement/group.hpp"
#include "synth/errors/texts.hpp"
#include "synth/factory/factory.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/engine/source/source_program.hpp"
#include "synth/engine/string_group.hpp"
#include "synth/engine/schedule/sequence/player.hpp"
#include "synth/engine/mpe/status.hpp"
#include "synth/scene_records/notes.hpp"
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

struct TimedEngineCommand;
class AppliedCommandTrace;
namespace render_loop {
struct Access;
}  // namespace render_loop

struct SequencerState {
  std::uint64_t loop_active = 0;
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t position = 0;
  float sample_rate = 48000.0f;
  bool running = false;

  // SetLoop stores both ends and makes the loop active exactly when it is
  // enabled and end > start; Play and Stop set and clear running; Seek sets
  // the position.
  void apply(const SequencerCommand& command) noexcept;
};

struct TrackSettings {
  InstrumentBuildRequest instrument;
  SequencerNotes sequence;
  float gain = 1.0f;
  // A scene tells a track without a note list from one with an empty list;
  // the engine plays both alike.
  bool has_notes = true;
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
  // Frames of the installed insert effects (0 without a rack).
  std::atomic<std::uint64_t> effect_latency{0};
  // One entry per MPE input number up to the largest configured one, with
  // the reservation that admitted the array.
  std::vector<PublishedMpeInputStatus> midi_input_status;
  std::optional<dsp::ResourceReservation> midi_input_reservation;
};

struct EngineTrack {
  std::optional<GraphWork> work_model;
  SequencePlayer player;
  TrackAlignment aligner;
  std::unique_ptr<InstrumentContract> instrument;
  fx::OnePoleSmoother gain_smoother;
  std::uint64_t generation = 0;
  std::uint32_t global_expression_present = 0;
  NoteExpression global_expression{};
  float gain = 1.0f;
  bool muted = false;
  bool hold = false;
  // Old-tail slots (empty until replacement is enabled): replaced
  // instruments that still sound.
  std::vector<std::optional<ReplacementTail>> tails;

  // Voices of the instrument and of the track's old tails.
  std::uint64_t active_voices() const noexcept;
  // The work of the track's old tails; none when one of them has no model.
  std::optional<GraphWork> old_tails_graph_work() const noexcept;
};

// New per-track sequences, and what the sequencer does with them: the
// entries' sequences are swapped with the tracks' own, so after the install
// each entry holds the sequence its track played before.
struct TrackSequenceEntry {
  std::uint8_t track = 0;
  SequencerNotes sequence;
};

struct TrackSequenceBlock {
  enum class Run : std::uint8_t { Unchanged, Stop, Start };

  std::span<TrackSequenceEntry> entries;
  std::optional<std::uint64_t> position;
  Run run = Run::Unchanged;
};

// What a staged step delivered: the frames completed before a stop (all of
// them without one) and the stop, if any. The stop's frame is filled in by
// the render loop.
struct StagedStepResult {
  std::uint64_t frames = 0;
  std::optional<StagedStopReport> stop;
  bool from_tail = false;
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

  // Applies one command at the current frame. Commands never fail: a command
  // naming a track, receiver or effect the engine lacks, or carrying a value
  // it cannot use, changes nothing.
  void apply_command(const EngineCommand& command) noexcept;
  // Releases held sequence keys where the command needs it, then applies it.
  void apply_sequencer_command(const SequencerCommand& command) noexcept;
  // Swaps in the block's sequences (the previous ones go back into the
  // block, never freed here), then applies its position and run request.
  void install_track_sequences(TrackSequenceBlock& block) noexcept;
  // Moves a running sequencer on by `frames`, wrapping at the loop end.
  void advance_sequencer(std::uint64_t frames) noexcept;

  // Offline rendering of one block: refuses an out-of-order command list
  // (kind 3) before touching the engine, else renders it through the render
  // loop with the caller's staged block record. The observed form appends
  // every applied command to the trace at base_frame plus its offset.
  BlockOutcome process_block_checked(std::span<float> left, std::span<float> right,
                                     std::span<const TimedEngineCommand> commands,
                                     StagedBlockRecord& staged) noexcept;
  BlockOutcome process_block_checked_observed(std::span<float> left, std::span<float> right,
                                              std::span<const TimedEngineCommand> commands, StagedBlockRecord& staged,
                                              AppliedCommandTrace& trace, std::uint64_t base_frame) noexcept;

  // True when a track instrument offers a staged renderer.
  bool has_staged_renderer() noexcept;
  // Steps every staged renderer frame by frame through `frames` frames and
  // stops at the first frame one of them cannot produce.
  StagedStepResult staged_step(std::uint32_t frames, StagedBlockRecord& record) noexcept;

  const BlockOutcome& last_outcome() const noexcept { return last_outcome_; }
  std::uint64_t blocks_rendered() const noexcept { return blocks_rendered_; }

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
  bool replacement_enabled() const noexcept { return replacement_.state != ReplacementReceiver::State::Disabled; }
  const ReplacementReceiver& replacement() const noexcept { return replacement_; }

  // Cold, once, before the first block: fixes the old-tail capacity and the
  // largest latency a replacement may bring, and delays every track to the
  // common latency ceiling. On a refusal the engine is destroyed.
  static std::expected<SynthEngine, TrackReplacementError> enable_track_replacement(SynthEngine engine,
                                                                                    std::uint64_t tail_capacity,
                                                                                    float latency_reservation);
  // The control side's handle on the replacement stream; none while
  // replacement is not enabled.
  std::optional<ReplacementPublisher> replacement_publisher() const;
  // True when no instrument, alignment, old tail, insert chain or rack stage
  // holds sound.
  bool is_silent() const noexcept;
  // False for a track that does not exist.
  bool track_is_sounding(std::size_t track) const noexcept;
  // Voices of every track's instrument and old tails.
  std::uint64_t active_voice_count() const noexcept;
  std::span<const float> left_scratch() const noexcept { return left_scratch_; }
  std::span<const float> right_scratch() const noexcept { return right_scratch_; }
  const std::optional<dsp::ResourcePool>& pool() const noexcept { return pool_; }
  // The MPE receivers by input number; an unconfigured input's slot is null.
  std::span<const std::unique_ptr<MpeReceiver>> midi_inputs() const noexcept { return midi_inputs_; }

  // Insert effects, their rack and the effect channel.
  EngineEffects& effects() noexcept { return effects_; }
  const EngineEffects& effects() const noexcept { return effects_; }
  // Block start: from now on the engine counts as rendering.
  void mark_rendered() noexcept { has_rendered_ = true; }

 private:
  friend struct render_loop::Access;

  friend struct MidiInputHost;
  friend struct ReplacementAccess;
  SynthEngine() = default;

  // Where received effect hand-offs and committed replacements join the
  // block; sets the has-rendered flag.
  void begin_block() noexcept;
  // Kinds 10 and 11: the MPE input receivers.
  void apply_mpe_command(const EngineCommand& command) noexcept;
  // Kinds 19 and 20: the insert effect runtimes and the bus of the effect
  // rack.
  void apply_effect_command(const EngineCommand& command) noexcept;
  void set_track_mute(std::uint8_t track, bool muted) noexcept;
  // Releases every held key of every track's player without a budget.
  void release_sequence_keys() noexcept;
  // Plays the notes due at the sequencer position on every unmuted track.
  void sequence_pass() noexcept;
  // The longest step from `pos` the sequencer and the commands allow.
  std::uint64_t step_length(std::uint64_t remaining, const TimedEngineCommand* next, std::uint64_t pos) const noexcept;
  // The master gain and soft clip over one step.
  void master_stage(std::span<float> left, std::span<float> right) noexcept;
  void advance_clock(std::uint64_t frames) noexcept;
  void publish_block_end(bool interrupted) noexcept;

  std::uint64_t total_active_voices() const noexcept;
  bool dispatch_through_slot(EngineTrack& track, std::size_t index, const TrackCommand& command) noexcept;

  std::vector<float> left_scratch_;
  std::vector<float> right_scratch_;
  StringTrackGroup string_group_;
  VoiceTransport clock_;
  VoiceTransport initial_clock_;
  std::optional<GraphWorkBudget> budget_;
  fx::OnePoleSmoother master_gain_smoother_;
  std::uint64_t longest_sequence_ = 0;
  std::uint64_t voice_limit_ = 128;
  std::uint64_t blocks_rendered_ = 0;
  BlockOutcome last_outcome_;
  StagedBlockRecord live_staged_;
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
  ReplacementReceiver replacement_;
  EngineEffects effects_;
};

namespace build {
// Construction without a pool, which cannot fail; a failure is a broken
// invariant.
SynthEngine build_engine(float sample_rate, EngineSettings settings);
}  // namespace build

}  // namespace synth
