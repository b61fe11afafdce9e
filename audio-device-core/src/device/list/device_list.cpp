/*
 * Lists output devices by name, finds one by name and picks the format to open it with, all
 * through the Backend and Device interfaces. Listing and named lookup both pass over devices that
 * offer no output configuration or cannot tell their name. A lookup without a name goes to the
 * backend's default; with one, an exact listed name beats the aliases, and the backend's say on
 * default names comes last. Nothing is kept between calls, so a listing or named lookup asks the
 * backend afresh.
 */
#include "audio/device/device_list.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace audio::device_list {
namespace {

constexpr std::size_t kMaxNamesInNotFound = 8;

AudioDeviceError enumeration_failed(const std::string& text) {
  return AudioDeviceError::device("could not enumerate output devices: " + text);
}

} // namespace

// A device whose configurations cannot be read counts as having none.
bool has_output_config(const Device& device) {
  auto configs = device.supported_output_configs();
  return configs && !configs->empty();
}

std::expected<std::vector<OutputDeviceEntry>, AudioDeviceError> list_output_devices(Backend& backend) {
  // A missing default or an unreadable name only leaves the entries unmarked; the listing goes on.
  std::optional<std::string> default_name;
  if (auto def = backend.default_output_device()) {
    if (auto name = def->name()) default_name = std::move(*name);
  }
  auto devices = backend.output_devices();
  if (!devices) return std::unexpected(enumeration_failed(devices.error()));

  std::vector<std::string> names;
  for (const auto& device : *devices) {
    if (!has_output_config(*device)) continue;
    auto name = device->name();
    if (!name) continue;
    names.push_back(std::move(*name));
  }
  // The default is listed even where the loop skipped it; if the loop took it too, the second copy
  // goes with the duplicates below.
  if (default_name) names.push_back(*default_name);
  std::erase_if(names, [](const std::string& n) { return base::utf8::trim(n).empty(); });
  // Byte-wise order (std::string compares as unsigned bytes).
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<OutputDeviceEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    // Compared before the next line moves the name out of n.
    const bool is_default = default_name && n == *default_name;
    entries.push_back({std::move(n), is_default});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const OutputDeviceEntry& a, const OutputDeviceEntry& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return entries;
}

AudioDeviceError not_found_error(std::string_view name, const std::vector<std::string>& available) {
  std::string message = "output device not found: ";
  message += name;
  if (!available.empty()) {
    message += "; available output devices: ";
    for (std::size_t i = 0; i < available.size() && i < kMaxNamesInNotFound; ++i) {
      if (i != 0) message += ", ";
      message += available[i];
    }
  }
  return AudioDeviceError::device(std::move(message));
}

std::expected<std::unique_ptr<Device>, AudioDeviceError> find_output_device(Backend& backend,
                                                                           std::optional<std::string_view> name) {
  if (!name) {
    auto def = backend.default_output_device();
    if (!def) return std::unexpected(AudioDeviceError::device("no default output device available"));
    return def;
  }
  auto devices = backend.output_devices();
  if (!devices) return std::unexpected(enumeration_failed(devices.error()));
  std::vector<std::string> seen;
  // Failing a listed name, a device's full name (a choice saved while
  // another device shared its description), then the first device with
  // the description (a choice saved before such devices were told apart).
  std::unique_ptr<Device> by_full;
  std::unique_ptr<Device> by_description;
  for (auto& device : *devices) {
    if (!has_output_config(*device)) continue;
    auto device_name = device->name();
    if (!device_name) continue;
    if (*device_name == *name) return std::move(device);
    // The name is moved away here, so device_name must not be read past this line.
    if (seen.size() < kMaxNamesInNotFound) seen.push_back(std::move(*device_name));
    // The loop runs on after a full-name match, since a later device may still carry the exact
    // listed name, which wins.
    if (by_full) continue;
    if (auto aliases = device->aliases()) {
      if (aliases->full == *name) {
        by_full = std::move(device);
      } else if (!by_description && aliases->description == *name) {
        by_description = std::move(device);
      }
    }
  }
  if (by_full) return by_full;
  if (by_description) return by_description;
  // A name another backend gave the same system default plays there.
  if (backend.names_default_device(*name)) {
    if (auto def = backend.default_output_device()) return def;
  }
  return std::unexpected(not_found_error(*name, seen));
}

std::expected<OutputConfig, AudioDeviceError> default_output_config(const Device& device,
                                                                    std::optional<std::uint32_t> preferred_rate) {
  auto def = device.default_output_config();
  if (!def) return std::unexpected(AudioDeviceError::device("could not read the default output format: " + def.error()));
  if (!preferred_rate || *preferred_rate == def->sample_rate) return *def;
  auto ranges = device.supported_output_configs();
  // Unreadable ranges are no error: the caller gets the device's default and its rate.
  if (!ranges) return *def;
  const std::uint32_t rate = *preferred_rate;
  const OutputConfigRange* fallback = nullptr;
  for (const auto& range : *ranges) {
    if (range.min_rate > rate || rate > range.max_rate) continue;
    if (range.channels == def->channels && range.format == def->format) {
      return OutputConfig{range.buffer_size, rate, range.channels, range.format};
    }
    // The first range that holds the rate with other channels or another format, used when none
    // matches the default's. The pointer stays good because ranges is not changed after this.
    if (!fallback) fallback = &range;
  }
  if (fallback) return OutputConfig{fallback->buffer_size, rate, fallback->channels, fallback->format};
  // No range holds the preferred rate, so the result keeps the default's; a caller must read
  // sample_rate from it and not assume its wish was met.
  return *def;
}

} // namespace audio::device_list
