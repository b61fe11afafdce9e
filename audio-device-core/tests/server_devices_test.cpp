// Two sinks of one description on the test servers (scripts/test.sh starts
// them): the list names them apart, and each choice plays on its own sink,
// as both sinks' monitors show.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/device/device_list.hpp"
#include "audio/device/pulse.hpp"
#include "audio/output/start.hpp"
#include "fakes.hpp"
#include "server_fixture.hpp"
#include "test_support/sink_monitor.hpp"
#include "test_support/twin_sink.hpp"

namespace audio::server_device_tests {
namespace {

using audio::device_list::OutputDeviceEntry;
using test_support::ServerKind;
using namespace std::chrono_literals;

using test_support::kTwinSink;
using test_support::TwinSink;

using audio::testing::wait_on_server;

bool twin_listed(const std::string& server) {
  return test_support::pactl_at(server, "list short sinks").find(kTwinSink) != std::string::npos;
}

// The list as "name" per entry, the default marked "name (default)".
std::vector<std::string> listed(const std::vector<OutputDeviceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.is_default ? entry.name + " (default)" : entry.name);
  return out;
}

std::size_t sounding_frames(const std::vector<float>& interleaved) {
  std::size_t frames = 0;
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    if (interleaved[i] != 0.0f || interleaved[i + 1] != 0.0f) ++frames;
  }
  return frames;
}

struct PlayedOn {
  std::string opened;        // the device name the output reports
  std::size_t first = 0;     // frames that sounded on tavrino_null
  std::size_t twin = 0;      // and on its twin
  std::string error;
};

// Plays a steady signal on the device a saved choice names for half a
// second, with both sinks' monitors recorded from before it starts until
// after it has reached them.
PlayedOn play_choice(const std::string& server, const std::string& choice) {
  PlayedOn played;
  test_support::MonitorRecording first("tavrino_null.monitor", server);
  test_support::MonitorRecording twin(std::string(kTwinSink) + ".monitor", server);
  // A null sink that plays nothing renders ahead of time; once both
  // recordings hear their sinks, those render at the recordings' pace.
  if (!first.started() || !twin.started() ||
      !wait_on_server([&] { return first.frames() > 0 && twin.frames() > 0; })) {
    played.error = "the monitors were not recorded";
    return played;
  }
  auto script = std::make_shared<testing::ScriptedSetup::Script>();
  OutputStreamRequest request;
  request.device = choice;
  request.buffer_frames = 512;
  auto output = output::launch_output(pulse_backend(server), std::move(request), false,
                                      std::make_unique<testing::ScriptedSetup>(script));
  if (!output) {
    played.error = display_text(output.error());
    return played;
  }
  played.opened = output->telemetry().device_name;
  const bool rendered = wait_on_server([&] { return script->source->rendered_frames.load() >= 24000; });
  std::move(*output).close();
  // What was played reaches the monitors within the queue's length; a
  // further 200 ms recorded on both holds all of it.
  const std::size_t first_at = first.frames();
  const std::size_t twin_at = twin.frames();
  const bool heard = wait_on_server([&] { return first.frames() >= first_at + 9600 && twin.frames() >= twin_at + 9600; });
  played.first = sounding_frames(first.stop());
  played.twin = sounding_frames(twin.stop());
  if (!rendered || !heard) played.error = "the output or the monitors stalled";
  return played;
}

class ServerDevices : public audio::testing::OnTestServer {};

// The list shows each sink apart and the refusal of a name names both
// apart; each listed name plays on its own sink only, and a choice saved as
// the bare description plays on the first sink with it.
TEST_P(ServerDevices, TwoSinksOfOneDescriptionAreListedApartAndEachChoicePlaysOnItsOwnSink) {
  TwinSink sink(server_);
  ASSERT_TRUE(sink.loaded()) << "module-null-sink did not load";
  ASSERT_TRUE(wait_on_server([&] { return twin_listed(server_); }));

  const std::string first = "Null Output (tavrino_null)";
  const std::string second = "Null Output (tavrino_null_2)";
  auto backend = pulse_backend(server_);
  auto list = device_list::list_output_devices(*backend);
  ASSERT_TRUE(list) << display_text(list.error());
  EXPECT_EQ(listed(*list), (std::vector<std::string>{first + " (default)", second}));
  auto refused = device_list::find_output_device(*backend, std::string_view("Speakers"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()),
            "audio device error: output device not found: Speakers; available output devices: " + first + ", " +
                second);

  struct Case {
    std::string choice;
    std::string opened;
    bool on_twin;
  };
  const std::vector<Case> cases{
      {second, second, true},
      {first, first, false},
      {"Null Output", first, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const PlayedOn played = play_choice(server_, c.choice);
    ASSERT_TRUE(played.error.empty()) << played.error;
    std::cout << c.choice << ": " << played.first << " frames sounded on tavrino_null, " << played.twin << " on "
              << kTwinSink << "\n";
    EXPECT_EQ(played.opened, c.opened);
    // Half a second played: most of it heard on the chosen sink, none on the other.
    EXPECT_GE(c.on_twin ? played.twin : played.first, 12000u);
    EXPECT_EQ(c.on_twin ? played.first : played.twin, 0u);
  }
}

// A choice saved while the twin was there still finds its sink once the
// twin is gone, and the sink is listed by its description again.
TEST_P(ServerDevices, AChoiceOfATwinStillPlaysOnItsSinkOnceTheOtherIsGone) {
  {
    TwinSink sink(server_);
    ASSERT_TRUE(sink.loaded()) << "module-null-sink did not load";
    // Through PipeWire's PulseAudio interface a loaded sink is listed a
    // little after the load is answered.
    ASSERT_TRUE(wait_on_server([&] { return twin_listed(server_); }));
    auto list = device_list::list_output_devices(*pulse_backend(server_));
    ASSERT_TRUE(list) << display_text(list.error());
    ASSERT_EQ(listed(*list), (std::vector<std::string>{"Null Output (tavrino_null) (default)", "Null Output (tavrino_null_2)"}));
  }
  ASSERT_TRUE(wait_on_server([&] { return !twin_listed(server_); }));
  auto backend = pulse_backend(server_);
  EXPECT_EQ(listed(device_list::list_output_devices(*backend).value()),
            std::vector<std::string>{"Null Output (default)"});
  auto found = device_list::find_output_device(*backend, std::string_view("Null Output (tavrino_null)"));
  ASSERT_TRUE(found) << display_text(found.error());
  EXPECT_EQ((*found)->name().value(), "Null Output");
  auto gone = device_list::find_output_device(*backend, std::string_view("Null Output (tavrino_null_2)"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(display_text(gone.error()),
            "audio device error: output device not found: Null Output (tavrino_null_2); available output devices: "
            "Null Output");
}

INSTANTIATE_TEST_SUITE_P(PulseNullServers, ServerDevices, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         audio::testing::server_kind_name);

} // namespace
} // namespace audio::server_device_tests
