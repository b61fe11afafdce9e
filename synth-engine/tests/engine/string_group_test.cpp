// The engine's guitar-string tracks render side by side, each into its own
// buffers, and are mixed in track order: the engine's output must be the
// same bits as when every track renders in its turn.
#include "synth/engine/string_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/cpu.hpp"
#include "loop_fixture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/hold/wrapper.hpp"
#include "synth_test/bits.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using test::at;
using test::note_on_at;
namespace ec = engine_command;

// Builds through the factory, then wraps the instrument once more: a hold
// wrapper around an instrument with its own hold changes nothing it does,
// but hides the guitar string from the side-by-side render, so every track
// renders in its turn.
class OneByOneBuilder final : public InstrumentBuilder {
 public:
  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(
      float rate, const InstrumentBuildRequest& request, const dsp::ResourcePool* pool) override {
    auto built = factory::build_instrument(rate, request, pool, false);
    if (!built) return built;
    return std::make_unique<HoldWrapper>(std::move(*built));
  }
};

// Six guitar strings as the instrument set builds them, with an FM track
// between the third and the fourth, so that the mix order matters.
EngineSettings string_group_settings() {
  EngineSettings settings;
  for (std::uint8_t s = 0; s < 6; ++s) {
    GuitarConfig c;
    c.decay_s = 4.2f - 0.25f * s;
    c.pick_position = 0.18f + 0.008f * s;
    c.pan = (static_cast<float>(s) - 2.5f) * 0.06f;
    c.seed = 1730458497u + 5943u * s;
    c.open_key = std::array<std::uint8_t, 6>{40, 45, 50, 55, 59, 64}[s];
    c.string = s;
    if (s == 3) settings.tracks.push_back(TrackSettings{InstrumentBuildRequest{FmSettings{}}, {}, 0.5f});
    settings.tracks.push_back(TrackSettings{InstrumentBuildRequest{c}, {}, 0.65f});
  }
  settings.voice_limit = 128;
  settings.master_gain = 0.65f;
  return settings;
}

constexpr std::array<std::uint8_t, 7> kGroupStringTracks{0, 1, 2, 4, 5, 6, 3};

// Strums with re-plucks, a changed chord, a choke and a pan change, in
// blocks of 512 (two steps each) and of 100.
std::vector<float> render_string_group_performance(SynthEngine& engine) {
  std::vector<float> out;
  std::vector<float> left(512), right(512);
  const std::array<std::uint8_t, 6> chord_e{40, 47, 52, 56, 59, 64};
  const std::array<std::uint8_t, 6> chord_a{40, 45, 52, 57, 61, 64};
  for (int block = 0; block < 400; ++block) {
    const std::size_t n = block % 3 == 2 ? 100 : 512;
    std::vector<TimedEngineCommand> commands;
    if (block % 40 == 0) {
      const auto& chord = block % 80 == 0 ? chord_e : chord_a;
      for (std::uint8_t s = 0; s < 6; ++s) {
        commands.push_back(note_on_at(std::min<std::uint64_t>(n, 13u * s), kGroupStringTracks[s], chord[s], 0.9f));
      }
      if (block % 80 == 40) commands.push_back(note_on_at(0, 3, 60, 0.7f));  // the FM track
    }
    if (block == 150) commands.push_back(at(77, ec::track(2, TrackCommand::all_sound_off())));
    if (block == 200) {
      GuitarConfig c;
      c.open_key = 55;
      c.string = 3;
      c.seed = 1730458497u + 5943u * 3;
      c.pan = 0.6f;
      commands.push_back(at(10, ec::instrument_control(4, InstrumentControl{8, c})));
    }
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    StagedBlockRecord staged;
    engine.process_block_checked(std::span(left).first(n), std::span(right).first(n), commands, staged);
    out.insert(out.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

class ScopedCpuFeatures {
 public:
  explicit ScopedCpuFeatures(const base::CpuFeatures* features) { base::override_cpu_features_for_testing(features); }
  ~ScopedCpuFeatures() { base::override_cpu_features_for_testing(nullptr); }
};

TEST(EngineStringGroup, MixesTheSameBitsAsTracksRenderedOneByOne) {
  OneByOneBuilder one_by_one;
  SynthEngine reference_engine = *SynthEngine::construct(48000.0f, string_group_settings(), std::nullopt, one_by_one);
  const std::vector<float> reference = render_string_group_performance(reference_engine);

  const base::CpuFeatures scalar;
  const base::CpuFeatures sse2{.sse2 = true};
  const base::CpuFeatures native = base::cpu_features();
  for (const base::CpuFeatures* features : {&scalar, &sse2, &native}) {
    SCOPED_TRACE(features == &scalar ? "scalar" : features == &sse2 ? "sse2" : "this processor");
    const ScopedCpuFeatures forced(features);
    SynthEngine engine = *SynthEngine::construct(48000.0f, string_group_settings(), std::nullopt);
    const std::vector<float> out = render_string_group_performance(engine);
    ASSERT_EQ(out.size(), reference.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < out.size(); ++i) differing += synth_test::bits(out[i]) != synth_test::bits(reference[i]);
    EXPECT_EQ(differing, 0u);
  }
}

TEST(EngineStringGroup, RendersOnlySoundingGuitarStringsAndAllocatesNothing) {
  SynthEngine engine = *SynthEngine::construct(48000.0f, string_group_settings(), std::nullopt);
  StringTrackGroup group;
  group.allocate(SynthEngine::kScratchFrames);
  group.render(engine.tracks(), 256);
  EXPECT_EQ(group.rendered(0), nullptr);  // nothing sounds yet

  std::vector<TimedEngineCommand> strum;
  for (std::uint8_t t : {0, 1, 3, 5}) strum.push_back(note_on_at(0, t, 64, 0.8f));
  test::render_frames(engine, 64, strum);
  const test_support::AllocationCounter counter;
  group.render(engine.tracks(), 256);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_NE(group.rendered(0), nullptr);
  EXPECT_NE(group.rendered(1), nullptr);
  EXPECT_EQ(group.rendered(2), nullptr);  // a silent string
  EXPECT_EQ(group.rendered(3), nullptr);  // the FM track
  EXPECT_NE(group.rendered(5), nullptr);
  ASSERT_NE(group.rendered(0), nullptr);
  EXPECT_EQ(group.rendered(0)->left.size(), 256u);
}

}  // namespace
}  // namespace synth
