// Play on a system with no sound server expected and no output device: CMake
// runs this suite with PULSE_SERVER and the runtime folders unset, and a
// HOME whose .asoundrc makes ALSA's default a card that is not there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../audio_fixture.hpp"
#include "engine/infra/audio/session/engine.hpp"
#include "session_fakes.hpp"

namespace engine::audio {
namespace {

using testing::Waiter;

TEST(NoSoundOutput, PlaySaysInWordsThatNoOutputWasFoundAndWhatToDo) {
  if (std::getenv("PULSE_SERVER") != nullptr) GTEST_SKIP() << "a sound server is named (run through CTest)";
  std::optional<Waiter> waiting;
  auto session = AudioSession::start();
  Waiter& waiter = waiting.emplace(*session);
  ASSERT_TRUE(session->audition(testing::four_chords(), true, PlayStyle::Strum, 0));
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return s.last_error.has_value() && !s.opening; }));
  const SessionStatus status = session->status();
  EXPECT_EQ(status.last_error,
            "No sound output was found: start the sound server or connect an output device, then press Play "
            "(audio device error: no default output device available)");
  EXPECT_FALSE(status.output_open);
  EXPECT_FALSE(status.playing);
  session.reset();
}

} // namespace
} // namespace engine::audio
