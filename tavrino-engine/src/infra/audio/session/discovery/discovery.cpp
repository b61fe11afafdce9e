/*
 * Lists output devices on a separate thread so that a slow backend doesn't hold up the caller. The
 * thread sends its single reply through a channel, and collect fetches that reply and joins; the
 * finished flag tells the owner when to collect.
 */
#include "engine/infra/audio/session/discovery.hpp"

#include <system_error>

#include "audio/device/device_list.hpp"
#include "audio/device/error.hpp"
#include "audio/device/pulse.hpp"
#include "base/invariant.hpp"

namespace engine::audio {

DeviceLister system_device_lister() {
  return []() -> DiscoveryReply {
    // The leading :: is needed, because plain audio would mean engine::audio here.
    auto backend = ::audio::system_backend();
    auto devices = ::audio::device_list::list_output_devices(*backend);
    if (!devices) return std::unexpected(::audio::display_text(devices.error()));
    return std::move(*devices);
  };
}

namespace device_discovery {

void run(const DeviceLister& lister, base::channel::Sender<DiscoveryReply> sender) {
  DiscoveryReply reply = lister();
  // Capacity 1 and a single message: never waits; a receiver gone drops it.
  (void)sender.try_send(std::move(reply));
}

std::expected<DeviceDiscovery, std::string> spawn(DeviceLister lister) {
  auto [sender, receiver] = base::channel::bounded<DiscoveryReply>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto shared_sender = std::make_shared<base::channel::Sender<DiscoveryReply>>(std::move(sender));
  try {
    base::NamedThread thread("tavrino-device-discovery",
                             [lister = std::move(lister), shared_sender, finished](std::stop_token) {
                               try {
                                 run(lister, std::move(*shared_sender));
                               } catch (...) {
                                 // An invariant failure ends the thread without a reply.
                                 shared_sender->close();
                               }
                               // Set last, after a reply or an exception alike, so an owner that
                               // sees true finds any reply already waiting and a join that returns
                               // soon.
                               finished->store(true);
                             });
    return DeviceDiscovery{std::move(thread), std::move(finished), std::move(receiver)};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

DiscoveryReply collect(DeviceDiscovery discovery) {
  // The receive doesn't wait, so call this once finished is set. An earlier call can find the
  // channel empty, report an early stop, and still block in the join.
  auto received = discovery.reply.try_recv();
  discovery.thread.join();
  if (!received.value) return std::unexpected(std::string(kDiscoveryStoppedEarly));
  return std::move(*received.value);
}

} // namespace device_discovery
} // namespace engine::audio
