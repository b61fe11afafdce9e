#pragma once
// The block render loop: one stereo block from the engine, with the engine
// commands of the block applied at their exact frames. A block is cut into
// steps of at most 256 frames at every command frame, sequence event and
// loop end; each step renders every track source (instrument, latency
// alignment, gain) and then the master gain and soft clip. Render thread
// only: nothing here allocates, blocks or locks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fx/smoother.hpp"
#include "pcm/recording/writer.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/outcome.hpp"

namespace synth {

using EngineObservationRecorder = pcm::ObservationRecorder<TimedEngineCommand>;

// Where the live observed render records: the recorder and the absolute
// frame at which the block starts.
struct ObservationSink {
  EngineObservationRecorder& recorder;
  std::uint64_t base_frame = 0;
};

namespace render_loop {

BlockOutcome render_engine_block(SynthEngine& engine, std::span<float> left, std::span<float> right,
                                 std::span<const TimedEngineCommand> commands) noexcept;
// Also records every applied command, and the block's frame range, into the
// sink's recorder.
BlockOutcome render_engine_block_observed(SynthEngine& engine, std::span<float> left, std::span<float> right,
                                          std::span<const TimedEngineCommand> commands, ObservationSink sink) noexcept;

// The master stage's clipper: non-finite gives 0, |x| <= 0.5 passes, above
// that sign(x) × (0.5 + 0.5 × tanh(2 × (|x| − 0.5))).
float soft_clip(float x) noexcept;

// The master stage at a settled gain over one channel of n samples:
// x[i] = soft_clip(x[i] * gain).
void clip_settled(float gain, float* x, std::size_t n) noexcept;

// What an entry point does with the commands the loop applies.
class BlockObserver {
 public:
  virtual void applied(const TimedEngineCommand& command) noexcept = 0;
  virtual void block_end(std::uint64_t completed_frames) noexcept = 0;

 protected:
  ~BlockObserver() = default;
};

// The loop every entry point runs.
struct Access {
  static BlockOutcome run(SynthEngine& engine, std::span<float> left, std::span<float> right,
                          std::span<const TimedEngineCommand> commands, StagedBlockRecord& staged,
                          BlockObserver* observer) noexcept;
  // The staged block record of the live entry points.
  static StagedBlockRecord& live_record(SynthEngine& engine) noexcept { return engine.live_staged_; }
};

}  // namespace render_loop

// One sounding source of a track: its instrument, latency alignment and gain.
struct TrackSource {
  InstrumentContract& instrument;
  TrackAlignment& alignment;
  fx::OnePoleSmoother& gain;
};

// Adds `g * source` into the destination, n frames: the settled-gain step of
// mix_source_into. Buffers may overlap (they are then taken frame by frame).
void mix_settled_gain_into(float g, const float* source_left, const float* source_right, float* destination_left,
                           float* destination_right, std::size_t n) noexcept;

// Scales `source` by the gain, frame by frame, passes it through the
// alignment delay and adds it into the destination (whose length is the
// block length). A silent source only advances the gain, and drains the
// alignment while it still holds signal.
void mix_source_into(bool silent, TrackAlignment& alignment, fx::OnePoleSmoother& gain,
                     std::span<const float> source_left, std::span<const float> source_right,
                     std::span<float> destination_left, std::span<float> destination_right) noexcept;

// Renders a source into the work buffers (as long as the destination) and
// mixes it into the destination. A silent instrument is not rendered.
void render_track_source(const TrackSource& source, std::span<float> work_left, std::span<float> work_right,
                         std::span<float> destination_left, std::span<float> destination_right) noexcept;
// The same, except that an instrument with a staged renderer is not rendered
// here but contributes the frames its staged step committed.
void render_track_source_staged(const TrackSource& source, std::span<float> work_left, std::span<float> work_right,
                                std::span<float> destination_left, std::span<float> destination_right) noexcept;

// Attempts the next staged frame of an instrument: none when it has no
// staged renderer or the frame succeeded; the renderer's stop record, or a
// stop of the record's own once its capture limit is reached.
std::optional<InstrumentRenderFault> staged_attempt_frame(InstrumentContract& instrument,
                                                          StagedBlockRecord& record) noexcept;

}  // namespace synth
