// The default instrument in time: six guitar-string tracks strummed through
// the checked offline render.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth_test/guitar_tracks.hpp"
#include "synth_test/bits.hpp"

namespace synth {
namespace {

constexpr auto& kOpenKeys = synth_test::kStandardOpenKeys;
constexpr std::uint64_t kFrames = 6144;

struct Note {
  std::uint64_t frame;
  std::uint8_t track;
  std::uint8_t key;
};

// Open C (x32010) strummed low to high, 768 frames apart from frame 1000.
std::vector<Note> open_c() {
  const std::uint8_t keys[5] = {48, 52, 55, 60, 64};
  std::vector<Note> notes;
  for (std::uint8_t i = 0; i < 5; ++i) notes.push_back({1000 + 768ull * i, static_cast<std::uint8_t>(i + 1), keys[i]});
  return notes;
}

SynthEngine guitar_engine() { return synth_test::guitar_string_engine(48000.0f, kOpenKeys); }

// Interleaved output of the strum rendered in blocks of `block` frames.
std::vector<float> strum(std::uint64_t block, const std::vector<Note>& notes) {
  SynthEngine engine = guitar_engine();
  std::vector<float> left(block), right(block), out;
  out.reserve(2 * kFrames);
  StagedBlockRecord staged;
  std::vector<TimedEngineCommand> commands;
  std::size_t next = 0;
  for (std::uint64_t t = 0; t < kFrames; t += block) {
    const std::uint64_t n = std::min(block, kFrames - t);
    commands.clear();
    for (; next < notes.size() && notes[next].frame < t + n; ++next) {
      const Note& note = notes[next];
      commands.push_back({engine_command::track(note.track, TrackCommand::note_on(note.key, 0.0f, 0.8f)),
                          note.frame - t});
    }
    const BlockOutcome outcome =
        engine.process_block_checked(std::span(left).first(n), std::span(right).first(n), commands, staged);
    EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
    EXPECT_EQ(outcome.completed_frames, n);
    EXPECT_EQ(outcome.committed_commands, commands.size());
    for (std::uint64_t i = 0; i < n; ++i) {
      out.push_back(left[i]);
      out.push_back(right[i]);
    }
  }
  return out;
}

using synth_test::same_bits;

// The first frame at which the two outputs differ in either channel.
std::uint64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return i / 2;
  }
  return kFrames;
}

TEST(EngineStrum, EachStringSoundsFromTheFrameAfterItsNote) {
  const std::vector<Note> notes = open_c();
  const std::vector<float> full = strum(256, notes);
  for (std::size_t k = 0; k < notes.size(); ++k) {
    std::vector<Note> without = notes;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(first_difference(full, strum(256, without)), notes[k].frame + 1) << "string " << int(notes[k].track);
  }
  float peak = 0.0f;
  for (const float v : full) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.01f);
}

TEST(EngineStrum, BlockSizeAndRepetitionChangeNoBits) {
  const std::vector<Note> notes = open_c();
  const std::vector<float> reference = strum(256, notes);
  for (const std::uint64_t block : {1ull, 100ull, 1000ull, 4096ull, 256ull}) {
    EXPECT_EQ(first_difference(reference, strum(block, notes)), kFrames) << block;
  }
}

}  // namespace
}  // namespace synth

namespace synth {
namespace {

// Silence is asked of every track: a fresh engine is silent, a struck string
// is not, and all-sound-off on that string makes the engine silent again.
TEST(EngineSilence, FollowsTheSoundingStrings) {
  SynthEngine engine = guitar_engine();
  EXPECT_TRUE(engine.is_silent());
  std::vector<float> left(256), right(256);
  StagedBlockRecord staged;
  const TimedEngineCommand strike{engine_command::track(3, TrackCommand::note_on(55, 0.0f, 0.8f)), 0};
  engine.process_block_checked(left, right, std::span(&strike, 1), staged);
  EXPECT_FALSE(engine.is_silent());
  const TimedEngineCommand other{engine_command::track(2, TrackCommand::all_sound_off()), 0};
  engine.process_block_checked(left, right, std::span(&other, 1), staged);
  EXPECT_FALSE(engine.is_silent());
  const TimedEngineCommand damp{engine_command::track(3, TrackCommand::all_sound_off()), 0};
  engine.process_block_checked(left, right, std::span(&damp, 1), staged);
  EXPECT_TRUE(engine.is_silent());
}

}  // namespace
}  // namespace synth
