#include "written_audio.hpp"

#include <dlfcn.h>
#include <pulse/stream.h>

#include <atomic>
#include <cstring>

namespace audio::server_tests {
namespace {

std::atomic<bool> g_written_watching{false};
std::atomic<std::uint64_t> g_written_frames{0};
std::atomic<std::uint64_t> g_written_breaks{0};
std::atomic<std::uint64_t> g_written_silent{0};
std::atomic<std::uint64_t> g_written_flushes{0};
std::atomic<std::uint64_t> g_written_seeks{0};
// Written only on the client's loop thread, which makes every call below.
const pa_stream* g_written_stream = nullptr;
std::uint64_t g_written_next = 0;
std::atomic<std::uint64_t> g_first_break_expected{0};
std::atomic<std::uint64_t> g_first_break_got{0};
std::atomic<std::uint32_t> g_granted_target{0};
std::atomic<std::uint32_t> g_granted_request{0};
std::atomic<std::uint32_t> g_granted_prebuffer{0};
std::atomic<std::uint32_t> g_granted_sink{0};
std::atomic<std::int64_t> g_granted_timed_at{0};
// Odd while a reading is being stored, as in a sequence lock: a reader
// that saw the same even count before and after read one whole reading.
std::atomic<std::uint64_t> g_granted_sequence{0};

constexpr std::uint32_t kCountedFrameBytes = 2 * sizeof(float);

// After a write the stream is ready, so asking for its attributes sets no
// error on the context.
void note_granted(pa_stream* stream) {
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
  if (!attr) return;
  g_granted_sequence.fetch_add(1, std::memory_order_acq_rel);
  g_granted_target.store(attr->tlength / kCountedFrameBytes, std::memory_order_release);
  g_granted_request.store(attr->minreq / kCountedFrameBytes, std::memory_order_release);
  g_granted_prebuffer.store(attr->prebuf / kCountedFrameBytes, std::memory_order_release);
  // The sink's configured latency, in microseconds, back to frames.
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  const std::uint64_t sink_usec = timing ? timing->configured_sink_usec : 0;
  g_granted_sink.store(static_cast<std::uint32_t>((sink_usec * 48000 + 500'000) / 1'000'000),
                       std::memory_order_release);
  const std::int64_t timed_at =
      timing ? static_cast<std::int64_t>(timing->timestamp.tv_sec) * 1'000'000'000 + timing->timestamp.tv_usec * 1000 : 0;
  g_granted_timed_at.store(timed_at, std::memory_order_release);
  g_granted_sequence.fetch_add(1, std::memory_order_acq_rel);
}

void note_written(const pa_stream* stream, const void* data, std::size_t bytes) {
  const std::size_t frames = bytes / (2 * sizeof(float));
  const auto* samples = static_cast<const unsigned char*>(data);
  for (std::size_t f = 0; f < frames; ++f) {
    float lr[2];
    std::memcpy(lr, samples + f * sizeof lr, sizeof lr);
    if (lr[0] == 0.0f && lr[1] == 0.0f) {
      g_written_silent.fetch_add(1, std::memory_order_relaxed);
      ++g_written_next;
      continue;
    }
    const std::uint64_t k = frame_count(lr[0], lr[1]);
    // A new stream starts its own count.
    if (stream == g_written_stream && k != (g_written_next & 0xFFFFFFu) &&
        g_written_breaks.fetch_add(1, std::memory_order_relaxed) == 0) {
      g_first_break_expected.store(g_written_next & 0xFFFFFFu);
      g_first_break_got.store(k);
    }
    g_written_stream = stream;
    g_written_next = k + 1;
  }
  g_written_frames.fetch_add(frames, std::memory_order_relaxed);
}

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The client library's own, found once as the program starts, so that no
// call on the stream's thread waits on a first lookup.
using WriteCall = int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);
using FlushCall = pa_operation* (*)(pa_stream*, pa_stream_success_cb_t, void*);
const WriteCall g_next_write = next_symbol<WriteCall>("pa_stream_write");
const FlushCall g_next_flush = next_symbol<FlushCall>("pa_stream_flush");

} // namespace

void watch_written_audio(bool on) {
  g_written_watching.store(false);
  g_written_frames = 0;
  g_written_breaks = 0;
  g_written_silent = 0;
  g_written_flushes = 0;
  g_written_seeks = 0;
  g_first_break_expected = 0;
  g_first_break_got = 0;
  g_written_stream = nullptr;
  g_written_watching.store(on);
}

WrittenAudio written_audio() {
  WrittenAudio w;
  w.frames = g_written_frames.load();
  w.breaks = g_written_breaks.load();
  w.silent = g_written_silent.load();
  w.flushes = g_written_flushes.load();
  w.seeks = g_written_seeks.load();
  if (w.breaks > 0) {
    w.first_break = "frame " + std::to_string(g_first_break_got.load()) + " written where frame " +
                    std::to_string(g_first_break_expected.load()) + " was due";
  }
  return w;
}

GrantedQueue granted_queue() {
  GrantedQueue g;
  for (;;) {
    const std::uint64_t before = g_granted_sequence.load(std::memory_order_acquire);
    g.target = g_granted_target.load(std::memory_order_acquire);
    g.request = g_granted_request.load(std::memory_order_acquire);
    g.prebuffer = g_granted_prebuffer.load(std::memory_order_acquire);
    g.sink = g_granted_sink.load(std::memory_order_acquire);
    g.timed_at = g_granted_timed_at.load(std::memory_order_acquire);
    const std::uint64_t after = g_granted_sequence.load(std::memory_order_acquire);
    if (before == after && before % 2 == 0) {
      g.writes = before / 2;
      return g;
    }
  }
}

} // namespace audio::server_tests

using namespace audio::server_tests;

// The program's own calls reach these first (the test program defines them),
// then the client library's.
extern "C" int pa_stream_write(pa_stream* s, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                               pa_seek_mode_t seek) {
  if (g_written_watching.load(std::memory_order_relaxed)) {
    if (seek != PA_SEEK_RELATIVE || offset != 0) g_written_seeks.fetch_add(1, std::memory_order_relaxed);
    note_written(s, data, nbytes);
  }
  const int written = g_next_write(s, data, nbytes, free_cb, offset, seek);
  if (written == 0) note_granted(s);
  return written;
}

extern "C" pa_operation* pa_stream_flush(pa_stream* s, pa_stream_success_cb_t cb, void* userdata) {
  if (g_written_watching.load(std::memory_order_relaxed)) g_written_flushes.fetch_add(1, std::memory_order_relaxed);
  return g_next_flush(s, cb, userdata);
}
