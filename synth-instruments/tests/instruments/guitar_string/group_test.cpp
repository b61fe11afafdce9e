// Six strings played through scripted performances, rendered four ways: each
// string sample by sample (the reference order), each string's own render,
// and side by side in SSE2 and AVX2 lanes. Every output sample and every
// final state must match the reference to the bit. The lane renders must not
// depend on what their scratch held before.
#include "synth/instruments/guitar_string/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "synth/instruments/guitar_string/synth.hpp"
#include "synth_test/bits.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::GuitarConfig;
using synth::GuitarLanePath;
using synth::GuitarLaneScratch;
using synth::GuitarStringSynth;
using synth_test::bits;

constexpr std::size_t kStrings = 6;
constexpr std::size_t kMostStrings = 8;
constexpr std::array<std::uint8_t, kMostStrings> kOpenKeys{40, 45, 50, 55, 59, 64, 69, 74};

// What happens to one string at one frame.
struct GroupEvent {
  enum class Kind { Pluck, Release, Choke, Pan, Hold };
  std::uint64_t frame = 0;
  std::size_t string = 0;
  Kind kind = Kind::Pluck;
  std::uint8_t fret = 0;  // Pluck: frets above the open key
  float value = 0.9f;     // Pluck: velocity; Pan: the new pan; Hold: on when > 0
};

struct GroupScenario {
  std::string name;
  float decay_s = 4.2f;
  std::uint64_t frames = 0;
  std::size_t block = 256;
  std::vector<GroupEvent> events;
};

enum class Way { SampleBySample, OwnRender, Sse2, Avx2 };

struct GroupRun {
  std::vector<GuitarStringSynth> strings;
  std::vector<std::vector<float>> left;
  std::vector<std::vector<float>> right;
  std::uint64_t lane_runs = 0;
};

// How a lane render's scratch starts each block: as it was left, or with
// every byte overwritten by a float's pattern.
struct GroupScratch {
  std::optional<float> stale;
};

void apply_group_event(GuitarStringSynth& s, const GroupEvent& e) {
  switch (e.kind) {
    case GroupEvent::Kind::Pluck:
      s.note_on(static_cast<std::uint8_t>(s.config().open_key + e.fret), 0.0f, e.value);
      break;
    case GroupEvent::Kind::Release:
      s.note_off(s.key());
      break;
    case GroupEvent::Kind::Choke:
      s.all_sound_off();
      break;
    case GroupEvent::Kind::Pan: {
      GuitarConfig c = s.config();
      c.pan = e.value;
      s.apply_config(c);
      break;
    }
    case GroupEvent::Kind::Hold:
      s.set_hold(e.value > 0.0f);
      break;
  }
}

// Renders the scenario on its first `count` strings block by block, each
// block split at its events as the engine splits its steps; events of other
// strings are left out.
GroupRun run_group_scenario(const GroupScenario& scenario, Way way, std::size_t count = kStrings,
                            GroupScratch scratch_start = {}) {
  GroupRun run;
  GuitarLaneScratch scratch;
  run.left.resize(count);
  run.right.resize(count);
  for (std::size_t s = 0; s < count; ++s) {
    GuitarConfig c;
    c.open_key = kOpenKeys[s];
    c.string = static_cast<std::uint8_t>(s);
    c.seed = 1730458497u + 5943u * static_cast<std::uint32_t>(s);
    c.decay_s = scenario.decay_s - 0.25f * static_cast<float>(s);
    c.pick_position = 0.18f + 0.008f * static_cast<float>(s);
    c.pan = (static_cast<float>(s) - 2.5f) * 0.06f;
    run.strings.push_back(GuitarStringSynth::create(48000.0f, c));
    run.left[s].assign(scenario.frames, 0.0f);
    run.right[s].assign(scenario.frames, 0.0f);
  }
  std::vector<GroupEvent> events;
  for (const GroupEvent& e : scenario.events) {
    if (e.string < count) events.push_back(e);
  }
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
  std::size_t next = 0;
  std::uint64_t at = 0;
  while (at < scenario.frames) {
    while (next < events.size() && events[next].frame <= at) {
      apply_group_event(run.strings[events[next].string], events[next]);
      ++next;
    }
    std::uint64_t end = std::min<std::uint64_t>(scenario.frames, (at / scenario.block + 1) * scenario.block);
    if (next < events.size()) end = std::min(end, events[next].frame);
    const std::size_t n = end - at;
    std::vector<GuitarStringSynth*> strings(count);
    std::vector<float*> left(count);
    std::vector<float*> right(count);
    for (std::size_t s = 0; s < count; ++s) {
      strings[s] = &run.strings[s];
      left[s] = run.left[s].data() + at;
      right[s] = run.right[s].data() + at;
    }
    if (scratch_start.stale) scratch.fill(*scratch_start.stale);
    switch (way) {
      case Way::SampleBySample:
        for (std::size_t s = 0; s < count; ++s) {
          strings[s]->render_sample_by_sample(std::span(left[s], n), std::span(right[s], n));
        }
        break;
      case Way::OwnRender:
        synth::render_guitar_strings(strings, left, right, n, GuitarLanePath::Scalar, scratch);
        break;
      case Way::Sse2:
        synth::render_guitar_strings(strings, left, right, n, GuitarLanePath::Sse2, scratch);
        break;
      case Way::Avx2:
        synth::render_guitar_strings(strings, left, right, n, GuitarLanePath::Avx2, scratch);
        break;
    }
    at = end;
  }
  run.lane_runs = scratch.lane_runs();
  return run;
}

// The first differing sample of two renders, or -1.
std::int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i]) != bits(b[i])) return static_cast<std::int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<std::int64_t>(a.size());
}

void expect_same_state(const GuitarStringSynth& a, const GuitarStringSynth& b, std::size_t s) {
  SCOPED_TRACE("string " + std::to_string(s));
  const auto& wa = a.string_loop();
  const auto& wb = b.string_loop();
  ASSERT_EQ(wa.buffer_length(), wb.buffer_length());
  EXPECT_EQ(std::memcmp(wa.loop_buffer().data(), wb.loop_buffer().data(), wa.buffer_length() * sizeof(float)), 0);
  EXPECT_EQ(wa.write_index(), wb.write_index());
  EXPECT_EQ(bits(wa.energy()), bits(wb.energy()));
  EXPECT_EQ(wa.noise_state(), wb.noise_state());
  for (std::size_t i = 0; i < synth::GuitarBody::kSectionCount; ++i) {
    EXPECT_EQ(bits(a.body().sections()[i].state1), bits(b.body().sections()[i].state1)) << "section " << i;
    EXPECT_EQ(bits(a.body().sections()[i].state2), bits(b.body().sections()[i].state2)) << "section " << i;
  }
  EXPECT_EQ(bits(a.envelope()), bits(b.envelope()));
  EXPECT_EQ(bits(a.fade_in_phase()), bits(b.fade_in_phase()));
  EXPECT_EQ(bits(a.choke_gain()), bits(b.choke_gain()));
  EXPECT_EQ(a.tail_remaining(), b.tail_remaining());
  EXPECT_EQ(bits(a.gain_smoother().current), bits(b.gain_smoother().current));
  EXPECT_EQ(bits(a.left_smoother().current), bits(b.left_smoother().current));
  EXPECT_EQ(bits(a.right_smoother().current), bits(b.right_smoother().current));
  EXPECT_EQ(bits(a.body_smoother().current), bits(b.body_smoother().current));
  EXPECT_EQ(a.sounding(), b.sounding());
  EXPECT_EQ(a.key(), b.key());
}

// A strum: every string low to high, 9 ms apart, from `frame`.
void strum(std::vector<GroupEvent>& events, std::uint64_t frame, std::array<std::uint8_t, kMostStrings> frets,
           float velocity) {
  for (std::size_t s = 0; s < kMostStrings; ++s) {
    events.push_back({frame + 432 * s, s, GroupEvent::Kind::Pluck, frets[s], velocity});
  }
}

std::vector<GroupScenario> group_scenarios() {
  std::vector<GroupScenario> out;
  constexpr std::array<std::uint8_t, kMostStrings> kE{0, 2, 2, 1, 0, 0, 2, 0};
  constexpr std::array<std::uint8_t, kMostStrings> kA{0, 0, 2, 2, 2, 0, 0, 3};
  constexpr std::array<std::uint8_t, kMostStrings> kHigh{12, 14, 14, 13, 12, 12, 14, 12};
  {
    // Strums re-plucked in place and through the crossfade tail, with odd
    // block lengths so the runs cross every chunk and buffer boundary.
    GroupScenario s{"strums_and_replucks", 4.2f, 96000, 173, {}};
    strum(s.events, 0, kE, 0.9f);
    strum(s.events, 24000, kE, 0.6f);
    strum(s.events, 48000, kA, 1.0f);
    strum(s.events, 72000, kHigh, 0.4f);
    out.push_back(s);
  }
  {
    // Chokes of single strings while others ring, a note during a choke, and
    // releases with hold.
    GroupScenario s{"chokes_and_releases", 4.2f, 72000, 256, {}};
    strum(s.events, 100, kE, 0.8f);
    s.events.push_back({12000, 2, GroupEvent::Kind::Choke, 0, 0.0f});
    s.events.push_back({12050, 2, GroupEvent::Kind::Pluck, 4, 0.7f});
    s.events.push_back({20000, 5, GroupEvent::Kind::Choke, 0, 0.0f});
    s.events.push_back({30000, 0, GroupEvent::Kind::Hold, 0, 1.0f});
    s.events.push_back({30001, 0, GroupEvent::Kind::Release, 0, 0.0f});
    s.events.push_back({40000, 1, GroupEvent::Kind::Release, 0, 0.0f});
    s.events.push_back({50000, 0, GroupEvent::Kind::Hold, 0, 0.0f});
    out.push_back(s);
  }
  {
    // Pans moving while the strings ring: smoothers away from their target.
    GroupScenario s{"moving_smoothers", 4.2f, 60000, 128, {}};
    strum(s.events, 0, kA, 0.9f);
    s.events.push_back({5000, 1, GroupEvent::Kind::Pan, 0, -0.8f});
    s.events.push_back({9000, 4, GroupEvent::Kind::Pan, 0, 0.7f});
    strum(s.events, 30000, kE, 0.5f);
    out.push_back(s);
  }
  {
    // Short decays and releases: loops ring out inside blocks, strings stop
    // and start again from silence (fade-ins) while the others still ring.
    GroupScenario s{"ring_out_and_restart", 0.3f, 72000, 256, {}};
    strum(s.events, 0, kE, 1.0f);
    for (std::size_t st = 0; st < kMostStrings; ++st) {
      s.events.push_back({6000 + 700 * st, st, GroupEvent::Kind::Release});
    }
    strum(s.events, 40000, kA, 0.7f);
    out.push_back(s);
  }
  {
    // A strummed performance: a strum every quarter second over six seconds,
    // chords changing, a choke now and then, one pan sweep.
    GroupScenario s{"strummed_performance", 4.2f, 6 * 48000, 256, {}};
    for (int beat = 0; beat < 24; ++beat) {
      const auto& shape = beat % 8 < 4 ? kE : beat % 8 < 6 ? kA : kHigh;
      strum(s.events, 12000ull * beat + 37, shape, beat % 2 == 0 ? 0.9f : 0.55f);
      if (beat % 5 == 3) s.events.push_back({12000ull * beat + 9000, static_cast<std::size_t>(beat % 6),
                                             GroupEvent::Kind::Choke, 0, 0.0f});
    }
    s.events.push_back({100000, 3, GroupEvent::Kind::Pan, 0, 0.5f});
    out.push_back(s);
  }
  return out;
}

class GuitarStringGroup : public ::testing::TestWithParam<Way> {};

TEST_P(GuitarStringGroup, EverySampleAndFinalStateMatchTheSampleBySampleRender) {
  if (GetParam() == Way::Avx2 && synth::best_guitar_lane_path() != GuitarLanePath::Avx2) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  for (const GroupScenario& scenario : group_scenarios()) {
    SCOPED_TRACE(scenario.name);
    GroupRun reference = run_group_scenario(scenario, Way::SampleBySample);
    GroupRun run = run_group_scenario(scenario, GetParam());
    for (std::size_t s = 0; s < kStrings; ++s) {
      EXPECT_EQ(first_difference(reference.left[s], run.left[s]), -1) << "left of string " << s;
      EXPECT_EQ(first_difference(reference.right[s], run.right[s]), -1) << "right of string " << s;
      expect_same_state(reference.strings[s], run.strings[s], s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GuitarStringGroup, ::testing::Values(Way::OwnRender, Way::Sse2, Way::Avx2),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::OwnRender: return std::string("OwnRender");
                             case Way::Sse2: return std::string("Sse2");
                             case Way::Avx2: return std::string("Avx2");
                             default: return std::string("SampleBySample");
                           }
                         });

// Memory a lane render's scratch may hold before it renders: numbers that end
// a run when a lane computes on them, or that leave it running.
class GuitarStringGroupScratch : public ::testing::TestWithParam<Way> {};

TEST_P(GuitarStringGroupScratch, StaleScratchRendersTheSameBitsInTheSameLaneRuns) {
  if (GetParam() == Way::Avx2 && synth::best_guitar_lane_path() != GuitarLanePath::Avx2) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  const std::vector<GroupScenario> scenarios = group_scenarios();
  for (std::size_t count : {1u, 3u, 6u, 8u}) {
    for (const GroupScenario& scenario : {scenarios[0], scenarios[3]}) {
      SCOPED_TRACE(scenario.name + ", " + std::to_string(count) + " strings");
      const GroupRun clean = run_group_scenario(scenario, GetParam(), count, {0.0f});
      if (count > 1) {
        EXPECT_GT(clean.lane_runs, 0u);
      }
      const GroupRun reference = run_group_scenario(scenario, Way::SampleBySample, count);
      for (std::size_t s = 0; s < count; ++s) {
        EXPECT_EQ(first_difference(reference.left[s], clean.left[s]), -1) << "left of string " << s;
        EXPECT_EQ(first_difference(reference.right[s], clean.right[s]), -1) << "right of string " << s;
      }
      for (float stale : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f}) {
        SCOPED_TRACE("scratch filled with " + std::to_string(stale));
        const GroupRun run = run_group_scenario(scenario, GetParam(), count, {stale});
        EXPECT_EQ(run.lane_runs, clean.lane_runs);
        for (std::size_t s = 0; s < count; ++s) {
          EXPECT_EQ(first_difference(clean.left[s], run.left[s]), -1) << "left of string " << s;
          EXPECT_EQ(first_difference(clean.right[s], run.right[s]), -1) << "right of string " << s;
          expect_same_state(clean.strings[s], run.strings[s], s);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GuitarStringGroupScratch, ::testing::Values(Way::Sse2, Way::Avx2),
                         [](const auto& info) { return std::string(info.param == Way::Sse2 ? "Sse2" : "Avx2"); });

TEST(GuitarStringGroupRender, AllocatesNothingOnAnyPath) {
  std::vector<GuitarStringSynth> strings;
  for (std::size_t s = 0; s < kStrings; ++s) {
    GuitarConfig c;
    c.open_key = kOpenKeys[s];
    c.string = static_cast<std::uint8_t>(s);
    strings.push_back(GuitarStringSynth::create(48000.0f, c));
    strings.back().note_on(static_cast<std::uint8_t>(kOpenKeys[s] + 2), 0.0f, 0.8f);
  }
  std::array<std::vector<float>, kStrings> left, right;
  std::array<GuitarStringSynth*, kStrings> pointers{};
  std::array<float*, kStrings> l{}, r{};
  for (std::size_t s = 0; s < kStrings; ++s) {
    left[s].assign(256, 0.0f);
    right[s].assign(256, 0.0f);
    pointers[s] = &strings[s];
    l[s] = left[s].data();
    r[s] = right[s].data();
  }
  GuitarLaneScratch scratch;
  const test_support::AllocationCounter counter;
  for (GuitarLanePath path : {GuitarLanePath::Scalar, GuitarLanePath::Sse2, GuitarLanePath::Avx2}) {
    for (int block = 0; block < 20; ++block) synth::render_guitar_strings(pointers, l, r, 256, path, scratch);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(strings[0].is_silent());
}

}  // namespace
