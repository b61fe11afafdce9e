/*
 * Renders one block of audio by cutting it into steps and taking each through the same stages.
 * Access::run checks the command offsets, then for each step applies due commands, plays the
 * sequencer, chooses a length, mixes tracks and old tails through the effects, and applies master
 * gain and clip before moving the clock and sequencer on. If staged renderers are present, they
 * produce their frames before the mix, and a fault shortens the step and ends the block. The
 * public entry points differ in the staged record and observer they pass to run.
 */
#include "synth/engine/render_loop.hpp"

#include <cmath>
#include <cstring>

#include "base/invariant.hpp"
#include "synth/engine/applied_command.hpp"
#include "synth/engine/effects/handoff.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/slot.hpp"
#include "synth/instruments/contract/staged.hpp"
#include "engine/engine_limits.hpp"

namespace synth {

namespace {

// Longest step allowed. The run loop takes the first n samples of the engine's scratch buffers, so
// a step must fit into them.
constexpr std::uint64_t kStepFrames = SynthEngine::kScratchFrames;

std::uint32_t saturate_u32(std::uint64_t value) noexcept {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

void zero(std::span<float> samples) noexcept {
  // An empty span may carry a null pointer, which memset must not be given.
  if (!samples.empty()) std::memset(samples.data(), 0, samples.size_bytes());
}

// Passes the sink's base frame along with each call, since command offsets count from the start of
// their block.
class RecorderObserver final : public render_loop::BlockObserver {
 public:
  explicit RecorderObserver(ObservationSink sink) noexcept : sink_(sink) {}
  void applied(const TimedEngineCommand& command) noexcept override {
    sink_.recorder.record_event(sink_.base_frame, command);
  }
  void block_end(std::uint64_t completed_frames) noexcept override {
    sink_.recorder.advance(sink_.base_frame, completed_frames);
  }

 private:
  ObservationSink sink_;
};

// Keeps a reference to the trace, which must outlive the observer. The trace takes applied
// commands alone, so the block end does nothing.
class TraceObserver final : public render_loop::BlockObserver {
 public:
  TraceObserver(AppliedCommandTrace& trace, std::uint64_t base_frame) noexcept : trace_(trace), base_(base_frame) {}
  void applied(const TimedEngineCommand& command) noexcept override { trace_.push(base_, command); }
  void block_end(std::uint64_t) noexcept override {}

 private:
  AppliedCommandTrace& trace_;
  std::uint64_t base_;
};

// Tests two half-open ranges of n floats. With four floats (16 bytes) at addresses 1000 and 1012
// both comparisons hold and they overlap; at 1000 and 1016 the ranges merely touch and count as
// apart. The addresses are compared as integers because the pointers may belong to unrelated
// arrays.
bool mix_ranges_overlap(const float* a, const float* b, std::size_t n) noexcept {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t bytes = n * sizeof(float);
  return x < y + bytes && y < x + bytes;
}

}  // namespace

// The settled gain's scale of a source added into the destination: per frame
// `left += source_left * g` and `right += g * source_right`, each sample on
// its own, so the sums are the same in vector registers as one by one. When
// the buffers are apart, four frames go at a time; overlapping buffers take
// the frames in order.
void mix_settled_gain_into(float g, const float* source_left, const float* source_right, float* destination_left,
                           float* destination_right, std::size_t n) noexcept {
  // Each pair involving a destination is tested. The two sources are not tested against each
  // other, because they are read and not written.
  if (mix_ranges_overlap(destination_left, destination_right, n) ||
      mix_ranges_overlap(destination_left, source_left, n) || mix_ranges_overlap(destination_left, source_right, n) ||
      mix_ranges_overlap(destination_right, source_left, n) || mix_ranges_overlap(destination_right, source_right, n)) {
    for (std::size_t i = 0; i < n; ++i) {
      destination_left[i] += source_left[i] * g;
      destination_right[i] += g * source_right[i];
    }
    return;
  }
  using MixFour = float __attribute__((vector_size(16)));
  std::size_t i = 0;
  // memcpy loads and stores place no alignment demand on the buffers. For n = 10 this loop handles
  // frames 0 to 7 and the one after it frames 8 and 9.
  for (; i + 4 <= n; i += 4) {
    MixFour sl, sr, dl, dr;
    std::memcpy(&sl, source_left + i, sizeof sl);
    std::memcpy(&sr, source_right + i, sizeof sr);
    std::memcpy(&dl, destination_left + i, sizeof dl);
    std::memcpy(&dr, destination_right + i, sizeof dr);
    dl += sl * g;
    dr += g * sr;
    std::memcpy(destination_left + i, &dl, sizeof dl);
    std::memcpy(destination_right + i, &dr, sizeof dr);
  }
  for (; i < n; ++i) {
    destination_left[i] += source_left[i] * g;
    destination_right[i] += g * source_right[i];
  }
}

// Leaves magnitudes up to 0.5 alone and bends larger ones towards 1 with tanh. The curve leaves
// 0.5 with slope 1, so the two parts join without a corner. For x = 1.0 the result is 0.5 + 0.5 *
// tanh(1), about 0.881, and for -1.0 the same with a minus sign. NaN and infinities become 0,
// which keeps them out of the output.
float render_loop::soft_clip(float x) noexcept {
  if (!std::isfinite(x)) return 0.0f;
  const float magnitude = std::fabs(x);
  if (magnitude <= 0.5f) return x;
  const float shaped = 0.5f + 0.5f * std::tanh(2.0f * (magnitude - 0.5f));
  return x < 0.0f ? -shaped : shaped;
}

// Adds one source, scaled by its gain and delayed if the alignment has a line, onto the
// destination. The length of destination_left sets the number of frames. A settled gain is left as
// it is; in the other cases the smoother moves on by exactly that many frames, so it keeps pace
// with the block whichever branch runs.
void mix_source_into(bool silent, TrackAlignment& alignment, fx::OnePoleSmoother& gain,
                     std::span<const float> source_left, std::span<const float> source_right,
                     std::span<float> destination_left, std::span<float> destination_right) noexcept {
  const std::size_t n = destination_left.size();
  // The loops below index without bounds checks, and the settled path works on raw pointers, so
  // short spans must be caught here.
  if (source_left.size() < n || source_right.size() < n || destination_right.size() < n) {
    base::invariant_failure_abort("index out of bounds: the track source is shorter than the block");
  }
  AlignmentDelay* line = alignment.line();
  if (silent) {
    // A silent source still uses up its gain ramp; otherwise a later note would start with the
    // ramp where it was left.
    gain.advance(n);
    // The drain loop uses the line without a null test, relying on holds_signal being true just
    // when there is one.
    if (!alignment.holds_signal()) return;
    for (std::size_t i = 0; i < n; ++i) {
      // Multiplying by zero feeds the line silence in place of the source while its stored frames
      // come out.
      const StereoFrame delayed = line->process(source_left[i] * 0.0f, source_right[i] * 0.0f);
      destination_left[i] += delayed.left;
      destination_right[i] += delayed.right;
    }
    return;
  }
  if (line == nullptr) {
    // A settled gain stays where it is frame after frame, so the step is a
    // constant scale.
    if (gain.value() == gain.target()) {
      mix_settled_gain_into(static_cast<float>(gain.value()), source_left.data(), source_right.data(),
                            destination_left.data(), destination_right.data(), n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // One step per frame, shared by both channels; stepping once per channel would run the ramp
      // at double speed.
      const float g = static_cast<float>(gain.step());
      destination_left[i] += source_left[i] * g;
      destination_right[i] += g * source_right[i];
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float g = static_cast<float>(gain.step());
    // The gain is applied ahead of the delay, so a change becomes audible together with the source
    // frame it was applied to, after the line's delay.
    const StereoFrame delayed = line->process(source_left[i] * g, g * source_right[i]);
    destination_left[i] += delayed.left;
    destination_right[i] += delayed.right;
  }
}

// Plain path: the instrument renders into the work buffers, which are then mixed into the
// destination. The work spans must be at least as long as the destination, or mix_source_into
// aborts.
void render_track_source(const TrackSource& source, std::span<float> work_left, std::span<float> work_right,
                         std::span<float> destination_left, std::span<float> destination_right) noexcept {
  const bool silent = source.instrument.is_silent();
  // Nothing to render and nothing left in the delay, so only the gain has to keep time.
  if (silent && !source.alignment.holds_signal()) {
    source.gain.advance(destination_left.size());
    return;
  }
  // The work buffers still hold the previous source. Clearing them gives render a clean start and
  // gives a silent instrument's draining delay line zeros to read.
  zero(work_left);
  zero(work_right);
  if (!silent) source.instrument.render(work_left, work_right);
  mix_source_into(silent, source.alignment, source.gain, work_left, work_right, destination_left, destination_right);
}

// Does not render a staged instrument: it mixes the frames that staged_step has already committed.
// The work buffers are used just by the fallback for instruments without a staged renderer.
void render_track_source_staged(const TrackSource& source, std::span<float> work_left, std::span<float> work_right,
                                std::span<float> destination_left, std::span<float> destination_right) noexcept {
  StagedBlockRender* staged = source.instrument.staged_block_render();
  if (staged == nullptr) {
    render_track_source(source, work_left, work_right, destination_left, destination_right);
    return;
  }
  const StagedFrames frames = staged->rendered_frames();
  // The lengths must match exactly, not merely suffice, since mix_source_into accepts longer
  // sources. After a fault at frame 5 of a step, run shortens the step to 5, and the renderer must
  // then report 5 frames.
  if (frames.left.size() != destination_left.size()) {
    base::invariant_failure_abort("assertion `left == right` failed: staged source prefix length");
  }
  if (frames.right.size() != destination_left.size()) {
    base::invariant_failure_abort("assertion `left == right` failed: staged stereo prefix length");
  }
  mix_source_into(frames.silent, source.alignment, source.gain, frames.left, frames.right, destination_left,
                  destination_right);
}

// Attempts one frame on one instrument. An empty result means success or that the instrument has
// no staged renderer.
std::optional<InstrumentRenderFault> staged_attempt_frame(InstrumentContract& instrument,
                                                          StagedBlockRecord& record) noexcept {
  StagedBlockRender* staged = instrument.staged_block_render();
  if (staged == nullptr) return std::nullopt;
  // The limit counts attempts, not frames: starting from zero, two staged renderers with a limit
  // of 128 are refused at frame index 64. The refusal is reported as a work overflow without
  // calling the renderer.
  if (record.attempted >= record.capture_limit) {
    InstrumentRenderFault fault;
    fault.cause.kind = InstrumentRenderCause::WorkOverflow{};
    return fault;
  }
  ++record.attempted;
  return staged->attempt_frame().failure;
}

namespace {

// Every staged renderer of a track: its instrument's, then its old tails'.
template <class Visit>
void for_each_staged(EngineTrack& track, Visit visit) noexcept {
  if (StagedBlockRender* staged = track.instrument->staged_block_render()) visit(*staged);
  for (auto& slot : track.tails) {
    if (!slot || !slot->entry().instrument) continue;
    if (StagedBlockRender* staged = slot->entry().instrument->staged_block_render()) visit(*staged);
  }
}

}  // namespace

bool SynthEngine::has_staged_renderer() noexcept {
  bool any = false;
  for (EngineTrack& track : tracks_) for_each_staged(track, [&](StagedBlockRender&) { any = true; });
  return any;
}

// Takes frames one at a time across the whole engine. A frame is committed after each staged
// renderer has managed it, and on a failure all of them discard it, so none gets ahead of the
// others. The returned count is the number of committed frames: a failure at f = 3 leaves frames 0
// to 2 valid and returns 3.
StagedStepResult SynthEngine::staged_step(std::uint32_t frames, StagedBlockRecord& record) noexcept {
  for (EngineTrack& track : tracks_) {
    // Each renderer gets the clock as it stands at the start of the step; run advances it after
    // the mix.
    for_each_staged(track, [&](StagedBlockRender& staged) { staged.begin_block(clock_, frames); });
  }
  auto discard_all = [&]() noexcept {
    // Reaches every staged renderer, including those that had not yet been asked for this frame.
    for (EngineTrack& other : tracks_) for_each_staged(other, [](StagedBlockRender& staged) { staged.discard_frame(); });
    ++record.discarded;
  };
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      EngineTrack& track = tracks_[i];
      if (auto stop = staged_attempt_frame(*track.instrument, record)) {
        discard_all();
        // The frame is left at 0 because this function does not know where the step lies in the
        // block; run fills it in.
        StagedStopReport report{.tail = 0,
                                .record = *stop,
                                .frame = 0,
                                .track = static_cast<std::uint8_t>(i),
                                .generation = track.generation};
        return StagedStepResult{f, report, false};
      }
      // Old tails render through the same staged steps; a tail's stop names
      // its slot and the generation it played.
      for (std::size_t t = 0; t < track.tails.size(); ++t) {
        auto& slot = track.tails[t];
        if (!slot || !slot->entry().instrument) continue;
        if (auto stop = staged_attempt_frame(*slot->entry().instrument, record)) {
          discard_all();
          StagedStopReport report{.tail = t,
                                  .record = *stop,
                                  .frame = 0,
                                  .track = static_cast<std::uint8_t>(i),
                                  .generation = slot->entry().previous_generation};
          return StagedStepResult{f, report, true};
        }
      }
    }
    // Must stay behind both attempt loops: a commit inside them could not be taken back if a later
    // track or tail failed.
    for (EngineTrack& track : tracks_) for_each_staged(track, [](StagedBlockRender& staged) { staged.commit_frame(); });
    ++record.committed;
  }
  return StagedStepResult{frames, std::nullopt, false};
}

// Run calls this after the offsets have passed, so a refused block leaves a waiting hand-off or
// replacement where it is.
void SynthEngine::begin_block() noexcept {
  has_rendered_ = true;
  // A received effect hand-off joins the block here, before its first
  // command; then a published replacement group is committed, unless the
  // caller committed one for this block already.
  receive_effect_handoff_at_block_start(*this);
  commit_replacement_at_block_start(*this);
}

// Plays the notes due at the current position, keeping a running voice total so that each track is
// admitted against what the tracks before it have just started. With a total of 10 of which 4 are
// the track's own, the slot sees 6 others; if the track ends up with 7 voices, the next one works
// from 13.
void SynthEngine::sequence_pass() noexcept {
  std::uint64_t total = total_active_voices();
  const std::uint64_t position = sequencer_.position;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    EngineTrack& track = tracks_[i];
    if (track.muted) continue;
    const std::uint64_t own = track.instrument->active_voice_count();
    // The view is made afresh for each track, so its refusal counts cover this track's pass alone.
    // The comparison keeps the unsigned subtraction from wrapping.
    EngineInstrumentSlot view(voice_work_admission(i), *track.instrument, total >= own ? total - own : 0,
                              voice_limit_);
    track.player.play_due(position, view);
    const std::uint64_t now = track.instrument->active_voice_count();
    total = total - (total >= own ? own : total) + now;
    add_saturating(refused_notes_, view.refused_notes());
    add_saturating(refused_by_budget_, view.refused_by_budget());
  }
}

// Picks the longest step during which nothing new has to happen: the nearest of block end, scratch
// size, next command, loop end and next event. With 500 frames remaining, a command 100 ahead and
// an event 37 ahead, the step is 37, unless kStepFrames is smaller.
std::uint64_t SynthEngine::step_length(std::uint64_t remaining, const TimedEngineCommand* next,
                                       std::uint64_t pos) const noexcept {
  std::uint64_t n = remaining < kStepFrames ? remaining : kStepFrames;
  // Cannot wrap: commands at pos have been consumed and the offsets ascend, so the next one lies
  // beyond pos.
  if (next != nullptr && next->offset - pos < n) n = next->offset - pos;
  if (sequencer_.running) {
    const std::uint64_t position = sequencer_.position;
    // A loop end at or before the position does not limit the step, and testing for it first keeps
    // the subtraction from wrapping.
    if (sequencer_.loop_active != 0 && sequencer_.loop_end > position && sequencer_.loop_end - position < n) {
      n = sequencer_.loop_end - position;
    }
    // Events at the position itself were played by sequence_pass, so the search starts one frame
    // later. At UINT64_MAX the position stays put instead of wrapping to 0.
    const std::uint64_t after = position == UINT64_MAX ? position : position + 1;
    for (const EngineTrack& track : tracks_) {
      if (track.muted) continue;
      if (const auto event = track.player.next_event_from(after); event && *event - position < n) {
        n = *event - position;
      }
    }
  }
  // A step of zero frames would leave pos unchanged and the block loop would not end.
  return n < 1 ? 1 : n;
}

// Four products at a time
// that all lie within the clip's linear part (so they are finite too) pass
// as they are, which is what the clip answers for them; any other group goes
// through the clip sample by sample with the same products.
void render_loop::clip_settled(float gain, float* x, std::size_t n) noexcept {
  using ClipFour = float __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ClipFour v;
    std::memcpy(&v, x + i, sizeof v);
    v *= gain;
    // A NaN fails both comparisons, an infinity one of them.
    const auto linear = (v >= -0.5f) & (v <= 0.5f);
    // Each lane is all ones where both comparisons held and zero otherwise, so the combined value
    // is nonzero when all four passed. Products 0.1, 0.2, 0.3 and 0.6 fail on the last lane and go
    // through soft_clip, which still returns the first three unchanged.
    if ((linear[0] & linear[1] & linear[2] & linear[3]) != 0) {
      std::memcpy(x + i, &v, sizeof v);
    } else {
      // The lanes already include the gain, so it must not be applied again here.
      for (int j = 0; j < 4; ++j) x[i + j] = render_loop::soft_clip(v[j]);
    }
  }
  for (; i < n; ++i) x[i] = render_loop::soft_clip(x[i] * gain);
}

// Applies the master gain and the clip in place. A settled gain lets each channel be handled as a
// whole; a moving one is stepped once per frame for both channels, which keeps left and right at
// the same level.
void SynthEngine::master_stage(std::span<float> left, std::span<float> right) noexcept {
  if (master_gain_smoother_.value() == master_gain_smoother_.target()) {
    const float gain = static_cast<float>(master_gain_smoother_.value());
    render_loop::clip_settled(gain, left.data(), left.size());
    render_loop::clip_settled(gain, right.data(), right.size());
    return;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float gain = static_cast<float>(master_gain_smoother_.step());
    left[i] = render_loop::soft_clip(left[i] * gain);
    right[i] = render_loop::soft_clip(right[i] * gain);
  }
}

// Counts frames while the clock runs; a stopped clock stays where it is.
void SynthEngine::advance_clock(std::uint64_t frames) noexcept {
  if (clock_.running == 0) return;
  const unsigned __int128 count = clock_.frames + frames;
  // A sum below the old count means the counter wrapped. The beats counted so far are then moved
  // into the anchor and counting restarts with this step, so the position carries on. The
  // conversion is frames * tempo / (rate * 60): 48000 frames at tempo 120 and rate 48000 make 2
  // beats.
  if (count < clock_.frames) {
    clock_.anchor += frames_to_double(clock_.frames) * clock_.tempo / (clock_.rate * 60.0);
    clock_.frames = frames;
  } else {
    clock_.frames = count;
  }
}

// Each value is stored on its own with relaxed ordering, so a reader on another thread may see
// some values from this block beside others from the one before.
void SynthEngine::publish_block_end(bool interrupted) noexcept {
  EngineTelemetry& telemetry = *telemetry_;
  telemetry.sequencer_position.store(sequencer_.position, std::memory_order_relaxed);
  telemetry.sequencer_running.store(sequencer_.running, std::memory_order_relaxed);
  telemetry.active_voices.store(saturate_u32(total_active_voices()), std::memory_order_relaxed);
  telemetry.blocks_rendered.store(blocks_rendered_, std::memory_order_relaxed);
  telemetry.refused_notes.store(refused_notes_, std::memory_order_relaxed);
  telemetry.beat_position.store(clock_.position(), std::memory_order_relaxed);
  telemetry.tempo.store(clock_.tempo, std::memory_order_relaxed);
  telemetry.advancing.store(clock_.running != 0, std::memory_order_relaxed);
  publish_graph_work();
  if (interrupted) telemetry.interrupted_blocks.fetch_add(1, std::memory_order_relaxed);
}

// Renders one block and reports how far it got. All offsets are checked up front, so a refusal
// returns before output, engine state, staged record or last_outcome_ have been touched. A staged
// stop instead keeps the frames before the fault, and output from completed_frames on is left
// unwritten.
BlockOutcome render_loop::Access::run(SynthEngine& engine, std::span<float> left, std::span<float> right,
                                      std::span<const TimedEngineCommand> commands, StagedBlockRecord& staged,
                                      BlockObserver* observer) noexcept {
  // The shorter buffer sets the block length; surplus samples in the longer one are not touched.
  const std::uint64_t frames = left.size() < right.size() ? left.size() : right.size();
  BlockOutcome outcome;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::uint64_t offset = commands[i].offset;
    // An offset equal to the length is accepted: in a block of 512 frames, 512 passes and is
    // applied after the last frame, while 513 is refused.
    if (offset > frames) {
      outcome.kind = BlockOutcome::kRefused;
      outcome.refusal = {BlockRefusal::kOffsetBeyondBlock, i, offset, frames};
      return outcome;
    }
    // Equal offsets are fine and take effect in list order.
    if (i > 0 && offset < commands[i - 1].offset) {
      outcome.kind = BlockOutcome::kRefused;
      outcome.refusal = {BlockRefusal::kDescendingOffsets, i, commands[i - 1].offset, offset};
      return outcome;
    }
  }

  engine.begin_block();
  staged.begin();
  // Asked after begin_block, since a replacement group committed there can change which
  // instruments the tracks hold. The answer stands for the whole block.
  const bool staged_block = engine.has_staged_renderer();
  staged.staged = staged_block;

  std::span<float> work_left(engine.left_scratch_.data(), engine.left_scratch_.size());
  std::span<float> work_right(engine.right_scratch_.data(), engine.right_scratch_.size());
  std::uint64_t pos = 0;
  std::size_t ci = 0;
  std::optional<StagedStopReport> stop;
  bool stop_from_tail = false;
  std::uint64_t completed = frames;

  while (pos < frames) {
    // Commands come before the sequencer pass at the same frame, so notes due there already meet
    // their effect. The index ci doubles as the number of commands applied.
    for (; ci < commands.size() && commands[ci].offset == pos; ++ci) {
      engine.apply_command(commands[ci].body);
      if (observer != nullptr) observer->applied(commands[ci]);
    }
    if (engine.sequencer_.running) engine.sequence_pass();
    // Has to follow the sequencer pass, because step_length assumes events at the current position
    // have been played.
    std::uint64_t n = engine.step_length(frames - pos, ci < commands.size() ? &commands[ci] : nullptr, pos);

    if (staged_block) {
      // Staged frames are produced before any output of this step is written, so a fault can still
      // shorten the step.
      StagedStepResult step = engine.staged_step(static_cast<std::uint32_t>(n), staged);
      if (step.stop) {
        stop = step.stop;
        // Turns the frame within the step into one within the block: a fault after 5 good frames
        // in a step starting at 128 is reported as frame 133.
        stop->frame = pos + step.frames;
        stop_from_tail = step.from_tail;
        // No usable frame, so the block ends here without mixing. Otherwise the good frames still
        // go through the mix below, and the loop ends after that.
        if (step.frames == 0) {
          completed = pos;
          break;
        }
        n = step.frames;
      }
    }

    std::span<float> out_left = left.subspan(pos, n);
    std::span<float> out_right = right.subspan(pos, n);
    // Sources are added onto the output, so whatever the caller's buffer held has to be cleared
    // first.
    zero(out_left);
    zero(out_right);
    // Each track source passes through its insert chain and rack stage (or
    // straight into the output without them), then the bus graph processes
    // the mixed step.
    const double tempo = engine.clock_.tempo;
    // The guitar-string tracks render side by side first, each into its own
    // buffers; below, each is mixed in its turn from them.
    engine.string_group_.render(engine.tracks_, n);
    for (std::size_t t = 0; t < engine.tracks_.size(); ++t) {
      EngineTrack& track = engine.tracks_[t];
      InstrumentContract& instrument = *track.instrument;
      const TrackSource source{instrument, track.aligner, track.gain_smoother};
      if (staged_block) {
        // Staged instruments received the clock through begin_block before rendering; the rest of
        // the tracks still need it here.
        if (instrument.staged_block_render() == nullptr) instrument.set_transport(engine.clock_);
      } else {
        instrument.set_transport(engine.clock_);
      }
      // The instrument and then the old tails of replaced instruments, so
      // both pass through the track's insert chain and stage.
      const StringTrackGroup::Rendered* grouped = engine.string_group_.rendered(t);
      // Handed to the effects stage, which decides where the sources land. The tails can reuse the
      // work buffers because the instrument has been mixed out of them by then.
      auto add_source = [&](std::span<float> into_left, std::span<float> into_right) noexcept {
        if (grouped != nullptr) {
          mix_source_into(false, source.alignment, source.gain, grouped->left, grouped->right, into_left, into_right);
        } else if (staged_block) {
          render_track_source_staged(source, work_left.first(n), work_right.first(n), into_left, into_right);
        } else {
          render_track_source(source, work_left.first(n), work_right.first(n), into_left, into_right);
        }
        if (staged_block) {
          render_old_tails_staged(track, work_left.first(n), work_right.first(n), into_left, into_right,
                                  &engine.clock_);
        } else {
          render_old_tails(track, work_left.first(n), work_right.first(n), into_left, into_right, &engine.clock_);
        }
      };
      engine.effects_.render_track(t, tempo, out_left, out_right, TrackSourceRender(add_source));
    }
    engine.effects_.process_bus(out_left, out_right, tempo);
    engine.master_stage(out_left, out_right);
    // Clock and sequencer move after the step has been rendered with its starting values. The
    // length n may have been cut by a stop, so both then rest on the first frame not delivered.
    engine.advance_clock(n);
    engine.advance_sequencer(n);
    if (stop) {
      completed = pos + n;
      break;
    }
    pos += n;
  }

  // Handles commands sitting exactly at the block end, and those at offset 0 when the block is
  // empty. After a stop the remaining commands are not applied, and committed_commands tells the
  // caller how many were.
  if (!stop) {
    for (; ci < commands.size(); ++ci) {
      engine.apply_command(commands[ci].body);
      if (observer != nullptr) observer->applied(commands[ci]);
    }
    outcome.kind = BlockOutcome::kCompleted;
  } else {
    outcome.kind = stop_from_tail ? BlockOutcome::kTailStop : BlockOutcome::kStagedStop;
    outcome.stop = *stop;
  }
  outcome.completed_frames = completed;
  outcome.committed_commands = ci;
  outcome.staged = staged;
  // Holds at the maximum instead of wrapping to 0.
  if (engine.blocks_rendered_ != UINT64_MAX) ++engine.blocks_rendered_;
  engine.publish_block_end(stop.has_value());
  if (observer != nullptr) observer->block_end(completed);
  engine.last_outcome_ = outcome;
  return outcome;
}

// Uses the staged record kept by the engine and no observer; the checked variants take the record
// from their caller.
BlockOutcome render_loop::render_engine_block(SynthEngine& engine, std::span<float> left, std::span<float> right,
                                              std::span<const TimedEngineCommand> commands) noexcept {
  return Access::run(engine, left, right, commands, Access::live_record(engine), nullptr);
}

BlockOutcome render_loop::render_engine_block_observed(SynthEngine& engine, std::span<float> left,
                                                       std::span<float> right,
                                                       std::span<const TimedEngineCommand> commands,
                                                       ObservationSink sink) noexcept {
  // Lives on the stack, which suffices because run uses the observer during the call and does not
  // keep it.
  RecorderObserver observer(sink);
  return Access::run(engine, left, right, commands, Access::live_record(engine), &observer);
}

BlockOutcome SynthEngine::process_block_checked(std::span<float> left, std::span<float> right,
                                                std::span<const TimedEngineCommand> commands,
                                                StagedBlockRecord& staged) noexcept {
  return render_loop::Access::run(*this, left, right, commands, staged, nullptr);
}

// Same run as process_block_checked, with each applied command also pushed to the trace together
// with base_frame.
BlockOutcome SynthEngine::process_block_checked_observed(std::span<float> left, std::span<float> right,
                                                         std::span<const TimedEngineCommand> commands,
                                                         StagedBlockRecord& staged, AppliedCommandTrace& trace,
                                                         std::uint64_t base_frame) noexcept {
  TraceObserver observer(trace, base_frame);
  return render_loop::Access::run(*this, left, right, commands, staged, &observer);
}

}  // namespace synth
