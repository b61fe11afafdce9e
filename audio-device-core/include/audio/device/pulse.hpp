#pragma once
// The device layer's backend over a PulseAudio server (PipeWire's PulseAudio
// interface too), and the backend that live output uses: PulseAudio when a
// server answers, PortAudio (plain ALSA, JACK) otherwise.
#include <memory>
#include <optional>
#include <string>

#include "audio/device/backend.hpp"

namespace audio {

// The server's sinks as devices, named by their descriptions. Each stream
// has its own connection and its own client thread, which runs the data
// callback; the stream's buffer attributes follow the requested buffer: a
// latency of three buffers, requests of one, playback resuming after one.
// `server` is a PulseAudio server address; none means the client library's
// default (PULSE_SERVER, then the per-user socket). It never spawns a server.
std::shared_ptr<Backend> pulse_backend(std::optional<std::string> server = std::nullopt);

// Whether a PulseAudio server answers at `server` within a second.
bool pulse_server_answers(const std::optional<std::string>& server = std::nullopt);

// Asks, at every device lookup and listing, whether a PulseAudio server
// answers, and serves that lookup from it if so, else from PortAudio.
std::shared_ptr<Backend> system_backend();

} // namespace audio
