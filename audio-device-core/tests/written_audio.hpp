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
  // Adds what a later watch saw; the first break stays the earliest.
  WrittenAudio& operator+=(const WrittenAudio& later) {
    frames += later.frames;
    breaks += later.breaks;
    silent += later.silent;
    flushes += later.flushes;
    seeks += later.seeks;
    if (first_break.empty()) first_break = later.first_break;
    return *this;
  }
};

// Starts watching (from zero), and the counts since then.
void watch_written_audio(bool on);
WrittenAudio written_audio();

// The queue the server granted the stream last written to, in frames of
// the counted signal at 48 kHz, as the client library holds it from the
// server's replies (the stream's creation, each change of its buffer
// attributes, the latest timing update), read as each write goes out. Kept
// whether watching or not.
struct GrantedQueue {
  std::uint32_t target = 0;  // tlength: what the stream itself queues
  std::uint32_t sink = 0;    // the sink's latency the server set for it (its share of the queue)
  std::uint32_t request = 0; // minreq
  std::uint32_t prebuffer = 0;
  std::int64_t timed_at = 0; // when the server last told its timing (the sink's latency), wall clock ns
  std::uint64_t writes = 0; // writes so far: a reading newer than a moment is one after it
};
GrantedQueue granted_queue();

// Frame k of the counted signal: its low and high twelve bits, each as
// (n + 1) / 8192, exact in float and never zero.
inline void counted_frame(std::uint64_t k, float& left, float& right) {
  left = static_cast<float>((k & 4095u) + 1) / 8192.0f;
  right = static_cast<float>(((k >> 12) & 4095u) + 1) / 8192.0f;
}

// The count a counted frame carries.
inline std::uint64_t frame_count(float left, float right) {
  const auto low = static_cast<std::uint64_t>(left * 8192.0f) - 1;
  const auto high = static_cast<std::uint64_t>(right * 8192.0f) - 1;
  return (high << 12) | low;
}

} // namespace audio::server_tests
