#pragma once
// The device layer's backend over PortAudio (ALSA and JACK host APIs).
#include <memory>

#include "audio/device/backend.hpp"

namespace audio {

// The process's PortAudio backend. PortAudio lists devices only as they
// were when it was initialised, so an enumeration (the listing, a lookup by
// name) initialises it again while no device or stream of it is alive; the
// default device comes from the session as it is.
std::shared_ptr<Backend> portaudio_backend();

} // namespace audio
