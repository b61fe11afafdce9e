// bench-deps: synth-instruments
// 256-frame blocks at 48 kHz of the sample-playing models with every voice
// sounding: the sampler with 16 looping voices, the piano with 16 modal and
// 16 sampled voices, prepared-sample reads in single, four- and eight-stream
// form (ns per read), the sample player and the grain cloud per block, and
// preparing the levels of a 10 s recording.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/piano/instrument.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/sample/grain.hpp"
#include "synth/sample/grain/voices/cloud.hpp"
#include "synth/sample/playback/player.hpp"
#include "synth/sample/prepared.hpp"
#include "synth/sample/prepared/levels.hpp"

namespace {

constexpr std::size_t kSampleBlock = 256;

synth::sample::SharedSampleAsset make_asset(std::size_t frames) {
  auto asset = std::make_shared<synth::sample::SampleAsset>();
  asset->sample_rate = 44100;
  for (std::size_t i = 0; i < frames; ++i) {
    asset->left.push_back(std::sin(0.01f * static_cast<float>(i)));
    asset->right.push_back(std::cos(0.013f * static_cast<float>(i)));
  }
  return asset;
}

void BM_SamplerBlock(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  synth::SamplerSettings settings;
  settings.loop_enabled = true;
  settings.loop_start = 1000;
  settings.loop_end = 40000;
  auto model = std::make_unique<synth::SamplerSynth>(
      synth::SamplerSynth::create(48000.0f, voices, make_asset(44100), settings));
  for (std::uint64_t i = 0; i < voices; ++i) model->note_on(static_cast<std::uint8_t>(40 + i), 0.0f, 0.9f);
  std::vector<float> left(kSampleBlock, 0.0f), right(kSampleBlock, 0.0f);
  for (auto _ : state) {
    model->render(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  state.counters["voices"] = static_cast<double>(model->active_voice_count());
  state.SetItemsProcessed(state.iterations() * kSampleBlock);
}
BENCHMARK(BM_SamplerBlock)->Arg(16)->Unit(benchmark::kMicrosecond);

// 16 held keys under the pedal, struck again every 64 blocks (about 0.34 s)
// so that every voice keeps sounding: argument 0 modal strings, 1 the
// sampled bank (one 10 s recording per key).
void BM_PianoBlock(benchmark::State& state) {
  constexpr std::uint64_t kVoices = 16;
  synth::SharedPianoBank bank;
  if (state.range(0) == 1) {
    std::vector<synth::PianoZone> zones;
    zones.push_back({make_asset(480000), 0.0f, 1.0f, 60});
    bank = *synth::PianoBank::create(std::move(zones),
                                     std::vector<std::uint16_t>(synth::PianoBank::kLayerEntries, 0));
  }
  auto model = std::make_unique<synth::PianoSynth>(synth::PianoSynth::create(48000.0f, kVoices, bank, {}));
  model->set_hold(true);
  const auto strike = [&] {
    for (std::uint64_t i = 0; i < kVoices; ++i) model->note_on(static_cast<std::uint8_t>(40 + 2 * i), 0.0f, 0.9f);
  };
  strike();
  std::vector<float> left(kSampleBlock, 0.0f), right(kSampleBlock, 0.0f);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    if (++blocks % 64 == 0) strike();
    model->render(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  state.counters["voices"] = static_cast<double>(model->active_voice_count());
  state.SetItemsProcessed(state.iterations() * kSampleBlock);
}
BENCHMARK(BM_PianoBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

const synth::sample::PreparedSample& prepared() {
  static const dsp::sample_sinc::SincReader reader = dsp::sample_sinc::make_sinc_reader();
  static const synth::sample::PreparedSample sample = [] {
    const auto asset = make_asset(48000);
    std::vector<synth::sample::SampleLevel> levels;
    levels.push_back({std::vector<float>(24000, 0.1f), std::vector<float>(24000, 0.2f), 2.0});
    levels.push_back({std::vector<float>(12000, 0.1f), std::vector<float>(12000, 0.2f), 4.0});
    return *synth::sample::PreparedSample::create(asset, std::move(levels), synth::sample::SampleEdge::Periodic,
                                                  reader);
  }();
  return sample;
}

// Rate 1 reads one level; rate 3 crossfades two.
void BM_PreparedRead(benchmark::State& state) {
  const synth::sample::PreparedSample& s = prepared();
  const double rate = static_cast<double>(state.range(0));
  double p = 100.25;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.read(p, rate));
    p += 1.37;
    if (p > 40000.0) p = 100.25;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedRead)->Arg(1)->Arg(3);

void BM_PreparedRead8(benchmark::State& state) {
  const synth::sample::PreparedSample& s = prepared();
  const double rate = static_cast<double>(state.range(0));
  std::array<double, 8> p{100.25, 2000.5, 3000.75, 4000.1, 5000.2, 6000.3, 7000.4, 8000.5};
  const std::array<double, 8> r{rate, rate, rate, rate, rate, rate, rate, rate};
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.read8(p, r));
    for (double& x : p) x = x > 40000.0 ? 100.25 : x + 1.37;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_PreparedRead8)->Arg(1)->Arg(3);

}  // namespace

namespace {

// One frame of G live grains, with windows from the cache (one shared Hann
// window) or computed directly (each grain its own id-less window): ns per
// grain-frame is the time divided by G.
void BM_GrainFrame(benchmark::State& state) {
  using namespace synth::sample;
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool cached = state.range(1) != 0;
  const PreparedSample& s = prepared();
  GrainWindowCache cache = GrainWindowCache::create(*GrainStorageLayout::for_grains(count), std::nullopt);
  std::vector<GrainVoice> grains(count);
  GrainWindow w;
  w.length = 1u << 30;
  for (std::size_t i = 0; i < count; ++i) {
    GrainVoice& g = grains[i];
    g.boundary = GrainBoundary::Wrap;
    g.start = 100.0;
    g.span = 20000.0;
    g.position = 100.0 + 97.0 * static_cast<double>(i);
    g.rate = 0.5 + 0.05 * static_cast<double>(i % 20);
    g.window = w;
    g.age = 1;
    g.alive = true;
    if (cached) {
      const GrainWindowHandle h = cache.acquire(w, w.length, 1.0);
      g.window_id = h.window_id;
      g.masked_lookup = h.masked_lookup;
    }
  }
  GrainCounters counters{count, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(grain_voices::render_frame(s, grains, count, 1.0, counters, cache));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_GrainFrame)->ArgsProduct({{8, 16, 64}, {0, 1}});

}  // namespace

namespace {

const dsp::sample_sinc::SincReader& sinc_reader() {
  static const dsp::sample_sinc::SincReader reader = dsp::sample_sinc::make_sinc_reader();
  return reader;
}

// A recording with its real levels (one second at 44.1 kHz).
std::shared_ptr<const synth::sample::PreparedSample> leveled() {
  static const auto sample =
      synth::sample::sample_preparation::prepare(make_asset(44100), synth::sample::SampleEdge::Clamp, sinc_reader())
          ->sample;
  return sample;
}

// A loop over most of the recording with a 50 ms crossfade; at speed 3 every
// read blends two levels. ns per frame is the time divided by 256.
void BM_SamplePlayerBlock(benchmark::State& state) {
  using namespace synth::sample;
  const double speed = static_cast<double>(state.range(0));
  SamplePlayer player = SamplePlayer::create(leveled(), 48000.0);
  SamplePlayerSettings settings;
  settings.sample_start = 0.05f;
  settings.sample_end = 0.95f;
  settings.loop_mode = 1;
  settings.crossfade = 50.0f;
  std::vector<float> left(kSampleBlock), right(kSampleBlock);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSampleBlock; ++i) {
      const SamplePlayerFrame f = player.render(settings, speed, 0.0f, true, false);
      left[i] = f.left;
      right[i] = f.right;
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSampleBlock);
}
BENCHMARK(BM_SamplePlayerBlock)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

// A cloud of about G live grains of 100 ms (density just under 10·G per
// second), each at its own pitch; the "live" counter is the measured mean,
// and ns per grain-frame is the time divided by 256 · live.
void BM_GrainCloudBlock(benchmark::State& state) {
  using namespace synth::sample;
  const auto grains = static_cast<std::uint64_t>(state.range(0));
  const GrainStorageLayout layout = *GrainStorageLayout::for_grains(grains);
  GrainCloud cloud =
      GrainCloud::create(leveled(), 48000.0, layout, 0x9E3779B9u, GrainCloudStorage::allocate(layout, std::nullopt));
  GranularSettings settings;
  settings.density = 9.9f * static_cast<float>(grains);
  settings.pitch_spread = 700.0f;
  settings.position_spread = 0.4f;
  settings.pan_spread = 1.0f;
  settings.boundary = 1;
  for (int i = 0; i < 10000; ++i) cloud.render(settings, 1.0, true, false);
  std::vector<float> left(kSampleBlock), right(kSampleBlock);
  double live = 0.0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSampleBlock; ++i) {
      const GrainCloudFrame f = cloud.render(settings, 1.0, true, false);
      left[i] = f.left;
      right[i] = f.right;
      live += static_cast<double>(f.active);
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations()) * kSampleBlock;
  state.counters["live"] = live / frames;
  state.SetItemsProcessed(state.iterations() * kSampleBlock);
}
BENCHMARK(BM_GrainCloudBlock)->Arg(8)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// The levels of a 10 s stereo recording at 48 kHz.
void BM_PrepareTenSeconds(benchmark::State& state) {
  auto asset = std::make_shared<synth::sample::SampleAsset>();
  asset->sample_rate = 48000;
  for (std::size_t i = 0; i < 480000; ++i) {
    asset->left.push_back(std::sin(0.01f * static_cast<float>(i)));
    asset->right.push_back(std::cos(0.013f * static_cast<float>(i)));
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto prepared = synth::sample::sample_preparation::prepare(asset, synth::sample::SampleEdge::Clamp, sinc_reader());
    bytes = prepared->storage.bytes;
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrepareTenSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
