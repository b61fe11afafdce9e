// Start-stop cycles of a render-ahead output: the worker renders the engine
// while this thread plays the device's part, and dropping the render source
// must stop and join the worker every time.
#include <gtest/gtest.h>

#include <vector>

#include "synth/engine/command.hpp"
#include "prepare_fixture.hpp"
#include "thread_count.hpp"

namespace synth::output {
namespace {

using test::thread_count;

TEST(PreparedOutputThreads, RenderAheadStartStopCycles) {
  const std::size_t threads = thread_count();
  std::vector<float> left(128), right(128);
  for (int cycle = 0; cycle < 16; ++cycle) {
    EngineOutputSettings settings;
    settings.replacement = ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
    settings.render_ahead = pcm::RenderAheadMode::ahead(128, 3);
    settings.frame_clock = pcm::FrameClockBounds{{1, 0}, {2, 0}};
    auto prepared = test::prepare_six_strings(std::move(settings), 0);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    auto& commands = *prepared->telemetry.commands;
    for (int block = 0; block < 8; ++block) {
      (void)commands.try_push(engine_command::track(static_cast<std::uint8_t>(block % 6),
                                                    TrackCommand::note_on(52, 0.0f, 0.7f)));
      prepared->state.source.set_pending_playback(pcm::HostInstant{1, static_cast<std::uint32_t>(block)});
      prepared->state.source.render(left, right);
    }
  }
  EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace synth::output
