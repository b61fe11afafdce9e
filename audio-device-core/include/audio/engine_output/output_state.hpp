#pragma once
// What the engine output preparation hands to the device data callback.
#include <cstdint>
#include <optional>

#include "pcm/render_ahead.hpp"
#include "pcm/waveform/capture.hpp"

namespace audio {

struct EngineOutputState {
  pcm::RenderSource source;
  std::optional<pcm::WaveformCaptureWriter> capture;
  std::uint32_t sample_rate = 0;
};

} // namespace audio
