/*
 * Checks how output devices are listed, found again by a saved name and given a format, with a
 * scripted backend in place of hardware. Each test fills the default device and the device list
 * with specs, calls into audio::device_list and compares the result or the error's display_text,
 * so the exact wording is part of what is fixed here. Listing filters and sorts, while lookup and
 * its error text keep the backend's enumeration order. Format choice begins with a device from the
 * backend and falls back to that device's default format.
 */
#include "audio/device/device_list.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace {

using audio::OutputConfig;
using audio::OutputConfigRange;
using audio::SampleFormat;
using audio::device_list::OutputDeviceEntry;
using audio::testing::FakeBackend;
using audio::testing::FakeDeviceSpec;
using audio::testing::named;

// Keeps the given order, repeats and blanks, so the argument list is also the enumeration order
// the backend reports.
std::vector<FakeDeviceSpec> specs(std::initializer_list<const char*> names) {
  std::vector<FakeDeviceSpec> out;
  for (const char* n : names) out.push_back(named(n));
  return out;
}

// B leads as the default although A sorts before it. A (0x41) precedes a (0x61) because bytes are
// compared, the second a is dropped, and both the two spaces and the ideographic space U+3000
// count as blank.
TEST(DeviceList, SortsByteWiseWithTheDefaultFirstAndDropsRepeatsAndBlanks) {
  FakeBackend backend;
  backend.default_device = named("B");
  auto devices = specs({"B", "a", "A", "a", "  ", "\u3000"});
  FakeDeviceSpec unnamed = named("x");
  unnamed.name.reset(); // an unreadable name is skipped silently
  devices.push_back(unnamed);
  // Its ranges can be read but are empty, which is enough to keep a device that is not the default
  // out of the list.
  FakeDeviceSpec no_configs = named("silent");
  no_configs.ranges = std::vector<OutputConfigRange>{};
  devices.push_back(no_configs);
  backend.devices = devices;
  auto list = audio::device_list::list_output_devices(backend);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<OutputDeviceEntry>{{"B", true}, {"A", false}, {"a", false}}));
}

TEST(DeviceList, ListsADefaultWithoutConfigurationsButALookupByItsNameFails) {
  FakeBackend backend;
  FakeDeviceSpec def = named("Only");
  // With the optional reset, the fake answers the range query with an error instead of an empty
  // list.
  def.ranges.reset();
  backend.default_device = def;
  backend.devices = std::vector<FakeDeviceSpec>{def};
  auto list = audio::device_list::list_output_devices(backend);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<OutputDeviceEntry>{{"Only", true}}));
  auto found = audio::device_list::find_output_device(backend, "Only");
  ASSERT_FALSE(found);
  // The text ends after the name: no other device can be offered, so the part that lists the
  // available ones is left off.
  EXPECT_EQ(display_text(found.error()), "audio device error: output device not found: Only");
  // Without a name the default device is taken as it is, so its unreadable ranges do not matter
  // here.
  auto by_default = audio::device_list::find_output_device(backend, std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ((*by_default)->name().value(), "Only");
}

TEST(DeviceList, BlankDefaultMarksNothingAndEmptyListsSucceed) {
  FakeBackend backend;
  // A blank default name neither adds a row of its own nor marks x as the default.
  backend.default_device = named(" ");
  backend.devices = specs({"x"});
  EXPECT_EQ(audio::device_list::list_output_devices(backend).value(), (std::vector<OutputDeviceEntry>{{"x", false}}));
  // With no devices at all, listing succeeds with nothing in it, while asking for the default is
  // an error.
  FakeBackend empty;
  EXPECT_TRUE(audio::device_list::list_output_devices(empty).value().empty());
  auto found = audio::device_list::find_output_device(empty, std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(display_text(found.error()), "audio device error: no default output device available");
}

TEST(DeviceList, EnumerationFailureIsReported) {
  FakeBackend backend;
  // Listing and lookup by name both enumerate, so the backend's own text must come through each of
  // them behind the same prefix.
  backend.devices = std::unexpected(std::string("host gone"));
  EXPECT_EQ(display_text(audio::device_list::list_output_devices(backend).error()),
            "audio device error: could not enumerate output devices: host gone");
  EXPECT_EQ(display_text(audio::device_list::find_output_device(backend, "x").error()),
            "audio device error: could not enumerate output devices: host gone");
}

TEST(DeviceList, LookupIsExactAndNamesAtMostEightOthersInEnumerationOrder) {
  FakeBackend backend;
  backend.devices = specs({"Speakers", "d2", "d3"});
  EXPECT_EQ((*audio::device_list::find_output_device(backend, "Speakers"))->name().value(), "Speakers");
  // Case and a trailing space both count: neither spelling is folded or trimmed into Speakers.
  for (const char* wrong : {"speakers", "Speakers "}) {
    auto found = audio::device_list::find_output_device(backend, wrong);
    ASSERT_FALSE(found);
    EXPECT_EQ(display_text(found.error()), std::string("audio device error: output device not found: ") + wrong +
                                               "; available output devices: Speakers, d2, d3");
  }
  // Ten devices in descending order: the text begins with j and stops after the eighth name, c, so
  // it is neither sorted nor complete.
  backend.devices = specs({"j", "i", "h", "g", "f", "e", "d", "c", "b", "a"});
  EXPECT_EQ(display_text(audio::device_list::find_output_device(backend, "z").error()),
            "audio device error: output device not found: z; available output devices: j, i, h, g, f, e, d, c");
}

// Sinks that share a description are listed as "description (sink)". A
// saved choice finds its device by the listed name, by that full name once
// the twin is gone (the device is listed plainly again), or, saved before
// twins were told apart, by the bare description: then the first device
// with it. A listed name is tried on every device before any other name.
TEST(DeviceList, ASavedChoiceFindsItsDeviceByItsListedNameItsFullNameOrItsDescription) {
  // The listed name becomes the device's name(), and the other two are what the device returns
  // from aliases().
  auto described = [](std::string listed, std::string full, std::string description) {
    FakeDeviceSpec spec = named(std::move(listed));
    spec.aliases = audio::DeviceAliases{std::move(full), std::move(description)};
    return spec;
  };
  FakeBackend backend;
  backend.devices = std::vector<FakeDeviceSpec>{
      described("Null Output (tavrino_null)", "Null Output (tavrino_null)", "Null Output"),
      described("Null Output (tavrino_null_2)", "Null Output (tavrino_null_2)", "Null Output"),
      described("Desk", "Desk (desk_1)", "Desk"),
      named("Speakers"),
      described("Monitor (hdmi_2)", "Monitor (hdmi_2)", "Monitor"),
      named("Monitor"),
  };
  struct Case {
    const char* saved;
    const char* found; // none: refused
  };
  // Monitor is the telling row: the device listed as Monitor (hdmi_2) comes first and has that
  // description, yet the later one listed plainly as Monitor is found. Null Output equals no
  // listed name, so it falls through to the descriptions and takes the first twin.
  const Case cases[] = {
      {"Null Output (tavrino_null_2)", "Null Output (tavrino_null_2)"},
      {"Null Output (tavrino_null)", "Null Output (tavrino_null)"},
      {"Null Output", "Null Output (tavrino_null)"},
      {"Desk (desk_1)", "Desk"},
      {"Desk", "Desk"},
      {"Speakers", "Speakers"},
      {"Monitor", "Monitor"},
      {"null output", nullptr},
      {"Desk (desk_2)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    auto found = audio::device_list::find_output_device(backend, std::string_view(c.saved));
    if (!c.found) {
      ASSERT_FALSE(found);
      // The alternatives are given by their listed names only, never by alias, and all six fit
      // under the limit of eight.
      EXPECT_EQ(display_text(found.error()),
                std::string("audio device error: output device not found: ") + c.saved +
                    "; available output devices: Null Output (tavrino_null), Null Output (tavrino_null_2), Desk, "
                    "Speakers, Monitor (hdmi_2), Monitor");
      continue;
    }
    ASSERT_TRUE(found) << display_text(found.error());
    EXPECT_EQ((*found)->name().value(), c.found);
  }
}

TEST(DeviceList, FormatChoiceHonoursAPreferredRateWhereARangeHoldsIt) {
  const OutputConfig def{std::nullopt, 48000, 2, SampleFormat::F32};
  const OutputConfigRange mono{1, 8000, 192000, audio::BufferSizeRange{64, 1024}, SampleFormat::F32};
  const OutputConfigRange stereo{2, 44100, 48000, std::nullopt, SampleFormat::F32};
  struct Case {
    std::vector<OutputConfigRange> ranges;
    std::optional<std::uint32_t> preferred;
    OutputConfig expected;
  };
  // 44100 lies in both ranges and mono comes first, yet stereo is taken, which has the default's
  // two channels. With mono alone the result drops to one channel and brings along that range's
  // buffer sizes. 22050 is below stereo's minimum of 44100, so the default stays.
  const Case cases[] = {
      {{mono, stereo}, 44100, {std::nullopt, 44100, 2, SampleFormat::F32}},
      {{mono}, 44100, {audio::BufferSizeRange{64, 1024}, 44100, 1, SampleFormat::F32}},
      {{stereo}, 22050, def},
      {{mono, stereo}, std::nullopt, def},
  };
  for (const auto& c : cases) {
    audio::testing::FakeBackend backend;
    auto spec = audio::testing::with_default(def, c.ranges);
    backend.default_device = spec;
    auto device = backend.default_output_device();
    auto config = audio::device_list::default_output_config(*device, c.preferred);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, c.expected);
  }
}

TEST(DeviceList, FormatChoiceReadsNoRangesForTheDefaultRateAndReportsAnUnreadableDefault) {
  FakeBackend backend;
  backend.default_device = named("d");
  auto device = backend.default_output_device();
  EXPECT_EQ(audio::device_list::default_output_config(*device, 48000)->sample_rate, 48000u);
  // Each range query on the fake raises this counter, so zero shows that a preferred rate equal to
  // the default is settled without asking the device.
  EXPECT_EQ(backend.log->range_reads.load(), 0);

  FakeDeviceSpec unreadable_ranges = named("d");
  unreadable_ranges.ranges.reset();
  backend.default_device = unreadable_ranges;
  // Ranges that cannot be read are no error for the choice: the preferred 44100 is given up and
  // the default 48000 is used.
  EXPECT_EQ(audio::device_list::default_output_config(*backend.default_output_device(), 44100)->sample_rate, 48000u);

  FakeDeviceSpec broken = named("d");
  broken.default_config = std::unexpected(std::string("no format"));
  backend.default_device = broken;
  // An unreadable default does fail the choice, even with a preferred rate, and the device's own
  // text is kept at the end.
  EXPECT_EQ(display_text(audio::device_list::default_output_config(*backend.default_output_device(), 44100).error()),
            "audio device error: could not read the default output format: no format");
}

} // namespace
