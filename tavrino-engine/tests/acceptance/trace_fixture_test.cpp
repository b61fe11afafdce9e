// Reference fixtures, trace files and the project round trip.
#include "engine/service/acceptance/trace_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../audio/audio_fixture.hpp"
#include "../preferences/temp_folder.hpp"

namespace engine::acceptance {
namespace {

using audio::testing::document;
using audio::testing::step;

// A helper that returns a value can't use the ASSERT macros, so a parse error is recorded and the
// caller carries on. The explicit move is needed because a member of a local object is otherwise
// copied on return.
json::Value read_json(const std::filesystem::path& path) {
  auto parsed = json::parse_value(engine_test::read_file(path));
  EXPECT_FALSE(parsed.error);
  return std::move(parsed.value);
}

TEST(FixturePcm, BoundsAndTheirMessage) {
  PcmStatistics good;
  good.peak = 0.5f;
  good.rms = 0.1;
  good.dc = 0.0;
  EXPECT_TRUE(check_fixture_pcm("strum", good));
  // Copies the good statistics and changes one of them, so a refusal can come from that value
  // alone.
  auto with = [&](auto change) {
    PcmStatistics s = good;
    change(s);
    return s;
  };
  EXPECT_TRUE(check_fixture_pcm("strum", with([](PcmStatistics& s) { s.peak = 0.01f; })));
  const PcmStatistics failing[] = {
      with([](PcmStatistics& s) { s.peak = 0.98f; }),
      with([](PcmStatistics& s) { s.peak = 0.0099f; }),
      with([](PcmStatistics& s) { s.rms = 0.001; }),
      with([](PcmStatistics& s) { s.dc = -0.005; }),
      with([](PcmStatistics& s) { s.finite = false; }),
      with([](PcmStatistics& s) { s.rms = std::numeric_limits<double>::quiet_NaN(); }),
  };
  for (const PcmStatistics& s : failing) EXPECT_FALSE(check_fixture_pcm("strum", s));
  // The numbers are written in short form: 0.98 rather than the float's longer decimal expansion,
  // and 0 without decimals.
  EXPECT_EQ(check_fixture_pcm("strum", with([](PcmStatistics& s) { s.peak = 0.98f; })).error(),
            "strum PCM failed: finite=true peak=0.98 rms=0.1 dc=0");
}

// The four values are two stereo frames, (0.5, -0.5) and (1, 1). Their sum of 2 over 4 gives a DC
// of 0.5, and the squares add up to 2.5. Left minus right is 1 and then 0, so the stereo
// difference is the root of 1/2, averaged over frames and not over samples. Both samples at
// exactly 1.0 count as clipped.
TEST(FixturePcm, Statistics) {
  const float pcm[] = {0.5f, -0.5f, 1.0f, 1.0f};
  const PcmStatistics s = pcm_statistics(pcm);
  EXPECT_TRUE(s.finite);
  EXPECT_EQ(s.peak, 1.0f);
  EXPECT_EQ(s.clipped, 2u);
  EXPECT_DOUBLE_EQ(s.dc, 0.5);
  EXPECT_DOUBLE_EQ(s.rms, std::sqrt(2.5 / 4.0));
  EXPECT_DOUBLE_EQ(s.stereo_difference_rms, std::sqrt(1.0 / 2.0));
  const float broken[] = {0.0f, std::numeric_limits<float>::infinity()};
  EXPECT_FALSE(pcm_statistics(broken).finite);
}

TEST(TraceFixture, ProgressionGetsHalfASecondMore) {
  engine_test::TempFolder folder;
  // One four-beat step at 120 BPM: 96000 frames of music.
  const domain::Document d = document({step("320003", 4)}, 120);
  auto summary = fixture::write_applied_performance_traces(folder.path(), "strum", d, true, audio::PlayStyle::Strum);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["sequenceFrames"].as_uint(), 96000u);
  // The render runs 24000 frames past the 96000 of music, half a second at 48000 Hz. The two
  // lengths are reported separately.
  EXPECT_EQ((*summary)["frames"].as_uint(), 120000u);
  EXPECT_EQ((*summary)["style"].as_string(), "strum");
  EXPECT_EQ((*summary)["actualTraceFile"].as_string(), "strum.trace.json");
  EXPECT_EQ((*summary)["scheduledNotes"].as_array().size(), 6u);
  EXPECT_EQ(json::to_compact((*summary)["baseOpenMidi"]), "[40,45,50,55,59,64]");

  auto wav = render::decode_wav_evidence(folder / "strum.wav");
  ASSERT_TRUE(wav) << wav.error();
  // The decoded samples are interleaved, so there are two values for each of the 120000 frames.
  EXPECT_EQ(wav->pcm.size(), 2u * 120000u);
  EXPECT_EQ(wav->sample_rate, 48000u);

  const json::Value trace = read_json(folder / "strum.trace.json");
  EXPECT_EQ(trace.as_object().at("schema").as_string(), kTraceSchema);
  EXPECT_EQ(trace.as_object().at("source").as_string(), "PerformanceRenderer::render_observed");
  EXPECT_EQ(trace.as_object().at("frames").as_uint(), 120000u);
  std::size_t attacks = 0;
  for (const json::Value& e : trace.as_object().at("events").as_array()) {
    // The comparison yields 0 or 1, so the sum counts the attacks: one for each of the six
    // sounding strings.
    attacks += e.as_object().at("action").as_object().at("kind").as_string() == "attack";
  }
  EXPECT_EQ(attacks, 6u);
}

// Without the progression flag the draft alone is rendered as the chord
// audition plays it: every string held four seconds, then the preview's own
// half second of release, whatever the tempo and the steps around it.
TEST(TraceFixture, ChordPreviewIsTheAuditionOfTheDraft) {
  struct Case {
    audio::PlayStyle style;
    std::uint64_t last_onset;  // 120 ms apart for an arpeggiated preview
  };
  for (const Case& c : {Case{audio::PlayStyle::Together, 0}, Case{audio::PlayStyle::Arpeggio, 5 * 5760}}) {
    engine_test::TempFolder folder;
    const domain::Document d = document({step("320003", 4)}, 120);
    auto summary = fixture::write_applied_performance_traces(folder.path(), "preview", d, false, c.style);
    ASSERT_TRUE(summary) << summary.error();
    constexpr std::uint64_t kHold = 4 * 48000, kReleaseWindow = 24000;
    // Played together this gives 0 + 192000 + 24000 = 216000 frames. The arpeggio starts its last
    // string at 28800 and ends at 244800.
    const std::uint64_t frames = c.last_onset + kHold + kReleaseWindow;
    EXPECT_EQ((*summary)["frames"].as_uint(), frames);
    // Here the two lengths agree, unlike in a progression: the release window already belongs to
    // the planned sequence, and nothing is added behind it.
    EXPECT_EQ((*summary)["sequenceFrames"].as_uint(), frames);
    EXPECT_EQ(json::to_compact((*summary)["stepFrames"]), "[0]");

    // The draft's open E major, not the step's C: one held note per string.
    const auto& notes = (*summary)["scheduledNotes"].as_array();
    ASSERT_EQ(notes.size(), 6u);
    // Open pitches plus the frets of "022100": 45 + 2 = 47, 50 + 2 = 52 and 55 + 1 = 56, with the
    // other three strings open.
    const std::uint64_t draft[] = {40, 47, 52, 56, 59, 64};
    for (std::size_t s = 0; s < 6; ++s) {
      EXPECT_EQ(notes[s].find("midi")->as_uint(), draft[s]);
      EXPECT_EQ(notes[s].find("durationFrames")->as_uint(), kHold);
    }
    EXPECT_EQ(notes[5].find("startFrame")->as_uint(), c.last_onset);

    // Every release is applied at the end of its hold, the last one exactly
    // the release window before the render ends.
    const json::Value trace = read_json(folder / "preview.trace.json");
    std::uint64_t attacks = 0, releases = 0, last_release = 0;
    for (const json::Value& e : trace.find("events")->as_array()) {
      const std::string& kind = e.find("action")->find("kind")->as_string();
      attacks += kind == "attack";
      if (kind == "release") {
        ++releases;
        // Taking the maximum keeps the check independent of the order in which the releases appear
        // in the trace.
        last_release = std::max(last_release, e.find("frame")->as_uint());
      }
    }
    EXPECT_EQ(attacks, 6u);
    EXPECT_EQ(releases, 6u);
    EXPECT_EQ(last_release, frames - kReleaseWindow);
    auto wav = render::decode_wav_evidence(folder / "preview.wav");
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->pcm.size(), 2 * frames);
  }
}

TEST(TraceFile, DurationIsNullWithoutARate) {
  engine_test::TempFolder folder;
  ObservedRender r;
  // 480 stereo frames, which last 480 / 48000 = 0.01 seconds once the rate is set further down.
  // Until then no duration can be computed, and the trace must say null instead of dividing by
  // zero.
  r.pcm.assign(2 * 480, 0.0f);
  r.trace.push_back({10, {synth::AppliedAction::Kind::Release, 52}, 3});
  auto file = files::write_trace_file(folder.path(), "loop", r);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "loop.trace.json");
  const json::Value noRate = read_json(folder / "loop.trace.json");
  EXPECT_TRUE(noRate.as_object().at("durationSeconds").is_null());
  EXPECT_EQ(json::to_compact(noRate.as_object().at("events")),
            R"([{"action":{"kind":"release","pitch":52},"frame":10,"string":3}])");
  r.sample_rate = 48000;
  // Writing again under the same name has to succeed and replace the earlier trace, since the next
  // line reads the new duration from the same file.
  ASSERT_TRUE(files::write_trace_file(folder.path(), "loop", r));
  EXPECT_DOUBLE_EQ(read_json(folder / "loop.trace.json").as_object().at("durationSeconds").as_double(), 0.01);
}

TEST(ProjectRoundtrip, SavesSchemaThreeAndRefusesInvalidDocuments) {
  engine_test::TempFolder folder;
  const domain::Document d = document({step("320003", 4), step("x32010", 2)}, 100);
  auto file = files::check_project_roundtrip(folder.path(), "phrase", d);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, "phrase.tavrino");

  domain::Document bad = d;
  // A tempo of 0 makes the document invalid. The refusal has to come without a project file left
  // behind, which the last check confirms.
  bad.bpm = 0;
  const auto refused = files::check_project_roundtrip(folder.path(), "bad", bad);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(folder / "bad.tavrino"));
}

}  // namespace
}  // namespace engine::acceptance
