#pragma once
// One short-lived thread per device refresh: it lists the output devices
// once, sends the list (or why it failed) and ends. The session worker
// never enumerates devices itself, so a slow driver never holds it.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "engine/infra/audio/session/model.hpp"

namespace engine::audio {

inline constexpr std::string_view kDiscoveryStoppedEarly = "Audio device discovery stopped before returning a result";

// Lists the output devices; the result's error is the device layer's text.
using DeviceLister = std::function<DiscoveryReply()>;

// The lister over the system's audio devices.
DeviceLister system_device_lister();

struct DeviceDiscovery {
  base::NamedThread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  base::channel::Receiver<DiscoveryReply> reply;

  bool thread_finished() const noexcept { return finished->load(); }
};

namespace device_discovery {

// Starts "tavrino-device-discovery"; the operating system's refusal is the error.
std::expected<DeviceDiscovery, std::string> spawn(DeviceLister lister);

// The thread's body: one listing, one reply; an invariant failure ends it without a reply.
void run(const DeviceLister& lister, base::channel::Sender<DiscoveryReply> sender);

// Takes a finished discovery's reply without waiting and joins its thread.
DiscoveryReply collect(DeviceDiscovery discovery);

} // namespace device_discovery
} // namespace engine::audio
