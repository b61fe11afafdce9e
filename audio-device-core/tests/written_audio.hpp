#pragma once
// What our streams hand to the PulseAudio client library, seen from inside
// this test program: its calls of pa_stream_write and pa_stream_flush are
// taken here first and passed on. While watching, a test that plays the
// counted signal (stereo float, frame k carrying k, never zero) learns
// whether every frame rendered reached the server in order, and whether a
// stream dropped or moved over audio it had queued (a flush, or a write
// that seeks) without being asked. This is what the program owns, whatever
// the server or the machine does.
#include <cstdint>
#include <string>

namespace audio::server_tests {

struct WrittenAudio {
  std::uint64_t frames = 0;       // counted frames written
  std::uint64_t breaks = 0;       // writes whose first frame does not follow the last one written
  std::uint64_t silent = 0;       // frames written as silence (the counted signal has none)
  std::uint64_t flushes = 0;      // flushes asked for while watching
  std::uint64_t seeks = 0;        // writes that seek
  std::string first_break;        // the first break seen, for the message
};

// Starts watching (from zero), and the counts since then.
void watch_written_audio(bool on);
WrittenAudio written_audio();

} // namespace audio::server_tests
