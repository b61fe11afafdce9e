// The default instrument and its string loop, block by block at 48 kHz, beside
// the plucked-string and guitar models of the Synthesis ToolKit at the same
// rate and pitches. Every case times strings that sound: chords re-plucked
// about every second, or a decay restored before it reaches silence.
// `ns_per_string_sample` compares the six strings with the peer's six.
// bench-deps: synth-modular stk
#include <benchmark/benchmark.h>

#include <stk/Guitar.h>
#include <stk/Plucked.h>
#include <stk/Stk.h>
#include <stk/Twang.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "support/callback_share.hpp"
#include "synth/generation/waveguide.hpp"
#include "base/cpu.hpp"
#include "synth/factory/factory.hpp"
#include "synth/instruments/guitar_string/group.hpp"
#include "synth/instruments/guitar_string/synth.hpp"
#include "synth/trigger_delay/clock/transport.hpp"

namespace {

constexpr float kStringRate = 48000.0f;
constexpr std::size_t kStringBlock = 256;
constexpr std::array<std::uint8_t, 6> kStringOpenKeys{40, 45, 50, 55, 59, 64};
// An open E chord: frets 0 2 2 1 0 0.
constexpr std::array<std::uint8_t, 6> kChordKeys{40, 47, 52, 56, 59, 64};
// Re-pluck about every second so every string keeps sounding.
constexpr int kRepluckBlocks = 187;

double frequency(std::uint8_t key) { return 440.0 * std::exp2((key - 69) / 12.0); }

synth::GuitarConfig string_config(std::size_t s) {
  synth::GuitarConfig c;
  c.open_key = kStringOpenKeys[s];
  c.string = static_cast<std::uint8_t>(s);
  c.seed = 1000u + static_cast<std::uint32_t>(s);
  return c;
}

// Six factory-built, wrapped strings driven as the engine drives a track.
void BM_DefaultInstrument(benchmark::State& state) {
  std::vector<std::unique_ptr<synth::InstrumentContract>> strings;
  for (std::size_t s = 0; s < 6; ++s) strings.push_back(synth::factory::build_unlimited(kStringRate, {string_config(s)}));
  const auto pluck = [&] {
    for (std::size_t s = 0; s < 6; ++s) strings[s]->note_on(kChordKeys[s], 0.0f, 0.9f);
  };
  pluck();
  const synth::VoiceTransport transport;
  std::vector<float> left(kStringBlock), right(kStringBlock);
  int block = 0;
  std::int64_t sounding = 0;
  for (auto _ : state) {
    if (++block == kRepluckBlocks) {
      state.PauseTiming();
      pluck();
      block = 0;
      state.ResumeTiming();
    }
    for (auto& s : strings) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      s->set_transport(transport);
      if (!s->is_silent()) {
        s->render(left, right);
        ++sounding;
      }
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.counters["sounding_per_block"] =
      benchmark::Counter(static_cast<double>(sounding) / static_cast<double>(state.iterations()));
  bench_support::report_callback_share(state, static_cast<double>(kStringBlock), static_cast<double>(kStringRate));
}
BENCHMARK(BM_DefaultInstrument);

// Seconds per string-sample of six strings rendering 256-frame blocks, and
// the share of a 256-frame callback the six take.
void report_string_samples(benchmark::State& state) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ns_per_string_sample"] =
      benchmark::Counter(iterations * kStringBlock * 6 / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  bench_support::report_callback_share(state, static_cast<double>(kStringBlock), static_cast<double>(kStringRate));
}

// How six strings render a block: each on its own into one shared pair of
// buffers, each sample by sample (the reference order), or side by side
// into a pair of buffers each, as the engine renders its string tracks.
enum class SixWay { OwnRender, SampleBySample, Lanes, LanesSse2 };

struct SixStrings {
  std::vector<synth::GuitarStringSynth> strings;
  std::vector<float> left = std::vector<float>(kStringBlock);
  std::vector<float> right = std::vector<float>(kStringBlock);
  std::vector<float> lane_buffers = std::vector<float>(kStringBlock * 12);
  SixWay way = SixWay::OwnRender;
  synth::GuitarLaneScratch lane_scratch;

  explicit SixStrings(float decay_s = 4.2f, bool hard_pan = false) {
    for (std::size_t s = 0; s < 6; ++s) {
      synth::GuitarConfig c = string_config(s);
      c.decay_s = decay_s;
      if (hard_pan) c.pan = s % 2 == 0 ? -1.0f : 1.0f;
      strings.push_back(synth::GuitarStringSynth::create(kStringRate, c));
    }
  }
  void pluck() {
    for (std::size_t s = 0; s < 6; ++s) strings[s].note_on(kChordKeys[s], 0.0f, 0.9f);
  }
  void block() {
    if (way == SixWay::Lanes || way == SixWay::LanesSse2) {
      std::array<synth::GuitarStringSynth*, 6> pointers{};
      std::array<float*, 6> l{}, r{};
      std::fill(lane_buffers.begin(), lane_buffers.end(), 0.0f);
      for (std::size_t s = 0; s < 6; ++s) {
        pointers[s] = &strings[s];
        l[s] = lane_buffers.data() + 2 * s * kStringBlock;
        r[s] = l[s] + kStringBlock;
      }
      synth::render_guitar_strings(pointers, l, r, kStringBlock,
                                   way == SixWay::Lanes ? synth::best_guitar_lane_path() : synth::GuitarLanePath::Sse2,
                                   lane_scratch);
      benchmark::DoNotOptimize(lane_buffers.data());
      return;
    }
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    for (auto& s : strings) {
      if (way == SixWay::SampleBySample) {
        s.render_sample_by_sample(left, right);
      } else {
        s.render(left, right);
      }
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  std::int64_t silent() const {
    std::int64_t n = 0;
    for (const auto& s : strings) n += s.is_silent();
    return n;
  }
};

void run_fresh(benchmark::State& state, SixStrings& six) {
  six.pluck();
  int block = 0;
  for (auto _ : state) {
    if (++block == kRepluckBlocks) {
      state.PauseTiming();
      six.pluck();
      block = 0;
      state.ResumeTiming();
    }
    six.block();
  }
  state.counters["silent_strings"] = benchmark::Counter(static_cast<double>(six.silent()));
  report_string_samples(state);
}

// Six strings plucked as an open E chord, re-plucked about every second: each
// string's own render, the reference sample-by-sample order, and the strings
// side by side (the widest lanes the processor has, and SSE2).
void run_chord(benchmark::State& state, SixWay way) {
  SixStrings six;
  six.way = way;
  run_fresh(state, six);
}
void BM_GuitarStringChord(benchmark::State& state) { run_chord(state, SixWay::OwnRender); }
void BM_GuitarStringChordSampleBySample(benchmark::State& state) { run_chord(state, SixWay::SampleBySample); }
void BM_GuitarStringChordLanes(benchmark::State& state) {
  run_chord(state, SixWay::Lanes);
  state.SetLabel(synth::best_guitar_lane_path() == synth::GuitarLanePath::Avx2 ? "avx2" : "sse2");
}
void BM_GuitarStringChordLanesSse2(benchmark::State& state) { run_chord(state, SixWay::LanesSse2); }
BENCHMARK(BM_GuitarStringChord);
BENCHMARK(BM_GuitarStringChordSampleBySample);
BENCHMARK(BM_GuitarStringChordLanes);
BENCHMARK(BM_GuitarStringChordLanesSse2);

// A strum: the six strings re-plucked 10 ms apart every half second, so the
// blocks hold fade-ins, crossfade tails and lanes joining at different frames.
void BM_GuitarStringStrumLanes(benchmark::State& state) {
  SixStrings six;
  six.way = SixWay::Lanes;
  constexpr std::array<std::array<std::uint8_t, 6>, 2> kShapes{{{40, 47, 52, 56, 59, 64}, {40, 45, 52, 57, 61, 64}}};
  int block = 0;
  std::size_t shape = 0;
  for (auto _ : state) {
    // A strum every 94 blocks (0.5 s), one string every second block.
    const int into = block % 94;
    if (into % 2 == 0 && into < 12) {
      const std::size_t s = static_cast<std::size_t>(into / 2);
      six.strings[s].note_on(kShapes[shape][s], 0.0f, 0.85f);
      if (s == 5) shape ^= 1;
    }
    six.block();
    ++block;
  }
  report_string_samples(state);
}
BENCHMARK(BM_GuitarStringStrumLanes);

// The same, panned hard left and right, with the longest decay.
void BM_GuitarStringChordPannedLongDecay(benchmark::State& state) {
  SixStrings six(20.0f, true);
  run_fresh(state, six);
}
BENCHMARK(BM_GuitarStringChordPannedLongDecay);

// Strings panned hard left and right, one second into their decay and still
// ringing. Every 100 blocks (0.53 s) the strings go back to their state at
// 1 s, so every timed block lies between 1 s and 1.53 s.
void run_in_decay(benchmark::State& state, float decay_s, SixWay way) {
  SixStrings six(decay_s, true);
  six.way = way;
  six.pluck();
  for (int i = 0; i < static_cast<int>(kStringRate / kStringBlock); ++i) six.block();
  const std::vector<synth::GuitarStringSynth> at_one_second = six.strings;
  const std::int64_t silent = six.silent();
  int block = 0;
  for (auto _ : state) {
    if (++block == 100) {
      state.PauseTiming();
      for (std::size_t s = 0; s < 6; ++s) six.strings[s] = at_one_second[s];
      block = 0;
      state.ResumeTiming();
    }
    six.block();
  }
  state.counters["silent_strings_at_1s"] = benchmark::Counter(static_cast<double>(silent));
  report_string_samples(state);
}
void BM_GuitarStringChordInDecay(benchmark::State& state) { run_in_decay(state, 4.2f, SixWay::OwnRender); }
void BM_GuitarStringChordInLongDecay(benchmark::State& state) { run_in_decay(state, 20.0f, SixWay::OwnRender); }
void BM_GuitarStringChordInDecayLanes(benchmark::State& state) { run_in_decay(state, 4.2f, SixWay::Lanes); }
BENCHMARK(BM_GuitarStringChordInDecay);
BENCHMARK(BM_GuitarStringChordInLongDecay);
BENCHMARK(BM_GuitarStringChordInDecayLanes);

// The reference guitar: six strings at its default settings.
void BM_StkGuitarChord(benchmark::State& state) {
  stk::Stk::setSampleRate(kStringRate);
  stk::Guitar guitar(6);
  const auto pluck = [&] {
    for (unsigned s = 0; s < 6; ++s) guitar.noteOn(frequency(kChordKeys[s]), 0.9, s);
  };
  pluck();
  std::vector<float> left(kStringBlock), right(kStringBlock);
  int block = 0;
  for (auto _ : state) {
    if (++block == kRepluckBlocks) {
      state.PauseTiming();
      pluck();
      block = 0;
      state.ResumeTiming();
    }
    for (std::size_t i = 0; i < kStringBlock; ++i) {
      const float y = static_cast<float>(guitar.tick());
      left[i] = y;
      right[i] = y;
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  report_string_samples(state);
}
BENCHMARK(BM_StkGuitarChord);

// The string loop alone: six loops excited at the chord's pitches, rendered
// a block at a time or a sample at a time (as the string model reads it).
template <bool kBlockwise>
void run_string_loops(benchmark::State& state) {
  std::vector<synth::Waveguide> loops;
  for (std::size_t s = 0; s < 6; ++s) loops.push_back(synth::Waveguide::create(kStringRate, 20.0f, 1000u + s));
  const auto pluck = [&] {
    for (std::size_t s = 0; s < 6; ++s) {
      loops[s].set_decay(4.2f);
      loops[s].set_damping(0.18f);
      loops[s].excite(static_cast<float>(frequency(kChordKeys[s])), 0.81f, 0.76f, 0.18f);
    }
  };
  pluck();
  std::vector<float> out(kStringBlock), scratch(kStringBlock);
  int block = 0;
  for (auto _ : state) {
    if (++block == kRepluckBlocks) {
      state.PauseTiming();
      pluck();
      block = 0;
      state.ResumeTiming();
    }
    std::fill(out.begin(), out.end(), 0.0f);
    for (auto& loop : loops) {
      if constexpr (kBlockwise) {
        loop.render_block(scratch);
        for (std::size_t i = 0; i < kStringBlock; ++i) out[i] += scratch[i];
      } else {
        for (std::size_t i = 0; i < kStringBlock; ++i) out[i] += loop.render_sample();
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_StringLoopSix(benchmark::State& state) { run_string_loops<true>(state); }
void BM_StringLoopSixPerSample(benchmark::State& state) { run_string_loops<false>(state); }
BENCHMARK(BM_StringLoopSix);
BENCHMARK(BM_StringLoopSixPerSample);

template <class String>
void run_stk_strings(benchmark::State& state, std::vector<String>& strings,
                     void (*pluck_one)(String&, double)) {
  const auto pluck = [&] {
    for (std::size_t s = 0; s < 6; ++s) pluck_one(strings[s], frequency(kChordKeys[s]));
  };
  pluck();
  std::vector<float> out(kStringBlock);
  int block = 0;
  for (auto _ : state) {
    if (++block == kRepluckBlocks) {
      state.PauseTiming();
      pluck();
      block = 0;
      state.ResumeTiming();
    }
    std::fill(out.begin(), out.end(), 0.0f);
    for (auto& string : strings) {
      for (std::size_t i = 0; i < kStringBlock; ++i) {
        if constexpr (std::is_same_v<String, stk::Twang>) {
          out[i] += static_cast<float>(string.tick(0.0));
        } else {
          out[i] += static_cast<float>(string.tick());
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StkPluckedSix(benchmark::State& state) {
  stk::Stk::setSampleRate(kStringRate);
  std::vector<stk::Plucked> strings(6, stk::Plucked(20.0));
  run_stk_strings<stk::Plucked>(state, strings, [](stk::Plucked& s, double f) { s.noteOn(f, 0.9); });
}
BENCHMARK(BM_StkPluckedSix);

void BM_StkTwangSix(benchmark::State& state) {
  stk::Stk::setSampleRate(kStringRate);
  std::vector<stk::Twang> strings(6, stk::Twang(20.0));
  // A twang string sounds what it is fed; feed it one impulse per pluck.
  run_stk_strings<stk::Twang>(state, strings, [](stk::Twang& s, double f) {
    s.setFrequency(f);
    s.tick(0.9);
  });
}
BENCHMARK(BM_StkTwangSix);

}  // namespace
