/*
 * Builds a synth engine from its settings, routes track commands to the instruments and publishes
 * engine state as telemetry. Construction builds the instruments and reads their latencies, aligns
 * all tracks to one shared latency, then fills in the sequencer, telemetry, clock and buffers.
 * After that, a note start passes through a slot that knows the voice limit and the optional work
 * budget, while releases and controls go straight to the instrument. The work sums rely on a rule
 * checked when a budget is accepted: each track then has a work model. Telemetry fields are
 * atomics, so they can be read while the engine writes them.
 */
#include "synth/engine/engine.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/slot.hpp"
#include "engine/engine_limits.hpp"

namespace synth {

namespace {

constexpr double kGainSmoothingMs = 15.0;
constexpr std::uint64_t kDefaultVoiceLimit = 128;
constexpr std::uint64_t kMinimumVoiceLimit = 8;
constexpr std::uint64_t kMaximumVoiceLimit = 1024;
// Room for the 64-tap fractional kernel of every fractionally aligned track.
constexpr float kFractionalHeadroom = 32.0f;

// The finite test comes before the clamp, so NaN and both infinities become 1.0 and not a limit.
// Finite values are clamped: 7.0 gives 4.0 and -1.0 gives 0.0.
float sanitized_gain(float gain) noexcept {
  return base::fclamp(std::isfinite(gain) ? gain : 1.0f, 0.0f, kMaximumGain);
}

class FactoryBuilder final : public InstrumentBuilder {
 public:
  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(
      float rate, const InstrumentBuildRequest& request, const dsp::ResourcePool* pool) override {
    return factory::build_instrument(rate, request, pool, false);
  }
};

}  // namespace

void SequencerState::apply(const SequencerCommand& command) noexcept {
  if (const auto* loop = std::get_if<SequencerCommand::SetLoop>(&command.kind)) {
    // A loop counts as active only if it is enabled and not empty, so start 100 with end 100 turns
    // looping off. The two bounds are stored either way.
    loop_active = loop->enabled && loop->end > loop->start ? 1 : 0;
    loop_start = loop->start;
    loop_end = loop->end;
  } else if (std::holds_alternative<SequencerCommand::Play>(command.kind)) {
    running = true;
  } else if (std::holds_alternative<SequencerCommand::Stop>(command.kind)) {
    running = false;
  } else {
    // Seek is the one alternative left here. A further command kind would need its own branch,
    // since std::get throws on a mismatch and this function is noexcept, which would end the
    // program.
    position = std::get<SequencerCommand::Seek>(command.kind).position;
  }
}

// An absent work total is stored as zero counts with `present` cleared, so no old counts remain
// behind the flag. Each field is atomic on its own and the order is relaxed: a load that overlaps
// a store can combine counts from two publications, so use the result for display and not for
// admission.
void PublishedGraphWork::store(const std::optional<GraphWork>& work) noexcept {
  const GraphWork values = work.value_or(GraphWork{});
  for (std::size_t i = 0; i < GraphWork::kDimensionCount; ++i) counts[i].store(values.counts[i], std::memory_order_relaxed);
  present.store(work.has_value(), std::memory_order_relaxed);
}

std::optional<GraphWork> PublishedGraphWork::load() const noexcept {
  if (!present.load(std::memory_order_relaxed)) return std::nullopt;
  GraphWork work;
  for (std::size_t i = 0; i < GraphWork::kDimensionCount; ++i) work.counts[i] = counts[i].load(std::memory_order_relaxed);
  return work;
}

EngineTelemetry::EngineTelemetry(std::size_t tracks)
    : identified_note_support(tracks), mpe_support(tracks), track_work(tracks), track_generations(tracks) {
  // Stores a present total of zero, so a reader gets zero work and not "unknown" before the first
  // publication.
  work_totals.store(GraphWork{});
}

// The text comes from the inner error alone; a caller that wants to name the stage or the track
// must read those fields itself.
std::string_view display_text(const EngineConstructionError& error) noexcept { return display_text(error.error); }

// Picks the latency that all tracks are delayed to. If each track is a whole number of samples
// behind the longest one, the longest is enough: 10 and 42 give 42. If one difference has a
// fraction, 32 samples are added for the fractional kernel: 10 and 42.5 give 74.5, so the tracks
// are delayed by 64.5 and 32.
float SynthEngine::target_latency(std::span<const EngineTrack> tracks) {
  if (tracks.empty()) return 0.0f;
  float longest = 0.0f;
  for (const EngineTrack& track : tracks) {
    longest = base::fmax(longest, latency::validate_instrument_latency(track.instrument->latency_samples()));
  }
  bool whole = true;
  for (const EngineTrack& track : tracks) {
    const float difference = longest - track.instrument->latency_samples();
    whole = whole && std::floor(difference) == difference;
  }
  if (whole) return longest;
  float target = longest + kFractionalHeadroom;
  // Float addition can round the sum down, which would leave slightly less than the full headroom.
  // Stepping to the next larger float makes up for that.
  if (std::isfinite(target) && target - longest < kFractionalHeadroom) {
    target = std::nextafter(target, std::numeric_limits<float>::infinity());
  }
  return target;
}

std::expected<SynthEngine, EngineConstructionError> SynthEngine::construct(float sample_rate, EngineSettings settings,
                                                                           std::optional<dsp::ResourcePool> pool) {
  FactoryBuilder builder;
  return construct(sample_rate, std::move(settings), std::move(pool), builder);
}

std::expected<SynthEngine, EngineConstructionError> SynthEngine::construct(float sample_rate, EngineSettings settings,
                                                                           std::optional<dsp::ResourcePool> pool,
                                                                           InstrumentBuilder& builder) {
  // The engine is filled in place and returned only when complete. A refused instrument or aligner
  // returns early with the stage and track index, and the tracks built so far are destroyed with
  // the local engine.
  SynthEngine engine;
  engine.sample_rate_ = factory::build_rate(sample_rate);
  const double rate = engine.sample_rate_;
  // Points into the `pool` parameter, so that parameter must stay where it is until the last
  // admission is done. For this reason it is moved into the engine only at the end.
  const dsp::ResourcePool* admit = pool ? &*pool : nullptr;

  engine.tracks_.reserve(settings.tracks.size());
  for (std::size_t i = 0; i < settings.tracks.size(); ++i) {
    TrackSettings& setting = settings.tracks[i];
    auto instrument = builder.build(engine.sample_rate_, setting.instrument, admit);
    if (!instrument) return std::unexpected(EngineConstructionError{EngineConstructionError::Stage::Instrument, i, instrument.error()});
    const float latency = latency::validate_instrument_latency((*instrument)->latency_samples());
    const float gain = sanitized_gain(setting.gain);
    // Read before the sequence is moved into its player below.
    const std::uint64_t sequence_end = setting.sequence.end;
    // Designated initializers run in the order written, so the work model is read from the
    // instrument before the instrument is moved. The aligner is a placeholder with equal latency
    // and target; it carries the track's own latency to the second pass, which replaces it.
    engine.tracks_.push_back(EngineTrack{
        .work_model = (*instrument)->graph_work_model(),
        .player = SequencePlayer(std::move(setting.sequence)),
        .aligner = TrackAlignment::make(latency, latency),
        .instrument = std::move(*instrument),
        .gain_smoother = fx::OnePoleSmoother::make(gain, kGainSmoothingMs, rate),
        .gain = gain,
        .tails = {},
    });
    engine.longest_sequence_ = std::max(engine.longest_sequence_, sequence_end);
  }

  // The target depends on the longest latency, so alignment needs a second pass after all
  // instruments are built.
  const float target = target_latency(engine.tracks_);
  for (std::size_t i = 0; i < engine.tracks_.size(); ++i) {
    EngineTrack& track = engine.tracks_[i];
    auto aligner = TrackAlignment::prepare(track.aligner.latency(), target, admit);
    if (!aligner) return std::unexpected(EngineConstructionError{EngineConstructionError::Stage::Alignment, i, aligner.error()});
    track.aligner = std::move(*aligner);
  }

  // Zero means "use the default" of 128. Other values are kept within 8 to 1024, so 3 becomes 8
  // and 5000 becomes 1024.
  engine.voice_limit_ = settings.voice_limit == 0
                            ? kDefaultVoiceLimit
                            : std::max(kMinimumVoiceLimit, std::min(settings.voice_limit, kMaximumVoiceLimit));
  engine.master_gain_ = sanitized_gain(settings.master_gain);

  engine.sequencer_.sample_rate = engine.sample_rate_;
  engine.sequencer_.apply(settings.sequencer);
  // The initial command may be a Seek, so the players are moved only after it has been applied.
  for (EngineTrack& track : engine.tracks_) track.player.move_to(engine.sequencer_.position);
  engine.initial_loop_ = {engine.sequencer_.loop_active != 0, engine.sequencer_.loop_start, engine.sequencer_.loop_end};

  // Telemetry is sized by the final track count. No second owner may exist until construction
  // ends, because installing MIDI inputs later replaces a vector inside it and checks that the use
  // count is still one.
  engine.telemetry_ = std::make_shared<EngineTelemetry>(engine.tracks_.size());
  EngineTelemetry& telemetry = *engine.telemetry_;
  for (std::size_t i = 0; i < engine.tracks_.size(); ++i) {
    const EngineTrack& track = engine.tracks_[i];
    telemetry.identified_note_support[i].store(track.instrument->supports_identified_notes(), std::memory_order_relaxed);
    telemetry.mpe_support[i].store(track.instrument->supports_mpe(), std::memory_order_relaxed);
    telemetry.track_work[i].store(track.work_model);
    telemetry.track_generations[i].store(track.generation, std::memory_order_relaxed);
  }
  telemetry.latency_ceiling.store(target, std::memory_order_relaxed);

  VoiceTransport clock{.frames = 0, .anchor = 0.0, .tempo = 120.0, .rate = rate, .running = 1};
  if (settings.transport) {
    // An invalid initial change is dropped silently: the default clock stands.
    if (auto changed = transport::validate_tempo(clock, *settings.transport)) clock = *changed;
  }
  engine.clock_ = clock;
  engine.initial_clock_ = clock;
  telemetry.beat_position.store(clock.position(), std::memory_order_relaxed);
  telemetry.tempo.store(clock.tempo, std::memory_order_relaxed);
  telemetry.advancing.store(clock.running != 0, std::memory_order_relaxed);

  engine.master_gain_smoother_ = fx::OnePoleSmoother::make(engine.master_gain_, kGainSmoothingMs, rate);
  engine.left_scratch_.assign(kScratchFrames, 0.0f);
  engine.right_scratch_.assign(kScratchFrames, 0.0f);
  engine.string_group_.allocate(kScratchFrames);
  engine.pool_ = std::move(pool);
  return engine;
}

namespace build {
SynthEngine build_engine(float sample_rate, EngineSettings settings) {
  auto engine = SynthEngine::construct(sample_rate, std::move(settings), std::nullopt);
  // Without a pool no resource admission can refuse the build, so an error here is treated as a
  // broken invariant and not as a result for the caller.
  if (!engine) base::invariant_failure("ordinary engine construction has no resource limit");
  return std::move(*engine);
}
}  // namespace build

// Sums model times active voices plus old tails over all tracks, saturating instead of wrapping.
// In one dimension, a cost of 10 with 3 voices and tails of 5 gives 35. One unmodelled track or
// tail makes the whole sum unknown, and an engine without tracks gives zero.
std::optional<GraphWork> SynthEngine::current_graph_work() const noexcept {
  GraphWork total;
  for (const EngineTrack& track : tracks_) {
    if (!track.work_model) return std::nullopt;
    const auto tails = track.old_tails_graph_work();
    if (!tails) return std::nullopt;
    total = total.saturating_add(track.work_model->saturating_scale(track.instrument->active_voice_count()))
                .saturating_add(*tails);
  }
  return total;
}

void SynthEngine::publish_graph_work() noexcept {
  if (budget_) telemetry_->work_totals.store(current_graph_work());
  telemetry_->refused_by_budget.store(refused_by_budget_, std::memory_order_relaxed);
}

// A new budget is accepted only if every track and its tails are modelled and the work already
// running fits. All checks come before the assignment, so a refusal leaves the former budget in
// force. Passing none removes the budget and publishes zero work, while the count of past refusals
// is kept.
std::expected<void, GraphWorkBudgetError> SynthEngine::apply_graph_work_budget(std::optional<GraphWorkBudget> budget) {
  if (!budget) {
    budget_.reset();
    telemetry_->work_totals.store(GraphWork{});
    telemetry_->refused_by_budget.store(refused_by_budget_, std::memory_order_relaxed);
    return {};
  }
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (!tracks_[i].work_model || !tracks_[i].old_tails_graph_work()) {
      return std::unexpected(GraphWorkBudgetError{GraphWorkBudgetError::UnmodelledTrack{i}});
    }
  }
  const auto work = current_graph_work();
  if (!work) base::invariant_failure("all immutable models were checked");
  if (const auto violation = budget->check(*work)) {
    return std::unexpected(GraphWorkBudgetError{GraphWorkBudgetError::Exceeded{*violation}});
  }
  budget_ = budget;
  publish_graph_work();
  return {};
}

// Collects what a slot needs to judge one more voice: the budget, the track's cost per voice and
// the work of everything else. The track's own active voices are left out of `others`, but its old
// tails are included, because they are not part of the current instrument's voice count. Without a
// budget, or for an index out of range, the default admission is returned.
VoiceWorkAdmission SynthEngine::voice_work_admission(std::size_t track) const noexcept {
  if (!budget_ || track >= tracks_.size()) return {};
  if (!tracks_[track].work_model) base::invariant_failure_abort("budget requires modelled tracks");
  VoiceWorkAdmission admission{budget_, GraphWork{}, *tracks_[track].work_model};
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const EngineTrack& other = tracks_[i];
    if (i != track) {
      if (!other.work_model) base::invariant_failure_abort("budget requires modelled tracks");
      admission.others =
          admission.others.saturating_add(other.work_model->saturating_scale(other.instrument->active_voice_count()));
    }
    const auto tails = other.old_tails_graph_work();
    if (!tails) base::invariant_failure_abort("budget requires modelled tails");
    admission.others = admission.others.saturating_add(*tails);
  }
  return admission;
}

std::uint64_t SynthEngine::total_active_voices() const noexcept {
  std::uint64_t total = 0;
  for (const EngineTrack& track : tracks_) {
    // Stops at the largest value, because a wrapped total would look small and let further notes
    // past the voice limit.
    if (__builtin_add_overflow(total, track.active_voices(), &total)) return UINT64_MAX;
  }
  return total;
}

bool SynthEngine::dispatch_through_slot(EngineTrack& track, std::size_t index, const TrackCommand& command) noexcept {
  const std::uint64_t own = track.instrument->active_voice_count();
  const std::uint64_t total = total_active_voices();
  // The slot gets the voices outside this instrument, for example 130 in total minus 30 of its own
  // gives 100. The comparison keeps the unsigned subtraction from wrapping. A slot is made for
  // each command, so its refusal counts below belong to this command alone and can be added to the
  // engine's totals.
  EngineInstrumentSlot slot(voice_work_admission(index), *track.instrument, total >= own ? total - own : 0,
                            voice_limit_);
  bool result = false;
  if (const auto* event = std::get_if<IdentifiedNoteEvent>(&command.payload)) {
    result = slot.handle_identified_event(*event);
  } else {
    // The caller must have checked that the payload is an identified event or a NoteOn; another
    // alternative would throw inside a noexcept function.
    const auto& on = std::get<TrackCommand::NoteOn>(command.payload);
    slot.note_on(on.key, on.detune_cents, on.velocity);
    result = slot.refused_notes() == 0;
  }
  add_saturating(refused_notes_, slot.refused_notes());
  add_saturating(refused_by_budget_, slot.refused_by_budget());
  return result;
}

// Returns whether the command was accepted. The type and the payload's alternative must agree,
// otherwise nothing changes. Muting refuses new notes only: releases, hold and the off commands
// still pass, so that notes already sounding can end.
bool SynthEngine::dispatch_track_command(std::uint8_t index, const TrackCommand& command) noexcept {
  if (index >= tracks_.size()) return false;
  EngineTrack& track = tracks_[index];
  InstrumentContract& instrument = *track.instrument;
  switch (command.type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      const auto* event = std::get_if<IdentifiedNoteEvent>(&command.payload);
      if (event == nullptr || event->tag() != command.type) return false;
      const IdentifiedNoteEvent::Start* start = event->start();
      // Events other than starts, and starts whose velocity rounds to byte 0, need no voice
      // admission and go directly to the instrument.
      if (start == nullptr || velocity_byte(start->velocity) == 0) return instrument.handle_identified_event(*event);
      // A note identity still sounding in an old tail is taken.
      if (old_tails_play_identified_note(track, start->note_id)) return false;
      if (track.muted) return false;
      return dispatch_through_slot(track, index, command);
    }
    case TrackCommand::kNoteOn:
      if (!std::holds_alternative<TrackCommand::NoteOn>(command.payload) || track.muted) return false;
      return dispatch_through_slot(track, index, command);
    case TrackCommand::kNoteOff:
      if (const auto* off = std::get_if<TrackCommand::NoteOff>(&command.payload)) {
        instrument.note_off(off->key);
        return true;
      }
      return false;
    case TrackCommand::kHold:
      if (const auto* hold = std::get_if<TrackCommand::Hold>(&command.payload)) {
        // Hold is kept on the track as well as in the instrument; the two must change together,
        // here and in both off commands below.
        track.hold = hold->on;
        instrument.set_hold(hold->on);
        return true;
      }
      return false;
    case TrackCommand::kAllNotesOff:
      track.hold = false;
      instrument.all_notes_off();
      return true;
    case TrackCommand::kAllSoundOff:
      track.hold = false;
      instrument.all_sound_off();
      // Silencing must also reach voices of earlier instruments that still ring as tails.
      // All-notes-off above speaks to the current instrument only.
      old_tails_all_sound_off(track);
      return true;
    default:
      return false;
  }
}

}  // namespace synth
