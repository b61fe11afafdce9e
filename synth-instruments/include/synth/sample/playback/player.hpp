#pragma once
// One voice's sample player: plays a region of a prepared sample once, in a
// loop with a crossfade across its seam, or back and forth, one stereo frame
// per call. It starts on a trigger edge, on a gate edge or on the first call
// after it was made or asked to start, and never allocates while rendering.
#include <cstdint>
#include <memory>

#include "synth/sample/prepared.hpp"
#include "synth/sample/region.hpp"

namespace synth::sample {

enum class LoopMode : std::uint8_t { OneShot = 0, Loop = 1, BackAndForth = 2 };

struct SamplePlayerSettings {
  float sample_start = 0.0f;   // region start, fraction of the sample
  float sample_end = 1.0f;     // region end, fraction of the sample
  float sample_offset = 0.0f;  // where a start begins inside the region, 0..1
  float crossfade = 0.0f;      // loop overlap, ms
  float crossfade_curve = 1.0f;  // 0 linear .. 1 raised cosine
  std::uint8_t loop_mode = 0;  // LoopMode; values above 2 play back and forth
  std::uint8_t retrigger = 1;  // a gate edge restarts a playing sample
  std::uint8_t freeze = 0;     // the playhead holds
};

struct SamplePlayerFrame {
  double playhead = 0.0;  // before this call's advance, in source frames
  float left = 0.0f;
  float right = 0.0f;
  bool finished = false;
};

class SamplePlayer {
public:
  // The step ratio is the sample's rate over the voice rate (clamped to
  // 8000..1536000 Hz; a non-finite rate counts as 48000). The player starts
  // on its first call.
  static SamplePlayer create(std::shared_ptr<const PreparedSample> sample, double voice_rate) noexcept;

  // `rate` multiplies the sample's own speed (negative plays backwards);
  // `position_modulation` displaces the read by that many region spans.
  SamplePlayerFrame render(const SamplePlayerSettings& settings, double rate, float position_modulation, bool gate,
                           bool trigger) noexcept;

  // The next call starts playback (unless retrigger is off and it plays).
  void start_note() noexcept { pending_first_ = true; }
  // The whole sample, playhead and phase 0, one-shot, every flag clear.
  void reset() noexcept;
  // A checkpoint twin's state; the twins play the same sample.
  void copy_from(const SamplePlayer& twin) noexcept;

  double step_ratio() const noexcept { return step_ratio_; }
  void set_step_ratio(double ratio) noexcept { step_ratio_ = ratio; }
  double playhead() const noexcept { return playhead_; }
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t end() const noexcept { return end_; }
  bool started() const noexcept { return started_; }
  bool finished() const noexcept { return finished_; }
  const PreparedSample& sample() const noexcept { return *sample_; }

private:
  std::uint64_t first_ = 0;
  std::uint64_t end_ = 0;
  double step_ratio_ = 1.0;
  double playhead_ = 0.0;
  double phase_ = 0.0;  // back-and-forth phase, 0..2w
  std::shared_ptr<const PreparedSample> sample_;
  LoopMode loop_mode_ = LoopMode::OneShot;
  bool started_ = false;
  bool finished_ = false;
  bool pending_first_ = true;
  bool previous_gate_ = false;
  bool previous_trigger_ = false;
};

}  // namespace synth::sample
