// Observed renders, the continuous reference, PCM comparison and the trace's
// JSON form.
#include "engine/service/acceptance/observed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../audio/audio_fixture.hpp"
#include "../preferences/temp_folder.hpp"
#include "engine/infra/audio/runtime/renderer.hpp"
#include "synth/engine/command.hpp"

namespace engine::acceptance {
namespace {

using audio::testing::document;
using audio::testing::step;
using Kind = synth::AppliedAction::Kind;

audio::PreparedPerformance prepared() {
  const domain::Document d = document({step("022100", 1), step("x02210", 1), step("320003", 1)}, 240);
  auto p = audio::performance::prepare_performance(
      d, audio::PerformanceOptions{audio::PerformanceScope::Progression, 0, 4, 1}, audio::PlayStyle::Strum, 48000,
      SoundSettings{});
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

// Turns both outcomes into text, so a table row needs one comparison. A case that should be
// refused but renders shows up as "rendered", and error() is not read from a success.
std::string error_of(const std::expected<ObservedRender, std::string>& r) { return r ? "rendered" : r.error(); }

TEST(ObservedRender, BoundsAreCheckedBeforeRendering) {
  const audio::PreparedPerformance p = prepared();
  const std::uint64_t most = 20 * 48000;
  struct Case {
    std::uint64_t frames, block;
    std::optional<render::RenderControl> control;
    const char* text;
  };
  // A render of 1000 frames has frames 0 to 999, so a control at 1000 lies just outside. The other
  // rows sit one step beyond the limits: 0 and 960001 frames, blocks of 0 and 1025.
  const Case cases[] = {
      {0, 512, std::nullopt, render::kRenderOutOfBounds},
      {most + 1, 512, std::nullopt, render::kRenderOutOfBounds},
      {1000, 0, std::nullopt, render::kRenderOutOfBounds},
      {1000, 1025, std::nullopt, render::kRenderOutOfBounds},
      {1000, 512, render::RenderControl{1000, true, false}, render::kControlOutside},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(render::render_observed_case(p, c.frames, c.block, c.control)), c.text);

  // Both upper limits are inclusive: 20 s at 48 kHz, which is 960000 frames, in blocks of 1024.
  // The PCM is interleaved stereo, hence two samples a frame.
  auto whole = render::render_observed_case(p, most, 1024, std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->pcm.size(), 2 * most);
  EXPECT_EQ(whole->sample_rate, 48000u);
  EXPECT_TRUE(whole->silent_at_end);
}

TEST(ObservedRender, NoBlockCrossesThePendingControl) {
  std::vector<std::uint64_t> blocks;
  std::uint64_t rendered = 0;
  while (rendered < 2100) {
    // The control stops being pending once frame 1000 is reached. From 512 the next block is cut
    // to 1000 - 512 = 488 frames, after which blocks return to 512 and the last takes the 76 left
    // before 2100.
    const auto pending = rendered < 1000 ? std::optional<std::uint64_t>(1000) : std::nullopt;
    const std::uint64_t n = render::next_block_frames(rendered, 2100, 512, pending);
    blocks.push_back(n);
    rendered += n;
  }
  EXPECT_EQ(blocks, (std::vector<std::uint64_t>{512, 488, 512, 512, 76}));
  // A control at the current frame no longer limits the block.
  EXPECT_EQ(render::next_block_frames(1000, 2100, 512, 1000), 512u);
}

TEST(ObservedRender, MatchesThePlainRenderAndTracesEveryCommand) {
  const audio::PreparedPerformance p = prepared();
  const std::uint64_t frames = p.total_frames + 48000;
  // Blocks of 333 frames end at other places than the 16384 used for the plain render below, so
  // equal samples show that the output does not depend on how the render is cut. The extra 48000
  // frames take in one second after the performance.
  auto observed = render::render_observed_case(p, frames, 333, std::nullopt);
  ASSERT_TRUE(observed) << observed.error();

  auto plain = audio::PerformanceRenderer::create(p);
  ASSERT_TRUE(plain);
  std::vector<float> left(frames), right(frames);
  for (std::uint64_t at = 0; at < frames; at += 16384) {
    const std::size_t n = std::min<std::uint64_t>(16384, frames - at);
    ASSERT_TRUE(plain->render(p, std::span<float>(left).subspan(at, n), std::span<float>(right).subspan(at, n)));
  }
  for (std::uint64_t i = 0; i < frames; ++i) {
    ASSERT_EQ(observed->pcm[2 * i], left[i]) << i;
    ASSERT_EQ(observed->pcm[2 * i + 1], right[i]) << i;
  }
  std::size_t attacks = 0;
  for (const auto& e : observed->trace) attacks += e.action.kind == Kind::Attack;
  EXPECT_EQ(attacks, 17u);  // strums of six, five and six strings
  EXPECT_EQ(observed->trace.front().frame, 0u);
  EXPECT_EQ(observed->trace.front().string, 0u);  // the strum starts on the lowest string
}

TEST(ObservedRender, StopTakesEffectAtItsFrame) {
  const audio::PreparedPerformance p = prepared();
  for (const bool flush : {false, true}) {
    // Frame 1000 lies inside the second block of 512, so the stop can land on its frame only if
    // that block is cut short. With or without the flush, the trace must hold six chokes at 1000
    // and no other action from there on.
    auto observed = render::render_observed_case(p, 48000, 512, render::RenderControl{1000, true, flush});
    ASSERT_TRUE(observed) << observed.error();
    std::size_t chokes = 0;
    for (const auto& e : observed->trace) {
      if (e.action.kind == Kind::Choke) {
        ++chokes;
        EXPECT_EQ(e.frame, 1000u);
      } else {
        EXPECT_LT(e.frame, 1000u);
      }
    }
    EXPECT_EQ(chokes, 6u);
    EXPECT_TRUE(observed->silent_at_end);
  }
}

TEST(AppliedTrace, KeepsFourThousandNinetySixEntries) {
  synth::AppliedCommandTrace trace;
  // The 7 is the command's offset within its block: pushed at frame 100, it is recorded at 107.
  synth::TimedEngineCommand attack{synth::engine_command::track(2, synth::TrackCommand::note_on(40, 0.0f, 0.8f)), 7};
  for (std::size_t i = 0; i < 4096; ++i) trace.push(100, attack);
  EXPECT_FALSE(trace.overflowed());
  EXPECT_TRUE(render::check_observed({}, trace.entries()));
  EXPECT_EQ(trace.entries().back().frame, 107u);
  EXPECT_EQ(trace.entries().back().string, 2u);
  // The 4097th entry is dropped and raises the overflow flag, while the 4096 already held stay.
  trace.push(100, attack);
  EXPECT_TRUE(trace.overflowed());
  EXPECT_EQ(trace.entries().size(), 4096u);
}

TEST(AppliedTrace, OtherCommandsFailTheRender) {
  // These commands are recorded as Unexpected rather than skipped, so that check_observed can
  // refuse the render; skipping them would leave a trace that looks complete.
  const synth::EngineCommand unexpected[] = {
      synth::engine_command::track(0, synth::TrackCommand::hold(true)),
      synth::engine_command::track(0, synth::TrackCommand::all_notes_off()),
      synth::engine_command::master_gain(0.5f),
  };
  for (const auto& command : unexpected) {
    synth::AppliedCommandTrace trace;
    trace.push(0, {command, 0});
    ASSERT_EQ(trace.entries().size(), 1u);
    EXPECT_EQ(trace.entries()[0].action.kind, Kind::Unexpected);
    const auto checked = render::check_observed({}, trace.entries());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), render::kUnexpectedCommand);
  }
  const float pcm[] = {0.0f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(render::check_observed(pcm, {}).error(), render::kNonfinitePcm);
}

TEST(AppliedTrace, JsonForms) {
  const synth::AppliedCommand attack{0, {Kind::Attack, 40, 0.0f, 0.8f}, 0};
  // Keys come out in alphabetical order, and the float is widened to double before printing, so
  // 0.8f reads 0.800000011920929.
  EXPECT_EQ(json::to_compact(to_json(attack)),
            R"({"action":{"detune_cents":0.0,"kind":"attack","pitch":40,"velocity":0.800000011920929},"frame":0,"string":0})");
  struct Case {
    synth::AppliedAction action;
    const char* text;
  };
  // An action writes just the fields its kind has: a release its pitch, a choke none. Negative
  // zero keeps its sign, and NaN and infinity become null because JSON has no number for them.
  const Case cases[] = {
      {{Kind::Release, 64}, R"({"kind":"release","pitch":64})"},
      {{Kind::Choke}, R"({"kind":"choke"})"},
      {{Kind::Attack, 2, -0.0f, 1.0f}, R"({"detune_cents":-0.0,"kind":"attack","pitch":2,"velocity":1.0})"},
      {{Kind::Attack, 3, -12.5f, 0.25f}, R"({"detune_cents":-12.5,"kind":"attack","pitch":3,"velocity":0.25})"},
      {{Kind::Attack, 4, 100.0f, 0.73f}, R"({"detune_cents":100.0,"kind":"attack","pitch":4,"velocity":0.7300000190734863})"},
      {{Kind::Unexpected}, R"({"kind":"unexpected"})"},
      {{Kind::Attack, 1, std::nanf(""), std::numeric_limits<float>::infinity()},
       R"({"detune_cents":null,"kind":"attack","pitch":1,"velocity":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_compact(to_json(c.action)), c.text);
}

TEST(ContinuousReference, ReleaseLandsOnTheBlockBoundary) {
  const domain::Document d = document({step("022100")});
  auto at_254 = render::check_continuous_reference(d, 48000, 300, 254, 0, 40, 0.8f);
  auto at_255 = render::check_continuous_reference(d, 48000, 300, 255, 0, 40, 0.8f);
  // A release at frame 300 falls at the very end of 300 frames, so this render serves as the note
  // that is still held.
  auto at_end = render::check_continuous_reference(d, 48000, 300, 300, 0, 40, 0.8f);
  ASSERT_TRUE(at_254) << at_254.error();
  ASSERT_TRUE(at_255 && at_end);
  ASSERT_EQ(at_254->size(), 600u);
  // Released at the end of the second block, the note sounds the same up to
  // frame 254 and differs from then on; released one frame later it differs
  // only from the third block's second frame.
  auto first_difference = [](const std::vector<float>& a, const std::vector<float>& b) {
    // Samples are interleaved, so index / 2 is the frame. Identical renders give the full length,
    // 300 here, which is the value the last comparison rules out.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return i / 2;
    return a.size() / 2;
  };
  EXPECT_EQ(first_difference(*at_254, *at_end), 254u);
  EXPECT_EQ(first_difference(*at_255, *at_end), 255u);
  EXPECT_NE(first_difference(*at_254, *at_255), 300u);

  // The pairs stand for no frames, a release at 0, a release past the end and one frame more than
  // 20 s. A release equal to the frame count is accepted, as above. The loop's element type is
  // deduced from the first pair, so the others can be plain braces.
  for (const auto& [frames, release] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {300, 0}, {300, 301},
                                         {20 * 48000 + 1, 1}}) {
    const auto refused = render::check_continuous_reference(d, 48000, frames, release, 0, 40, 0.8f);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), render::kReferenceOutOfBounds);
  }
}

TEST(ComparePcm, RootMeanSquareOverBothChannels) {
  // No samples must give 0.0, not the NaN of 0 / 0.
  EXPECT_EQ(*render::compare_pcm({}, {}), 0.0);
  const float a[] = {1.0f, 0.0f, 0.5f, -0.5f};
  const float b[] = {0.0f, 0.0f, 0.5f, 0.5f};
  // The differences are 1, 0, 0 and -1, so the squares sum to 2 and the result is sqrt(0.5), about
  // 0.707. The divisor is the four samples, not the two frames.
  EXPECT_DOUBLE_EQ(*render::compare_pcm(a, b), std::sqrt(2.0 / 4.0));
  EXPECT_EQ(render::compare_pcm(a, std::span<const float>(b, 3)).error(), render::kUnequalDuration);
}

TEST(MemoryWav, WritesWhatTheDecoderReadsBack) {
  engine_test::TempFolder folder;
  ObservedRender empty;
  empty.sample_rate = 48000;
  ASSERT_TRUE(render::write_memory_wav(folder / "empty.wav", empty));
  EXPECT_EQ(std::filesystem::file_size(folder / "empty.wav"), 68u);

  ObservedRender r;
  r.sample_rate = 44100;
  // A ramp from -0.5 to about 0.49 that repeats every 97 samples. Neighbouring samples differ, so
  // swapped channels or a lost sample would show in the exact comparison below.
  for (int i = 0; i < 2 * 2500; ++i) r.pcm.push_back(static_cast<float>(i % 97) / 97.0f - 0.5f);
  ASSERT_TRUE(render::write_memory_wav(folder / "r.wav", r));
  auto back = render::decode_wav_evidence(folder / "r.wav");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->sample_rate, 44100u);
  EXPECT_EQ(back->pcm, r.pcm);

  ObservedRender no_rate;
  EXPECT_EQ(render::write_memory_wav(folder / "bad.wav", no_rate).error(),
            "invalid input: Float WAV requires a valid rate");
  ObservedRender nan = r;
  nan.pcm[3] = std::nanf("");
  EXPECT_EQ(render::write_memory_wav(folder / "nan.wav", nan).error(),
            "invalid input: Float WAV block must be finite stereo within the RIFF size limit");
}

}  // namespace
}  // namespace engine::acceptance
