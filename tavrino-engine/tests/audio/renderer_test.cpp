// The offline renderer of a prepared performance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audio_fixture.hpp"
#include "engine/infra/audio/runtime/renderer.hpp"
#include "test_support/alloc_counter.hpp"

namespace engine::audio {
namespace {

using testing::document;
using testing::step;

// Drives the offline renderer block by block over a short prepared progression and checks the
// samples it writes, its cursor and the commands it reports. The helpers build a four-step
// performance at 48000 Hz and a renderer bound to it. Each test then passes that same preparation
// back to every render call, except where a refusal is wanted. Stop and finish requests act
// through the renderer's cursor, so the tests read its clock, revision and running flag to see
// what a call changed.
PreparedPerformance prepared(std::uint8_t repeats = 1, bool loop = false) {
  const domain::Document d = document({step("022100", 1), step("x02210", 1), step("xxxxxx", 1), step("320003", 1)}, 240);
  auto p = performance::prepare_performance(d, PerformanceOptions{PerformanceScope::Progression,
                                                                  static_cast<std::uint8_t>(loop), 4, repeats},
                                            PlayStyle::Strum, 48000, SoundSettings{});
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

PerformanceRenderer renderer(const PreparedPerformance& p) {
  auto r = PerformanceRenderer::create(p);
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

TEST(PerformanceRenderer, RendersTheShorterBuffer) {
  const PreparedPerformance p = prepared();
  PerformanceRenderer r = renderer(p);
  // The fill value 7.0 marks untouched samples; zero would not do, since rendered silence is also
  // zero.
  std::vector<float> left(100, 7.0f), right(80, 7.0f);
  ASSERT_TRUE(r.render(p, left, right));
  EXPECT_EQ(r.cursor().state().clock, 80u);
  EXPECT_EQ(left[80], 7.0f);  // past the shorter length nothing is written
  EXPECT_NE(left[79], 7.0f);
}

TEST(PerformanceRenderer, RefusesOversizedBlocksAndForeignPreparations) {
  const PreparedPerformance p = prepared();
  PerformanceRenderer r = renderer(p);
  // One frame above the largest accepted block, 16384, which is rendered below.
  std::vector<float> big(16385, 7.0f);
  const auto refused = r.render(p, big, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid cursor/block limits");
  // A refused block leaves both the buffers and the clock as they were, so the renderer can still
  // be used with a smaller block.
  EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](float v) { return v == 7.0f; }));
  EXPECT_EQ(r.cursor().state().clock, 0u);
  std::vector<float> most(16384);
  EXPECT_TRUE(r.render(p, most, most));

  // Built from the same arguments, yet refused: the cursor is tied to one preparation, not to
  // equal contents.
  const PreparedPerformance other = prepared();
  std::vector<float> left(64), right(64);
  EXPECT_EQ(r.render(other, left, right).error(), "cursor belongs to another immutable preparation");
}

TEST(PerformanceRenderer, RequestsAfterTheEndChangeNothing) {
  const PreparedPerformance p = prepared();
  PerformanceRenderer r = renderer(p);
  ASSERT_TRUE(r.request_finish());
  // Read after the first request, so that a repeated finish can be seen to leave the revision
  // alone.
  const std::uint64_t revision = r.cursor().revision();
  ASSERT_TRUE(r.request_finish());
  EXPECT_EQ(r.cursor().revision(), revision);

  std::vector<float> left(16384), right(16384);
  // The extra 16384 frames add one block wholly past the end, which must still succeed. With 20000
  // total frames, blocks start at 0, 16384 and 32768, though two would cover the music.
  for (std::uint64_t done = 0; done < p.total_frames + 16384; done += 16384) ASSERT_TRUE(r.render(p, left, right));
  EXPECT_FALSE(r.cursor().running());
  const std::uint64_t ended = r.cursor().revision();
  EXPECT_TRUE(r.request_stop());
  EXPECT_TRUE(r.request_finish());
  EXPECT_EQ(r.cursor().revision(), ended);
}

TEST(PerformanceRenderer, StopDampsEveryString) {
  const PreparedPerformance p = prepared();
  PerformanceRenderer r = renderer(p);
  std::vector<float> left(4096), right(4096);
  ASSERT_TRUE(r.render(p, left, right));
  EXPECT_FALSE(r.engine().is_silent());
  ASSERT_TRUE(r.request_stop());
  synth::AppliedCommandTrace trace;
  ASSERT_TRUE(r.render_observed(p, left, right, trace));
  // The trace saw only the second block, so it holds one choke for each of the six strings and
  // none of the earlier attacks.
  ASSERT_EQ(trace.entries().size(), 6u);
  for (const synth::AppliedCommand& c : trace.entries()) {
    EXPECT_EQ(c.action.kind, synth::AppliedAction::Kind::Choke);
    // Frames count from the start of the performance: the first block covered 0 to 4095, so the
    // stop lands on the first frame of the next.
    EXPECT_EQ(c.frame, 4096u);
  }
  EXPECT_FALSE(r.cursor().running());
  EXPECT_TRUE(r.engine().is_silent());
}

TEST(PerformanceRenderer, FaultTextNamesTrackGenerationOffsetAndCause) {
  synth::BlockOutcome outcome;
  outcome.kind = synth::BlockOutcome::kStagedStop;
  outcome.stop.track = 3;
  outcome.stop.generation = 2;
  outcome.stop.frame = 117;
  outcome.stop.record.cause.kind = synth::InstrumentRenderCause::WorkOverflow{};
  EXPECT_EQ(PerformanceRenderer::refusal_text(outcome),
            "Performance rendering refused: track 3 generation 2 at host offset 117: "
            "instrument render work counter overflow");
}

// The observed render applies what the plain one does, and its observer
// sees each command of the timeline once, at its frame.
TEST(PerformanceRenderer, ObservedRenderMatchesThePlainOne) {
  const PreparedPerformance p = prepared();
  PerformanceRenderer plain = renderer(p);
  PerformanceRenderer observed = renderer(p);
  synth::AppliedCommandTrace trace;
  std::vector<float> l1(1000), r1(1000), l2(1000), r2(1000);
  for (std::uint64_t done = 0; done < p.total_frames; done += 1000) {
    ASSERT_TRUE(plain.render(p, l1, r1));
    ASSERT_TRUE(observed.render_observed(p, l2, r2, trace));
    // Comparing bytes is stricter than comparing floats, which would take 0.0 and -0.0 as equal.
    ASSERT_EQ(std::memcmp(l1.data(), l2.data(), l1.size() * sizeof(float)), 0) << done;
    ASSERT_EQ(std::memcmp(r1.data(), r2.data(), r1.size() * sizeof(float)), 0) << done;
  }
  const auto entry = p.timeline.entry();
  // One trace is passed to every block and keeps its entries, so at the end it lines up index by
  // index with the whole timeline.
  ASSERT_EQ(trace.entries().size(), entry.size());
  for (std::size_t i = 0; i < entry.size(); ++i) {
    SCOPED_TRACE(i);
    const synth::AppliedCommand& seen = trace.entries()[i];
    EXPECT_EQ(seen.frame, entry[i].frame);
    EXPECT_EQ(seen.string, entry[i].payload.track);
    const auto expected = entry[i].payload.track_command == synth::EngineCommand::kNoteOn
                              ? synth::AppliedAction::Kind::Attack
                              : entry[i].payload.track_command == synth::EngineCommand::kNoteOff
                                    ? synth::AppliedAction::Kind::Release
                                    : synth::AppliedAction::Kind::Choke;
    EXPECT_EQ(seen.action.kind, expected);
  }
}

TEST(PerformanceRenderer, LoopPlaysOnUntilAFinishEndsIt) {
  const PreparedPerformance p = prepared(1, true);
  PerformanceRenderer r = renderer(p);
  std::vector<float> left(8192), right(8192);
  for (std::uint64_t done = 0; done < 3 * p.timeline.duration(); done += 8192) ASSERT_TRUE(r.render(p, left, right));
  EXPECT_TRUE(r.cursor().running());
  EXPECT_GE(r.cursor().state().cycles, 2u);
  ASSERT_TRUE(r.request_finish());
  // The finish lets the current pass run out, so one duration, rounded up to whole blocks, is
  // enough. The bound also turns a loop that never ends into a failure instead of a hang.
  for (std::uint64_t done = 0; done <= p.timeline.duration() && r.cursor().running(); done += 8192)
    ASSERT_TRUE(r.render(p, left, right));
  EXPECT_FALSE(r.cursor().running());
}

TEST(PerformanceRenderer, RenderingAWholeProgressionAllocatesNothing) {
  const PreparedPerformance p = prepared(2);
  PerformanceRenderer r = renderer(p);
  std::vector<float> left(512), right(512);
  synth::AppliedCommandTrace trace;
  // Created after the buffers, trace and renderer, so their setup is not counted.
  test_support::AllocationCounter counter;
  // Results are gathered in a flag to keep test assertions out of the counted loop.
  bool ok = true;
  // Both calls advance the same cursor, 1024 frames a turn, so the loop runs far past the end and
  // covers rendering there too.
  for (std::uint64_t done = 0; done < p.total_frames + 48000; done += 512) {
    ok = ok && r.render(p, left, right).has_value();
    ok = ok && r.render_observed(p, left, right, trace).has_value();
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace engine::audio
