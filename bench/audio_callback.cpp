// The device data callback's own cost: one buffer of 256 stereo frames at
// 48 kHz (5.33 ms of audio) filled in each sample format from a source that
// only copies a prepared signal (target: under 2 %, 107 us), and the same
// buffer rendered directly by six guitar strings, the audition's sound.
// bench-deps: audio-device-core synth-modular
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "support/callback_share.hpp"
#include "audio/stream/callback.hpp"
#include "synth/factory/factory.hpp"
#include "synth/instruments/guitar_string/synth.hpp"
#include "synth/trigger_delay/clock/transport.hpp"

namespace {

// Measures how much of a buffer's playing time the device callback takes up. Both benchmarks wrap
// a pcm::LiveSource in a DeviceCallbackState through make_state, call fill_device_buffer over and
// over on one stereo buffer, and report the share. CopyingSource does next to no work, so its runs
// show the callback and the sample format, while SixStringSource puts real synthesis behind the
// same call. Source and state outlive the iterations, so the strings ring on from one buffer to
// the next.
constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kDeviceFrames = 256;

// Takes the share against the same frame count and rate that make_state hands to the device state,
// so the two must change together.
void add_share_counter(benchmark::State& state) {
  bench_support::report_callback_share(state, static_cast<double>(kDeviceFrames), static_cast<double>(kDeviceRate));
}

// Copies one prepared block of a 440 Hz sine.
class CopyingSource final : public pcm::LiveSource {
public:
  // The sine is computed once here, which keeps std::sin out of the timed loop. 256 frames hold
  // about 2.35 cycles, so repeated blocks do not join smoothly; that has no bearing on the cost.
  CopyingSource() {
    for (std::size_t i = 0; i < kDeviceFrames; ++i) {
      signal_[i] = 0.8f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(i) / kDeviceRate));
    }
  }
  pcm::BlockRender render_ahead_block(std::span<float> left, std::span<float> right) override {
    render_direct(left, right);
    return {left.size(), false};
  }
  void render_direct(std::span<float> left, std::span<float> right) override {
    // The modulo keeps the index inside signal_ for spans longer than 256 frames: frame 256 reads
    // sample 0 again.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = signal_[i % kDeviceFrames];
    for (std::size_t i = 0; i < right.size(); ++i) right[i] = -signal_[i % kDeviceFrames];
  }

private:
  std::array<float, kDeviceFrames> signal_{};
};

// Six factory-built strings strumming an open E chord, re-plucked about once a second.
class SixStringSource final : public pcm::LiveSource {
public:
  SixStringSource() {
    constexpr std::array<std::uint8_t, 6> kOpen{40, 45, 50, 55, 59, 64};
    for (std::size_t s = 0; s < 6; ++s) {
      synth::GuitarConfig c;
      c.open_key = kOpen[s];
      c.string = static_cast<std::uint8_t>(s);
      // Fixed seeds, 1000 to 1005: different for each string, the same from run to run.
      c.seed = 1000u + static_cast<std::uint32_t>(s);
      strings_.push_back(synth::factory::build_unlimited(static_cast<float>(kDeviceRate), {c}));
    }
    // Has to come after the loop, since pluck indexes all six entries of strings_.
    pluck();
  }
  pcm::BlockRender render_ahead_block(std::span<float> left, std::span<float> right) override {
    render_direct(left, right);
    return {left.size(), false};
  }
  void render_direct(std::span<float> left, std::span<float> right) override {
    // 187 blocks of 256 frames are 47,872 frames, or 0.997 s. The constructor's pluck covers the
    // first 186 blocks, and the 187th call plucks again before it renders.
    if (++blocks_ == 187) {
      pluck();
      blocks_ = 0;
    }
    // Cleared once, ahead of the loop, because all six strings render into the same two spans;
    // clearing per string would leave only the last one.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    for (auto& s : strings_) {
      s->set_transport(transport_);
      if (!s->is_silent()) s->render(left, right);
    }
  }

private:
  void pluck() {
    // MIDI keys from the low string up. Against the open keys above they are frets 0, 2, 2, 1, 0,
    // 0.
    constexpr std::array<std::uint8_t, 6> kChord{40, 47, 52, 56, 59, 64};
    for (std::size_t s = 0; s < 6; ++s) strings_[s]->note_on(kChord[s], 0.0f, 0.9f);
  }
  std::vector<std::unique_ptr<synth::InstrumentContract>> strings_;
  synth::VoiceTransport transport_;
  int blocks_ = 0;
};

audio::DeviceCallbackState make_state(std::unique_ptr<pcm::LiveSource> source) {
  audio::EngineOutputState out{pcm::RenderSource(std::move(source)), std::nullopt, kDeviceRate};
  return audio::DeviceCallbackState(std::move(out), kDeviceFrames, 2, std::nullopt);
}

template <class T>
void BM_FillDeviceBuffer(benchmark::State& state) {
  auto device_state = make_state(std::make_unique<CopyingSource>());
  std::vector<T> buffer(kDeviceFrames * 2);
  const pcm::HostInstant base{1, 0};
  for (auto _ : state) {
    audio::callback::fill_device_buffer(std::span<T>(buffer), device_state, base, kDeviceRate);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  add_share_counter(state);
}
BENCHMARK(BM_FillDeviceBuffer<std::int8_t>)->Name("BM_FillDeviceBuffer/i8");
BENCHMARK(BM_FillDeviceBuffer<std::int16_t>)->Name("BM_FillDeviceBuffer/i16");
BENCHMARK(BM_FillDeviceBuffer<std::int32_t>)->Name("BM_FillDeviceBuffer/i32");
BENCHMARK(BM_FillDeviceBuffer<std::int64_t>)->Name("BM_FillDeviceBuffer/i64");
BENCHMARK(BM_FillDeviceBuffer<std::uint8_t>)->Name("BM_FillDeviceBuffer/u8");
BENCHMARK(BM_FillDeviceBuffer<std::uint16_t>)->Name("BM_FillDeviceBuffer/u16");
BENCHMARK(BM_FillDeviceBuffer<std::uint32_t>)->Name("BM_FillDeviceBuffer/u32");
BENCHMARK(BM_FillDeviceBuffer<std::uint64_t>)->Name("BM_FillDeviceBuffer/u64");
BENCHMARK(BM_FillDeviceBuffer<float>)->Name("BM_FillDeviceBuffer/f32");
BENCHMARK(BM_FillDeviceBuffer<double>)->Name("BM_FillDeviceBuffer/f64");

// Renders in float, so the f32 run above is the one to subtract to see what the strings themselves
// cost.
void BM_SixStringDirectRender(benchmark::State& state) {
  auto device_state = make_state(std::make_unique<SixStringSource>());
  std::vector<float> buffer(kDeviceFrames * 2);
  const pcm::HostInstant base{1, 0};
  for (auto _ : state) {
    audio::callback::fill_device_buffer(std::span<float>(buffer), device_state, base, kDeviceRate);
    benchmark::DoNotOptimize(buffer.data());
  }
  add_share_counter(state);
}
BENCHMARK(BM_SixStringDirectRender);

} // namespace
