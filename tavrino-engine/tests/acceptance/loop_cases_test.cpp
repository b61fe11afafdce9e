// Wrapped-loop probes and the sample-rate matrix: every check over small
// synthetic evidence, and the real loop and matrix renders.
#include "engine/service/acceptance/loop_cases.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../preferences/temp_folder.hpp"

namespace engine::acceptance::cases {
namespace {

using Kind = synth::AppliedAction::Kind;

// Defaults to string 0 and key 40, so a test names only what matters to it. The release helper has
// the same defaults, which makes a plain attack and release a matching pair.
synth::AppliedCommand attack(std::uint64_t frame, std::uint8_t string = 0, std::uint8_t key = 40) {
  return {frame, {Kind::Attack, key, 0.0f, 0.8f}, string};
}
synth::AppliedCommand release(std::uint64_t frame, std::uint8_t string = 0, std::uint8_t key = 40) {
  return {frame, {Kind::Release, key, 0.0f, 0.0f}, string};
}
// A choke carries key 0 whatever note is sounding; it is tied to its note by the string alone.
synth::AppliedCommand choke(std::uint64_t frame, std::uint8_t string = 0) {
  return {frame, {Kind::Choke, 0, 0.0f, 0.0f}, string};
}

// The parse check is not fatal, so after a failure the test still goes on with whatever value the
// parser returned.
json::Value read_json(const std::filesystem::path& path) {
  auto parsed = json::parse_value(engine_test::read_file(path));
  EXPECT_FALSE(parsed.error);
  return std::move(parsed.value);
}

// Turns success into the word "passed", so comparing the result with an expected error text fails
// with a readable message instead of reading the error of a successful result.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "passed" : r.error(); }
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? "passed" : r.error();
}

TEST(LoopCases, CountsSkipUnexpectedAndReleasesFollowTheirString) {
  // One attack, releases on strings 1 and 0, and chokes on strings 0 and 3 give the counts 1, 2,
  // 2. The unexpected command at frame 12 falls into none of them.
  const synth::AppliedCommand trace[] = {attack(0), release(10, 1), {12, {Kind::Unexpected}, 0},
                                         release(20),  choke(20),      choke(20, 3)};
  EXPECT_EQ(count_trace_kinds(trace), (TraceCounts{1, 2, 2}));
  EXPECT_EQ(counts_json(count_trace_kinds(trace)), json::Value(json::Value::Array{1u, 2u, 2u}));
  // Filtering by string matters: the release at frame 10 belongs to string 1 and must not show up
  // for string 0.
  EXPECT_EQ(release_frames(trace, 0), (std::vector<std::uint64_t>{20}));
  EXPECT_EQ(release_frames(trace, 1), (std::vector<std::uint64_t>{10}));
}

TEST(LoopCases, PrefixesAndRms) {
  const float a[] = {0.5f, -0.5f, 0.0f, 1.0f};
  const float longer[] = {0.5f, -0.5f, 0.0f, 1.0f, 0.0f};
  const float nan[] = {std::numeric_limits<float>::quiet_NaN(), -0.5f, 0.0f, 1.0f};
  // NaN is unequal to itself, so even a buffer compared with itself fails. A shortcut on equal
  // pointers would break this.
  EXPECT_FALSE(prefix_equal(nan, nan, 1));
  EXPECT_TRUE(prefix_equal(a, longer, 4));
  // Five samples are asked for but the first buffer has four, so the answer is false and nothing
  // is read past its end.
  EXPECT_FALSE(prefix_equal(a, longer, 5));
  EXPECT_DOUBLE_EQ(range_rms(a, 0, 2), 0.5);
  // A range that runs past the end, or an empty one, gives NaN. Since comparisons with NaN are
  // false, a missing window cannot count as quiet.
  EXPECT_TRUE(std::isnan(range_rms(a, 2, 5)));
  EXPECT_TRUE(std::isnan(range_rms(a, 2, 2)));
}

TEST(LoopCases, ProbeTableAtOnePeriodOf24000) {
  const auto probes = loop_probes(24000);
  // The first probe has no control: the loop runs on with one attack and nothing that ends the
  // note.
  EXPECT_STREQ(probes[0].name, "unbounded-probe");
  EXPECT_FALSE(probes[0].control);
  EXPECT_EQ(probes[0].expected, (TraceCounts{1, 0, 0}));
  struct Row {
    const char* name;
    std::uint64_t frame;
    bool stop;
    TraceCounts counts;
    std::optional<std::uint64_t> release;
  };
  // Finishing at 48100 falls in the third pass, which ends at 72000, so the release comes 576
  // frames earlier, at 71424. A finish at 71425 has just missed that point and releases at 72000.
  // The stop at 120037 chokes six strings and has no release.
  const Row rows[] = {{"timely-finish", 48100, false, {1, 1, 0}, 71424},
                      {"late-finish", 71425, false, {1, 1, 0}, 72000},
                      {"explicit-stop", 120037, true, {1, 0, 6}, std::nullopt}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Shifted by one because the probe at index 0 has no control and was checked above.
    const LoopProbe& p = probes[i + 1];
    EXPECT_STREQ(p.name, rows[i].name);
    ASSERT_TRUE(p.control);
    EXPECT_EQ(p.control->frame, rows[i].frame);
    EXPECT_EQ(p.control->stop, rows[i].stop);
    EXPECT_TRUE(p.control->flush);
    EXPECT_EQ(p.expected, rows[i].counts);
    EXPECT_EQ(p.release_frame, rows[i].release);
  }
}

TEST(LoopCases, SixteenPassChecksOverSyntheticEvidence) {
  // Sixteen passes of 24000 frames end at 384000, and the release comes 576 frames before that, at
  // 383424.
  const synth::AppliedCommand kept[] = {attack(0), release(383424)};
  const synth::AppliedCommand early[] = {attack(0), release(383423)};
  // The extra release at 23424 is where a single pass would end its note. A correct last release
  // does not make up for it.
  const synth::AppliedCommand twice[] = {attack(0), release(23424), release(383424)};
  EXPECT_TRUE(check_sixteen_pass_release(kept));
  EXPECT_EQ(error_of(check_sixteen_pass_release(early)), kSixteenReleaseFrame);
  EXPECT_EQ(error_of(check_sixteen_pass_release(twice)), kSixteenReleaseFrame);

  std::vector<float> wav(760000, 0.0f);
  // Stereo samples 9600 to 23999 are frames 4800 to 11999. They hold the early loudness, and the
  // rest is silence.
  for (std::size_t i = 9600; i < 24000; ++i) wav[i] = 0.25f;
  std::vector<float> changed = wav;
  // A single tiny value in the last sample has to fail, so the comparison is exact and reaches the
  // end of the buffer.
  changed.back() = 1e-9f;
  EXPECT_TRUE(check_sixteen_pass_pcm(wav, wav));
  EXPECT_EQ(error_of(check_sixteen_pass_pcm(changed, wav)), kSixteenContinuous);
  EXPECT_EQ(error_of(check_sixteen_pass_pcm(std::span<const float>(wav).first(759998), wav)), kSixteenContinuous);

  auto decay = check_finite_decay(wav);
  ASSERT_TRUE(decay) << decay.error();
  EXPECT_DOUBLE_EQ(decay->first, 0.25);
  EXPECT_EQ(decay->second, 0.0);
  // A constant level has no decay: the early and late loudness are both 0.25, so the check must
  // refuse it.
  std::vector<float> flat(760000, 0.25f);
  EXPECT_EQ(error_of(check_finite_decay(flat)), kFiniteDecay);
  // Too short for the late window: its RMS is not a number, never a pass.
  EXPECT_EQ(error_of(check_finite_decay(std::span<const float>(wav).first(759999))), kFiniteDecay);
}

TEST(LoopCases, UnboundedChecksOverSyntheticEvidence) {
  ObservedRender u;
  u.sample_rate = 48000;
  // 288000 samples are 144000 stereo frames, or six passes of 24000 frames.
  u.pcm.assign(288000, 0.0f);
  for (std::size_t i = 9600; i < 24000; ++i) u.pcm[i] = 0.5f;
  u.trace = {attack(0)};
  EXPECT_TRUE(check_unbounded(u, true));
  EXPECT_EQ(error_of(check_unbounded(u, false)), kUnboundedReseeded);
  ObservedRender reseeded = u;
  // An attack at 24000, where the second pass starts, means that the wrap struck the string again
  // instead of letting it ring.
  reseeded.trace.push_back(attack(24000));
  EXPECT_EQ(error_of(check_unbounded(reseeded, true)), kUnboundedReseeded);
  ObservedRender released = u;
  released.trace.push_back(release(23424));
  EXPECT_EQ(error_of(check_unbounded(released, true)), kUnboundedReseeded);
  ObservedRender refreshed = u;
  // These samples are frames 120000 to 131999, the first half of the sixth pass. Raising them to
  // the early level looks like a note that was renewed, even though the trace still shows one
  // attack.
  for (std::size_t i = 240000; i < 264000; ++i) refreshed.pcm[i] = 0.5f;
  EXPECT_EQ(error_of(check_unbounded(refreshed, true)), kLoopRefreshed);
}

TEST(LoopCases, ProbeChecksOverSyntheticEvidence) {
  const auto probes = loop_probes(24000);
  const LoopProbe& timely = probes[1];
  const LoopProbe& stop = probes[3];
  const synth::AppliedCommand timely_ok[] = {attack(0), release(71424)};
  // The counts are right, so only the frame is wrong: 72000 is the release point of the late
  // probe.
  const synth::AppliedCommand late_release[] = {attack(0), release(72000)};
  // Here the release frame is right but there are two attacks, so the error is the one for counts.
  const synth::AppliedCommand extra_attack[] = {attack(0), attack(48000), release(71424)};
  EXPECT_TRUE(check_probe_trace(timely, timely_ok));
  EXPECT_EQ(error_of(check_probe_trace(timely, late_release)), kProbeReleasePoint);
  EXPECT_EQ(error_of(check_probe_trace(timely, extra_attack)), kProbeCounts);

  const std::uint64_t at = 120037;
  ObservedRender u;
  // The running loop is a constant 0.25, so any part of the stopped render that should match it is
  // easy to tell from silence.
  u.pcm.assign(288000, 0.25f);
  ObservedRender stopped;
  stopped.pcm.assign(288000, 0.0f);
  // Copies everything up to the stop plus 100 samples, or 50 frames, of tail. That is well inside
  // the 146 frames allowed before silence is required.
  std::copy(u.pcm.begin(), u.pcm.begin() + 2 * at + 100, stopped.pcm.begin());
  for (std::uint8_t s = 0; s < 6; ++s) stopped.trace.push_back(choke(at, s));
  // The attack goes in front after the chokes are added, which keeps the trace in frame order and
  // gives the counts 1, 0, 6.
  stopped.trace.insert(stopped.trace.begin(), attack(0));
  EXPECT_TRUE(check_probe_trace(stop, stopped.trace));
  EXPECT_TRUE(check_stop_probe(stop, stopped, u));

  // Five chokes fail the counts; a choke one frame late fails its frame.
  std::vector<synth::AppliedCommand> five(stopped.trace.begin(), stopped.trace.end() - 1);
  EXPECT_EQ(error_of(check_probe_trace(stop, five)), kProbeCounts);
  ObservedRender late = stopped;
  // There are still six chokes, so the counts would pass and only the comparison of frames can
  // catch this one.
  late.trace.back().frame = at + 1;
  EXPECT_EQ(error_of(check_stop_probe(stop, late, u)), kStopChokeFrame);
  ObservedRender changed_prefix = stopped;
  // Index 2 * at - 1 is the last sample before the stop, so the compared prefix has to reach right
  // up to the stop frame.
  changed_prefix.pcm[2 * at - 1] = 0.0f;
  EXPECT_EQ(error_of(check_stop_probe(stop, changed_prefix, u)), kStopPrefix);
  ObservedRender ringing = stopped;
  // The first sample of the silent part. Even 1e-30 fails, so silence means exact zero and not
  // merely very quiet.
  ringing.pcm[2 * (at + 146)] = 1e-30f;
  EXPECT_EQ(error_of(check_stop_probe(stop, ringing, u)), kStopSilence);
  ObservedRender just_before = stopped;
  // One sample earlier, a value as loud as 0.5 is still allowed, which fixes the start of the
  // silent part exactly.
  just_before.pcm[2 * (at + 146) - 1] = 0.5f;
  EXPECT_TRUE(check_stop_probe(stop, just_before, u));
}

// The real loop: one period of 24000 frames that never ends, never re-attacks
// and decays; the four probes render, pass and leave their files.
TEST(LoopCases, RealWrappedLoopProbes) {
  auto document = wrapped_fixture();
  ASSERT_TRUE(document) << document.error();
  auto loop = prepare_wrapped(*document, true, 1);
  ASSERT_TRUE(loop) << loop.error();
  EXPECT_TRUE(loop->timeline.looping());
  EXPECT_EQ(loop->timeline.duration(), 24000u);
  auto u = render::render_observed_case(*loop, kLoopProbeFrames, 127, std::nullopt);
  ASSERT_TRUE(u) << u.error();
  auto natural = check_unbounded(*u, loop->timeline.looping());
  ASSERT_TRUE(natural) << natural.error();
  // The note must still be sounding at the end of the excerpt, because a loop that had gone silent
  // would also pass for one that decays.
  EXPECT_GT(natural->second, 0.0);

  engine_test::TempFolder folder;
  // The unbounded render is passed in as well, since the stop probe is compared with it up to its
  // stop frame.
  auto records = run_loop_probes(folder.path(), *document, *loop, *u);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->as_array().size(), 4u);
  // Records come in the order of the probe table, so index 3 is the explicit stop and index 0 the
  // unbounded probe.
  const json::Value& stop = records->as_array()[3];
  EXPECT_EQ(*stop.find("name"), json::Value("explicit-stop"));
  EXPECT_EQ(*stop.find("actualCounts"), json::Value(json::Value::Array{1u, 0u, 6u}));
  EXPECT_EQ(*stop.find("controlAtFrame"), json::Value(std::uint64_t{120037}));
  EXPECT_EQ(*stop.find("observedBoundaries"), json::Value(6u));
  EXPECT_EQ(*stop.find("silentAtEnd"), json::Value(true));
  const json::Value& unbounded = records->as_array()[0];
  // The key is present but null when a probe has no control, so a reader need not handle a missing
  // key.
  EXPECT_TRUE(unbounded.find("controlAtFrame")->is_null());
  EXPECT_EQ(*unbounded.find("scope"), json::Value("Unclosed loop observation excerpt; no finite tail claim"));
  EXPECT_EQ(*unbounded.find("silentAtEnd"), json::Value(false));
  EXPECT_EQ(*records->as_array()[2].find("expectedReleaseFrame"), json::Value(72000u));
  // The record holds a bare file name, not a path, so it stays valid if the folder is moved.
  EXPECT_EQ(*records->as_array()[1].find("files")->find("actualTrace"), json::Value("timely-finish.trace.json"));
  for (const char* name : {"unbounded-probe", "timely-finish", "late-finish", "explicit-stop"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / (std::string(name) + ".wav"))) << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / (std::string(name) + ".trace.json"))) << name;
  }
}

// The whole group: a tie wrapping over sixteen exported passes is one note
// released at 383424, equal to the continuous reference, then the probes.
TEST(LoopCases, RealWrappedLoopGroup) {
  engine_test::TempFolder folder;
  auto record = wrapped_loop(folder.path());
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record->find("finiteContinuousGatePcmEqual"), json::Value(true));
  // Compares the two loudness values instead of fixing them, so a change of tone does not fail the
  // test as long as the note still decays.
  EXPECT_GT(record->find("finiteEarlyRms")->as_double(), record->find("finiteLateRms")->as_double());
  EXPECT_GT(record->find("unboundedNaturalEarlyRms")->as_double(),
            record->find("unboundedNaturalLateRms")->as_double());
  const json::Value& sixteen = *record->find("finiteSixteenPasses");
  EXPECT_EQ(*sixteen.find("name"), json::Value("wrapped-sixteen-passes"));
  EXPECT_EQ(*sixteen.find("request")->find("repeats"), json::Value(16u));
  EXPECT_EQ(record->find("probes")->as_array().size(), 4u);
  // The exported case also leaves a MIDI file and a project, while the probes leave audio and a
  // trace.
  for (const char* name : {"wrapped-sixteen-passes.wav", "wrapped-sixteen-passes.mid", "wrapped-sixteen-passes.tavrino",
                           "wrapped-sixteen-passes.trace.json", "explicit-stop.wav"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / name)) << name;
  }
}

TEST(Matrix, GeometryPerRate) {
  struct Row {
    std::uint32_t rate;
    std::uint64_t beat, gap, frames, tie, choke, c, silence, window_end;
  };
  // At 44100 the beat is a quarter second, 11025 frames. The gap of 12 ms is 529.2 and is cut to
  // 529, and 3 ms is 132.3 and goes up to 133. The tie releases at 2 * 11025 - 529 = 21521, and
  // silence starts at 22050 + 133 + 2 = 22185.
  const Row rows[] = {{44100, 11025, 529, 66150, 21521, 22050, 133, 22185, 13230},
                      {48000, 12000, 576, 72000, 23424, 24000, 144, 24146, 14400},
                      {96000, 24000, 1152, 144000, 46848, 48000, 288, 48290, 28800}};
  for (const Row& r : rows) {
    const MatrixGeometry g = matrix_geometry(r.rate);
    EXPECT_EQ(g.beat, r.beat);
    EXPECT_EQ(g.release_gap, r.gap);
    EXPECT_EQ(g.frames, r.frames);
    EXPECT_EQ(g.tie_release, r.tie);
    EXPECT_EQ(g.choke_frame, r.choke);
    EXPECT_EQ(g.three_ms, r.c);
    EXPECT_EQ(g.silence_from, r.silence);
    EXPECT_EQ(g.repluck_begin, r.beat);
    EXPECT_EQ(g.repluck_end, r.window_end);
  }
  EXPECT_EQ(matrix_failure_text(44100, 1),
            "Actual PCM/trace law failed at 44100Hz, block 1; retained matrix.json contains its numeric row");
}

// A passing row of synthetic evidence at a made-up rate of 400 Hz (B 100,
// g 4, F 600, c 2, silence from 204, repluck window 100..120), and one
// change per law that fails it.
struct SyntheticRow {
  // Must stay the first member: the constructor body sizes all the buffers and places the commands
  // from these numbers.
  MatrixGeometry geometry = matrix_geometry(400);
  MatrixRenders renders;
  std::vector<float> tie_reference, choke_reference;

  SyntheticRow() {
    // Two samples per frame, so every frame number is doubled when it is used as an index below.
    const std::size_t samples = 2 * geometry.frames;
    tie_reference.assign(samples, 0.0f);
    for (std::size_t i = 0; i < 2 * geometry.tie_release; ++i) tie_reference[i] = 0.5f;
    choke_reference = tie_reference;
    renders.tie.pcm = tie_reference;
    renders.tie.trace = {attack(0), release(geometry.tie_release)};
    renders.repluck.pcm = tie_reference;
    // In frames 100 to 119 the second pluck is at 0.6 against 0.5 in the tie, which gives the
    // repluck window a difference to find.
    for (std::size_t i = 2 * geometry.beat; i < 2 * geometry.repluck_end; ++i) renders.repluck.pcm[i] = 0.6f;
    // The old note is released in the same frame as the new attack, and the last release comes at
    // 196, 4 frames before the end of the second beat.
    renders.repluck.trace = {attack(0), release(100), attack(100), release(196)};
    renders.choke.pcm = tie_reference;
    for (std::size_t i = 2 * geometry.choke_frame; i < samples; ++i) renders.choke.pcm[i] = 0.0f;
    renders.choke.pcm[2 * geometry.silence_from - 1] = 0.1f;  // still decaying just before
    // Release and choke share frame 200, so their order in the list is part of the evidence and
    // swapping them must fail.
    renders.choke.trace = {attack(0), release(200), choke(200)};
  }
  // The row is worked out anew on each call, so changes made to the members after construction
  // take effect.
  std::expected<json::Value, std::string> row() const {
    return matrix_row(geometry, 127, renders, tie_reference, choke_reference);
  }
};

// A row that could not be built is reported as a test failure here. Otherwise it would return
// false and look like the verdict that the failing cases expect.
bool passed(const std::expected<json::Value, std::string>& row) {
  EXPECT_TRUE(row) << row.error();
  return row && row->find("passed")->as_bool();
}

TEST(Matrix, SyntheticRowPassesAndEveryLawFailsIt) {
  const SyntheticRow base;
  auto row = base.row();
  // Fatal, because the failing changes below prove something only if the unchanged row passes.
  ASSERT_TRUE(passed(row));
  EXPECT_EQ(*row->find("sampleRate"), json::Value(400u));
  EXPECT_EQ(*row->find("blockFrames"), json::Value(127u));
  EXPECT_EQ(*row->find("framesPerCase"), json::Value(600u));
  // 600 frames at 400 Hz are 1.5 seconds.
  EXPECT_EQ(*row->find("durationSecondsPerCase"), json::Value(1.5));
  EXPECT_EQ(*row->find("tie")->find("expectedOffFrame"), json::Value(196u));
  EXPECT_EQ(*row->find("tie")->find("continuousReferenceDifferenceRms"), json::Value(0.0));
  EXPECT_EQ(*row->find("choke")->find("silenceFromFrame"), json::Value(204u));
  EXPECT_EQ(*row->find("choke")->find("postThreeMsPeak"), json::Value(0.0));
  EXPECT_EQ(row->find("choke")->find("actualTrace")->as_array().size(), 3u);
  EXPECT_EQ(*row->find("repluck")->find("expectedCounts"), json::Value(json::Value::Array{2u, 2u, 0u}));

  using Change = void (*)(SyntheticRow&);
  // Each entry breaks one thing, starting with the smallest possible step in one float. Sample 2 *
  // 96 - 1 is the last one before frame 96, where the gap ahead of the repluck at frame 100
  // begins.
  const Change failing[] = {
      [](SyntheticRow& r) { r.renders.tie.pcm[7] = std::nextafter(0.5f, 1.0f); },
      [](SyntheticRow& r) { r.renders.tie.trace[1].frame = 197; },
      [](SyntheticRow& r) { r.renders.tie.trace.push_back(choke(300)); },
      [](SyntheticRow& r) { r.renders.repluck.pcm[2 * 96 - 1] = 0.4f; },
      [](SyntheticRow& r) {
        // Samples 200 to 239 are frames 100 to 119. Putting them back to 0.5 makes the repluck
        // sound just like the tie, although its trace is still right.
        for (std::size_t i = 200; i < 240; ++i) r.renders.repluck.pcm[i] = 0.5f;
      },
      [](SyntheticRow& r) { r.renders.repluck.trace.pop_back(); },
      [](SyntheticRow& r) { r.renders.choke.pcm[0] = 0.4f; },
      [](SyntheticRow& r) { r.renders.choke.pcm.back() = 1e-30f; },
      [](SyntheticRow& r) { std::swap(r.renders.choke.trace[1], r.renders.choke.trace[2]); },
      [](SyntheticRow& r) { r.renders.choke.trace[1].action.key = 41; },
      [](SyntheticRow& r) { r.renders.choke.trace.push_back(choke(200, 1)); },
      // A peak of exactly 0.98 or exactly 0.000001 fails the row.
      [](SyntheticRow& r) {
        // The render and its reference change together, so they still match and the peak limit
        // alone can fail the row.
        r.renders.choke.pcm[3] = 0.98f;
        r.choke_reference[3] = 0.98f;
      },
      [](SyntheticRow& r) {
        for (auto* pcm : {&r.renders.choke.pcm, &r.choke_reference}) {
          // Zeros stay zero, so the silence after the choke still holds, and the peak becomes
          // exactly the lower limit in both buffers.
          for (float& v : *pcm) v = v == 0.0f ? 0.0f : 0.000001f;
        }
      },
  };
  for (std::size_t i = 0; i < std::size(failing); ++i) {
    // A new row for each change, so that an earlier change cannot be the reason for a later
    // failure.
    SyntheticRow changed;
    failing[i](changed);
    EXPECT_FALSE(passed(changed.row())) << "change " << i;
  }

  SyntheticRow loud;
  // Just under the limit passes, so the failure at 0.98 above comes from the limit itself and not
  // from altering that sample.
  loud.renders.choke.pcm[3] = 0.979f;
  loud.choke_reference[3] = 0.979f;
  EXPECT_TRUE(passed(loud.row()));

  // Compared ranges of unequal length report their text, not a verdict.
  SyntheticRow shorter;
  // One sample less makes the tie shorter than its reference. That is an error with its own text,
  // not a row marked as failed.
  shorter.renders.tie.pcm.pop_back();
  EXPECT_EQ(error_of(shorter.row()), render::kUnequalDuration);
}

// A stand-in renderer that renders nothing but silence of the asked length.
std::expected<ObservedRender, std::string> silent_render(const audio::PreparedPerformance& performance,
                                                         std::uint64_t frames, std::uint64_t,
                                                         std::optional<render::RenderControl>) {
  // The trace stays empty, so the row counts no commands at all. The block size and control are
  // ignored, which is why those parameters have no names.
  ObservedRender r;
  r.sample_rate = performance.sample_rate;
  r.pcm.assign(2 * frames, 0.0f);
  r.silent_at_end = true;
  return r;
}

TEST(Matrix, FailingFirstRowIsOnDiskBeforeTheFailure) {
  engine_test::TempFolder folder;
  auto summary = sample_rate_matrix(folder.path(), &silent_render);
  EXPECT_EQ(error_of(summary),
            "Actual PCM/trace law failed at 44100Hz, block 1; retained matrix.json contains its numeric row");
  // The file is read after the run has failed: the row must be written before the error is
  // returned, or the numbers behind the failure would be lost.
  const json::Value file = read_json(folder / "matrix.json");
  EXPECT_EQ(*file.find("schema"), json::Value("tavrino.string-performance-matrix.v1"));
  // Just one row, since the run stops at the first failure and does not go on to the other rates
  // and block sizes.
  ASSERT_EQ(file.find("rows")->as_array().size(), 1u);
  const json::Value& row = file.find("rows")->as_array()[0];
  EXPECT_EQ(*row.find("passed"), json::Value(false));
  EXPECT_EQ(*row.find("sampleRate"), json::Value(44100u));
  EXPECT_EQ(*row.find("blockFrames"), json::Value(1u));
  EXPECT_EQ(*row.find("tie")->find("actualCounts"), json::Value(json::Value::Array{0u, 0u, 0u}));
  // The render is silent, so a difference above zero shows that the reference holds real sound and
  // does not come from the silent renderer.
  EXPECT_GT(row.find("tie")->find("continuousReferenceDifferenceRms")->as_double(), 0.0);
}

// The real nine rows: the same audio and command laws at every rate and block.
TEST(Matrix, RealNineRowsPass) {
  engine_test::TempFolder folder;
  auto summary = sample_rate_matrix(folder.path());
  ASSERT_TRUE(summary) << summary.error();
  // Three sample rates times three block sizes make 9 rows, and each row renders a tie, a repluck
  // and a choke, which makes 27.
  EXPECT_EQ(*summary->find("rows"), json::Value(9u));
  EXPECT_EQ(*summary->find("caseRenders"), json::Value(27u));
  EXPECT_EQ(*summary->find("file"), json::Value("matrix.json"));
  EXPECT_EQ(*summary->find("sampleRates"), json::Value(json::Value::Array{44100u, 48000u, 96000u}));
  EXPECT_EQ(*summary->find("blockFrames"), json::Value(json::Value::Array{1u, 127u, 1024u}));
  const json::Value file = read_json(folder / "matrix.json");
  ASSERT_EQ(file.find("rows")->as_array().size(), 9u);
  // The verdicts are read back from the file, so the summary and what was written to disk have to
  // agree.
  for (const json::Value& row : file.find("rows")->as_array()) EXPECT_TRUE(row.find("passed")->as_bool());
}

}  // namespace
}  // namespace engine::acceptance::cases
