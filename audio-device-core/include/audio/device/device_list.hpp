#pragma once
// The output device list, the lookup of the device a stream opens on, and
// the choice of its output configuration.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device/backend.hpp"
#include "audio/device/error.hpp"

namespace audio::device_list {

struct OutputDeviceEntry {
  std::string name; // as the device reports it
  bool is_default = false;
  friend bool operator==(const OutputDeviceEntry&, const OutputDeviceEntry&) = default;
};

std::expected<std::vector<OutputDeviceEntry>, AudioDeviceError> list_output_devices(Backend& backend);
// No name: the system default (not filtered). A name: the first usable
// device whose name is byte-equal to it; failing that, the first whose full
// name is, then the first whose description is (Device::aliases); failing
// those, the default device when the backend knows the name as another name
// of its default.
std::expected<std::unique_ptr<Device>, AudioDeviceError> find_output_device(Backend& backend,
                                                                           std::optional<std::string_view> name);
// The default configuration, moved to the preferred rate when one of the
// device's ranges holds it.
std::expected<OutputConfig, AudioDeviceError> default_output_config(const Device& device,
                                                                    std::optional<std::uint32_t> preferred_rate);
// Whether the device reports at least one supported output configuration.
bool has_output_config(const Device& device);
// "output device not found: NAME" with up to 8 available names.
AudioDeviceError not_found_error(std::string_view name, const std::vector<std::string>& available);

} // namespace audio::device_list
