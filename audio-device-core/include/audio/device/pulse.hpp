#pragma once
// The device layer's backend over a PulseAudio server (PipeWire's PulseAudio
// interface too), and the backend that live output uses: PulseAudio when a
// server answers, PortAudio (plain ALSA, JACK) otherwise.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device/backend.hpp"

namespace audio {

// The server's sinks as devices, named by their descriptions; sinks that
// share a description are named "description (sink name)", and a saved
// choice of either form, or of the bare description, still finds its sink
// (Device::aliases). Each stream has its own connection and its own client
// thread, which runs the data callback; the stream's buffer attributes
// follow the requested buffer:
// requests of one buffer, playback resuming after one, and a queue of three
// buffers in all (four through PipeWire, whose graph cycle is sized from
// it) that doubles after each dropout up to about 100 ms and steps back
// after quiet stretches. Dropouts are the server's underflow notices and,
// through PipeWire, the cycles its graph lost for the stream, each gap
// counted once. A name the server does not list that meant the system's
// default to the older PortAudio path (names_system_device) opens the
// default sink.
// `server` is a PulseAudio server address; none means the client library's
// default (PULSE_SERVER, then the per-user socket). It never spawns a server.
std::shared_ptr<Backend> pulse_backend(std::optional<std::string> server = std::nullopt);

// Whether a PulseAudio server answers at `server` within a second.
bool pulse_server_answers(const std::optional<std::string>& server = std::nullopt);

// Asks, at every device lookup and listing, whether a PulseAudio server
// answers, and serves that lookup from it if so, else from PortAudio. A
// server counts as unanswered only where the system expects one: PULSE_SERVER
// names it, its per-user socket is there, or ALSA's default device is the
// PulseAudio plugin.
std::shared_ptr<Backend> system_backend();

// Whether a saved device name is the system device of the PortAudio path
// through ALSA: "pulse", "default", "sysdefault", or an ALSA device of the
// PulseAudio plugin.
bool names_system_device(std::string_view name);

} // namespace audio
