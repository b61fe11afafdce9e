// The audition profile, the six-string instrument set, the session step plan
// and the prepared performance.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "audio/audio_fixture.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/infra/audio/session/audition_check.hpp"
#include "engine/infra/audio/session/planning.hpp"
#include "synth/engine/command.hpp"
#include "synth/output/prepare_scene.hpp"

namespace engine::audio {
namespace {

using testing::document;
using testing::frets;
using testing::step;

// Valid except for its tempo of 10 BPM. The tests pair it with other bad input to find out which
// check runs first.
domain::Document invalid_document() {
  domain::Document d = document({step("022100")});
  d.bpm = 10;
  return d;
}

// Fails validation through its brightness alone, and serves as the sound counterpart of the
// invalid document.
SoundSettings invalid_sound() {
  SoundSettings s;
  s.brightness = -5.0f;
  return s;
}

// Calls error() without looking, so the settings passed in must be invalid. The same goes for
// document_text below. Taking the expected text from the validator keeps these tests independent
// of its wording.
std::string sound_text(const SoundSettings& sound) { return std::string(display_text(sound.validate().error())); }
std::string document_text(const domain::Document& d) { return d.validate().error().text; }

// ---- audition profile ----------------------------------------------------

TEST(AuditionProfile, SettingsAreCheckedBeforeTheDocument) {
  AuditionSettings settings;
  settings.sound = invalid_sound();
  const auto profile = audition_check::resolve_profile(invalid_document(), settings);
  // Both arguments are invalid, so the text that comes back tells which was checked first. The
  // second call has valid settings and lets the document's error through.
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(), sound_text(settings.sound));
  EXPECT_EQ(audition_check::resolve_profile(invalid_document(), AuditionSettings{}).error(),
            document_text(invalid_document()));
}

// The capo is carried beside the open pitches and not added to them: with capo 3 the lowest string
// is still listed as 40. Adding it here as well would raise the pitch twice in code that applies
// the capo later.
TEST(AuditionProfile, CarriesTheOutputSoundAndStrings) {
  domain::Document d = document({step("022100")});
  d.capo = 3;
  AuditionSettings settings;
  settings.output.device = "Desk speakers";
  settings.output.sample_rate = 44100;
  settings.sound.level_db = -6.0f;
  const auto profile = audition_check::resolve_profile(d, settings);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->device, "Desk speakers");
  EXPECT_EQ(profile->sample_rate, 44100u);
  EXPECT_EQ(profile->buffer_frames, settings.output.buffer_frames);
  EXPECT_EQ(profile->sound, settings.sound);
  EXPECT_EQ(profile->open_pitches, (std::array<std::uint8_t, 6>{40, 45, 50, 55, 59, 64}));
  EXPECT_EQ(profile->capo, 3);
  // Equal input must give profiles that compare equal, since this comparison decides whether an
  // output can be reused.
  EXPECT_EQ(*profile, *audition_check::resolve_profile(d, settings));
  OutputProfile nan = *profile;
  nan.sound.level_db = std::nanf("");
  EXPECT_NE(nan, nan);  // a NaN never reuses an output
}

// ---- instrument set ------------------------------------------------------

const synth::GuitarConfig& guitar(const synth::EngineSettings& settings, std::size_t s) {
  // Throws if the track holds another kind of instrument, so a wrong type fails the test instead
  // of being misread.
  return std::get<synth::GuitarConfig>(settings.tracks[s].instrument.settings);
}

// The shape mutes all six strings, yet the set still has six tracks. The capo of 2 is there to
// show that it is stored next to the open key and not folded into it.
TEST(InstrumentSet, SixGuitarStringTracks) {
  domain::Document d = document({step("xxxxxx")});
  d.capo = 2;
  SoundSettings sound;
  const auto built = performance::build_string_instrument(d, std::nullopt, sound);
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->tracks.size(), 6u);  // muting belongs to the performance
  EXPECT_EQ(built->voice_limit, 128u);
  EXPECT_EQ(built->master_gain, 0.65f);
  EXPECT_FALSE(built->transport);
  const std::uint8_t open[6] = {40, 45, 50, 55, 59, 64};
  const float pans[6] = {-0.15f, -0.09f, -0.03f, 0.03f, 0.09f, 0.15f};
  for (std::uint8_t s = 0; s < 6; ++s) {
    SCOPED_TRACE(int{s});
    const synth::GuitarConfig& g = guitar(*built, s);
    const float index = static_cast<float>(s);
    EXPECT_EQ(built->tracks[s].gain, 0.65f);
    EXPECT_TRUE(built->tracks[s].sequence.notes.empty());
    EXPECT_FALSE(built->tracks[s].has_notes);  // no list at all, not an empty one
    // The decay gets 0.25 s shorter per string, so the highest string has 1.25 s less than the
    // lowest. The bits are compared, so even a rearranged formula that rounds differently would
    // show up.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g.decay_s), std::bit_cast<std::uint32_t>(sound.decay_s - 0.25f * index));
    EXPECT_EQ(g.pick_position, sound.pick_position + 0.008f * index);
    // The pan is checked twice. This line repeats the arithmetic and demands the exact float,
    // while the next compares with readable values and allows a few units of rounding. String 0
    // gives -2.5 * 0.06 = -0.15 and string 5 gives +0.15.
    EXPECT_EQ(g.pan, (index - 2.5f) * 0.06f * 1.0f);
    EXPECT_FLOAT_EQ(g.pan, pans[s]);
    EXPECT_EQ(g.attack_ms, 0.6f);
    EXPECT_EQ(g.body_scale, 1.0f);
    EXPECT_EQ(g.gain, 0.75f);
    EXPECT_EQ(g.damping, sound.damping);
    EXPECT_EQ(g.brightness, sound.brightness);
    EXPECT_EQ(g.release_ms, sound.release_ms);
    EXPECT_EQ(g.body, sound.body);
    EXPECT_EQ(g.open_key, open[s]);
    EXPECT_EQ(g.capo, 2);
    EXPECT_EQ(g.string, s);
  }
  // The first and last strings have different fixed seeds. They are pinned as literals, so a
  // change in how they are derived is noticed here.
  EXPECT_EQ(guitar(*built, 0).seed, 1730458497u);
  EXPECT_EQ(guitar(*built, 5).seed, 1730488212u);
}

TEST(InstrumentSet, MasterGainFollowsTheLevel) {
  SoundSettings sound;
  sound.level_db = -20.0f;
  const auto quiet = performance::build_string_instrument(document({}), std::nullopt, sound);
  ASSERT_TRUE(quiet) << quiet.error();
  // A level of -20 dB is a factor of 0.1, so the master gain of 0.65 drops to 0.065.
  EXPECT_EQ(quiet->master_gain, 0.065f);
  sound.level_db = 6.0f;  // above the settings' range: refused, not clipped
  EXPECT_EQ(performance::build_string_instrument(document({}), std::nullopt, sound).error(), sound_text(sound));
}

// The order is the opposite of the audition profile's: here the document's error wins over the
// sound's. A document without steps is acceptable, because building the instruments needs no
// progression.
TEST(InstrumentSet, DocumentIsCheckedBeforeTheSound) {
  EXPECT_EQ(performance::build_string_instrument(invalid_document(), std::nullopt, invalid_sound()).error(),
            document_text(invalid_document()));
  EXPECT_EQ(performance::build_string_instrument(document({}), std::nullopt, invalid_sound()).error(),
            sound_text(invalid_sound()));
}

// In a scene the six strings are written without a note list: each track
// record ends with the gain and a presence byte of 0, and no note count.
TEST(InstrumentSet, AScenePreparedFromTheSetWritesNoNoteLists) {
  auto built = performance::build_string_instrument(document({}), std::nullopt, SoundSettings{});
  ASSERT_TRUE(built) << built.error();
  // The settings are moved into the scene, so the instrument set must not be read after this line.
  auto scene = synth::scene::prepare_scene(48000, std::move(*built), synth::EngineBudgetSettings{});
  ASSERT_TRUE(scene) << synth::display_text(scene.error());
  const synth::SceneBuffer& bytes = *scene->encoding();
  // Kind byte 8, identity (8 bytes), the string's 47 bytes, gain (4), presence.
  constexpr std::size_t kRecord = 1 + 8 + 47 + 4 + 1;
  // Protects the subtraction below, which is unsigned and would wrap if the encoding were shorter
  // than six records. A record is 61 bytes, so they take up the last 366.
  ASSERT_GT(bytes.size(), 6 * kRecord);
  for (std::size_t s = 0; s < 6; ++s) {
    // Counts back from the end, so the test needn't know how long the part before the tracks is.
    // String 0 starts 366 bytes before the end and string 5 starts 61 before it.
    const std::size_t at = bytes.size() - (6 - s) * kRecord;
    EXPECT_EQ(bytes[at], 8u) << s;
    EXPECT_EQ(bytes[at + kRecord - 1], 0u) << s;
  }
}

TEST(InstrumentSet, GivenNotesBecomeTheTracksSequences) {
  std::array<std::vector<synth::SequencerNote>, 6> notes{};
  // The notes are deliberately out of order, and the second has a length of 0, to give both the
  // sorting and the clean-up something to do.
  notes[2] = {{500, 10, 0.0f, 0.5f, 50}, {100, 0, 0.0f, 0.5f, 50}};
  const auto built = performance::build_string_instrument(document({}), notes, SoundSettings{});
  ASSERT_TRUE(built);
  // Given lists are present on every string, the empty ones included.
  for (const auto& track : built->tracks) EXPECT_TRUE(track.has_notes);
  ASSERT_EQ(built->tracks[2].sequence.notes.size(), 2u);
  EXPECT_EQ(built->tracks[2].sequence.notes[0].start, 100u);  // sorted and sanitised
  // The zero length is raised to one frame, the shortest note that still has an end after its
  // start.
  EXPECT_EQ(built->tracks[2].sequence.notes[0].length, 1u);
  // The end comes from the note that finishes last, 500 + 10, not from the one at frame 100.
  EXPECT_EQ(built->tracks[2].sequence.end, 510u);
}

// ---- step planning -------------------------------------------------------

SessionPlan plan(const domain::Document& d, bool progression, PlayStyle style, std::uint32_t rate) {
  // Records a failure and returns an empty plan, because a function with a result can't use
  // ASSERT. Tests that need the error text call the planner directly.
  auto p = planning::plan_session_steps(d, progression, style, rate);
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : SessionPlan{};
}

// Strings follow one another 16 ms apart, which is 768 frames at 48000 Hz and 128 at 8000 Hz, and
// they stop together 12 ms before the step ends. In the first case string 5 starts at 3840 and
// lasts 96000 - 3840 - 576 = 91584 frames, so it ends at 95424 like the others.
TEST(StepPlanning, StrumSpacingAndLengths) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t bpm;
    std::uint8_t beats;
    std::uint64_t frames;
    std::uint64_t spacing;
  };
  for (const Case& c : {Case{48000, 120, 4, 96000, 768}, Case{8000, 240, 1, 2000, 128}}) {
    SCOPED_TRACE(c.rate);
    const SessionPlan p = plan(document({step("022100", c.beats)}, c.bpm), true, PlayStyle::Strum, c.rate);
    EXPECT_EQ(p.end_frame, c.frames);
    EXPECT_EQ(p.step_starts, std::vector<std::uint64_t>{0});
    const std::uint64_t gap = std::uint64_t{c.rate} * 12 / 1000;
    for (std::uint64_t s = 0; s < 6; ++s) {
      ASSERT_EQ(p.strings[s].size(), 1u);
      EXPECT_EQ(p.strings[s][0].start, s * c.spacing);
      EXPECT_EQ(p.strings[s][0].length, c.frames - s * c.spacing - gap);
      // The first string of the stroke is accented and the other five are a little softer.
      EXPECT_EQ(p.strings[s][0].velocity, s == 0 ? 0.8f : 0.73f);
    }
  }
  const SessionPlan together = plan(document({step("022100")}), true, PlayStyle::Together, 48000);
  for (const auto& notes : together.strings) EXPECT_EQ(notes[0].start, 0u);
}

// Four beats at 120 BPM hold eight eighth notes of 12000 frames, shared by three sounding strings.
// The pattern wraps around, so stroke 7 falls on key 59 because 7 % 3 is 1. Notes ring on to a
// common end at 95424 and aren't cut at the next stroke.
TEST(StepPlanning, EighthNoteArpeggioCyclesThroughTheChord) {
  const SessionPlan p = plan(document({step("xxx000")}), true, PlayStyle::Arpeggio, 48000);
  std::vector<synth::SequencerNote> all;
  for (std::uint8_t s = 0; s < 6; ++s) {
    for (const auto& n : p.strings[s]) all.push_back(n);
  }
  // The plan keeps its notes per string, so they are merged and ordered by time here. The starts
  // are expected to be distinct, so it doesn't matter that the sort isn't stable.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  ASSERT_EQ(all.size(), 8u);
  const std::uint8_t keys[3] = {55, 59, 64};
  for (std::size_t j = 0; j < 8; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(all[j].start, j * 12000);
    EXPECT_EQ(all[j].key, keys[j % 3]);
    EXPECT_EQ(all[j].start + all[j].length, 96000u - 576u);
    EXPECT_EQ(all[j].velocity, j == 0 ? 0.8f : 0.73f);
  }
}

// At 8000 Hz the limit is 1000 Hz: MIDI 64 stays below it, while MIDI 96 is about 1046.5 Hz and is
// refused. At 48000 Hz the limit is 6000 Hz, and the same pitch passes.
TEST(StepPlanning, PitchLimitIsAnEighthOfTheRate) {
  domain::Document d = document({});
  d.draft.frets = frets("xxxxx0");
  EXPECT_TRUE(planning::plan_session_steps(d, false, PlayStyle::Strum, 8000));  // MIDI 64, 329.6 Hz
  d.capo = 12;
  d.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 84};  // open 84 + capo 12 = MIDI 96
  const auto high = planning::plan_session_steps(d, false, PlayStyle::Strum, 8000);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error(), planning::kPitchTooHigh);
  EXPECT_TRUE(planning::plan_session_steps(d, false, PlayStyle::Strum, 48000));
}

TEST(StepPlanning, SingleShapeHoldsAndEndsHalfASecondLater) {
  // Without the progression flag the plan is made from the draft, so an empty step list is fine.
  // The last string starts at 3840, holds for 192000 frames and is followed by 24000 more, which
  // makes 219840.
  const SessionPlan p = plan(document({}), false, PlayStyle::Strum, 48000);
  ASSERT_EQ(p.strings[5].size(), 1u);
  EXPECT_EQ(p.strings[5][0].start, 5u * 768);
  EXPECT_EQ(p.strings[5][0].length, 4u * 48000);
  EXPECT_EQ(p.end_frame, 5u * 768 + 4 * 48000 + 24000);
  const SessionPlan arpeggio = plan(document({}), false, PlayStyle::Arpeggio, 48000);
  // A single shape plays a string once even as an arpeggio. The cycling through eighth notes
  // belongs to progressions.
  ASSERT_EQ(arpeggio.strings[5].size(), 1u);
  EXPECT_EQ(arpeggio.strings[5][0].start, 5u * 5760);  // 120 ms apart
}

// An all-muted progression step adds its start and no notes in every style,
// so nothing divides by its zero sounding strings.
TEST(StepPlanning, MutedProgressionStepAddsOnlyItsStart) {
  for (PlayStyle style : {PlayStyle::Strum, PlayStyle::Arpeggio, PlayStyle::Together}) {
    SCOPED_TRACE(static_cast<int>(style));
    const SessionPlan p = plan(document({step("xxxxxx", 2), step("xxx000", 2)}), true, style, 48000);
    EXPECT_EQ(p.step_starts, (std::vector<std::uint64_t>{0, 48000}));
    EXPECT_EQ(p.end_frame, 96000u);
    for (std::uint8_t s = 0; s < 6; ++s) {
      // The muted step lasts two beats, 48000 frames, so no note may start before the second step
      // does.
      for (const auto& n : p.strings[s]) EXPECT_GE(n.start, 48000u);
    }
    // Keeps the loop above from passing on a plan without notes: string 3 is open in the second
    // step and must have sounded.
    EXPECT_FALSE(p.strings[3].empty());
  }
  domain::Document single = document({});
  single.draft.frets = frets("xxxxxx");
  // A silent draft is an error, whereas a silent step in a progression is a rest.
  EXPECT_EQ(planning::plan_session_steps(single, false, PlayStyle::Strum, 48000).error(), planning::kSilentShape);
}

// The first calls break several rules at once, so the error shows the order: the document first,
// then the sample rate, then the empty progression. The last case has a playable first step, which
// shows that later steps are checked too.
TEST(StepPlanning, RefusalsInTheirOrder) {
  EXPECT_EQ(planning::plan_session_steps(invalid_document(), true, PlayStyle::Strum, 1).error(),
            document_text(invalid_document()));
  EXPECT_EQ(planning::plan_session_steps(document({}), true, PlayStyle::Strum, 7999).error(), "Unsupported sample rate");
  EXPECT_EQ(planning::plan_session_steps(document({}), true, PlayStyle::Strum, 48000).error(),
            "Add a chord to the progression first");
  domain::Step am;
  am.shape.chord = "Am";
  const auto fretless = planning::plan_session_steps(document({step("022100"), am}), true, PlayStyle::Strum, 48000);
  EXPECT_EQ(fretless.error(), "Choose a shape for Am");
}

// ---- preparation ---------------------------------------------------------

PerformanceOptions options(PerformanceScope scope, std::uint8_t repeats = 1, bool loop = false) {
  // The loop flag is stored as 0 or 1. The third field stays at 4, within its accepted range of 1
  // to 16, so it doesn't disturb tests of the other options.
  return PerformanceOptions{scope, static_cast<std::uint8_t>(loop ? 1 : 0), 4, repeats};
}

std::expected<PreparedPerformance, std::string> prepare(const domain::Document& d, PerformanceOptions o,
                                                        std::uint32_t rate = 48000,
                                                        PlayStyle style = PlayStyle::Strum) {
  return performance::prepare_performance(d, o, style, rate, SoundSettings{});
}

// Both ends of the range are accepted, and one hertz beyond either is refused. With a bad rate
// combined with a bad document or a bad sound, the rate is the last to be reported.
TEST(Preparation, SampleRateBoundsAfterTheDocumentAndSoundChecks) {
  const domain::Document d = document({step("022100")});
  for (std::uint32_t rate : {8000u, 384000u}) EXPECT_TRUE(prepare(d, options(PerformanceScope::Progression), rate));
  for (std::uint32_t rate : {7999u, 384001u}) {
    EXPECT_EQ(prepare(d, options(PerformanceScope::Progression), rate).error(), "Unsupported sample rate");
    EXPECT_EQ(prepare(invalid_document(), options(PerformanceScope::Progression), rate).error(),
              document_text(invalid_document()));
    EXPECT_EQ(performance::prepare_performance(d, options(PerformanceScope::Progression), PlayStyle::Strum, rate,
                                               invalid_sound())
                  .error(),
              sound_text(invalid_sound()));
  }
}

// Repeats run from 1 to 16. A loop needs the progression scope and exactly one repeat, because it
// is one pass played over and over. A shape audition skips these bounds, so even 0 repeats with
// the loop flag set is accepted.
TEST(Preparation, OptionBounds) {
  const domain::Document d = document({step("022100")});
  EXPECT_TRUE(prepare(d, options(PerformanceScope::ShapeAudition, 0)));
  EXPECT_TRUE(prepare(d, options(PerformanceScope::ShapeAudition, 0, true)));  // ignored for an audition
  EXPECT_TRUE(prepare(d, options(PerformanceScope::Progression, 1, true)));
  const std::string bounds = performance::kOptionsOutOfBounds;
  EXPECT_EQ(prepare(d, options(PerformanceScope::Progression, 2, true)).error(), bounds);
  EXPECT_EQ(prepare(d, options(PerformanceScope::CurrentShape, 1, true)).error(), bounds);
  EXPECT_EQ(prepare(d, options(PerformanceScope::Progression, 0)).error(), bounds);
  EXPECT_EQ(prepare(d, options(PerformanceScope::Progression, 17)).error(), bounds);
  EXPECT_EQ(prepare(d, PerformanceOptions{PerformanceScope::CurrentShape, 0, 0, 1}).error(), bounds);
  EXPECT_EQ(prepare(d, PerformanceOptions{PerformanceScope::CurrentShape, 0, 17, 1}).error(), bounds);
}

TEST(Preparation, FretLimitFollowsTheCapo) {
  domain::Document d = document({step("xxxxxm")});  // fret 22 = 24 - capo
  d.capo = 2;
  EXPECT_TRUE(prepare(d, options(PerformanceScope::Progression), 384000));
  // A source whose capo is one higher than the document's puts the same fret
  // past its limit.
  const PhysicalStringSource source = performance::string_source(SoundSettings{}, d.open_pitches(), 3);
  const auto built =
      performance::build_string_performance(d, options(PerformanceScope::Progression), PlayStyle::Strum, 384000, source);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "invalid physical string source");
}

// Aims at exactly the largest number of attacks allowed. With a single open string, an eighth-note
// arpeggio makes one attack every half beat, or 32 in a step of 16 beats. One pass has 1024 beats
// of 2000 frames each, so sixteen passes last 32768000 frames.
TEST(Preparation, AttackBudgetAtItsLimit) {
  domain::Document d = document({}, 240);
  for (int i = 0; i < 64; ++i) d.steps.push_back(step("0xxxxx", 16));
  const auto full = prepare(d, options(PerformanceScope::Progression, 16), 8000, PlayStyle::Arpeggio);
  ASSERT_TRUE(full) << full.error();  // 64 steps x 32 eighths x 16 passes = 32768 attacks
  std::size_t attacks = 0;
  for (const auto& notes : full->compiled.notes) attacks += notes.size();
  EXPECT_EQ(attacks, 32768u);
  EXPECT_EQ(full->total_beats, 64u * 16 * 16);
  EXPECT_EQ(full->step_count, 64u);
  EXPECT_EQ(full->step_starts.size(), 64u * 16);
  EXPECT_EQ(full->total_frames, std::uint64_t{16} * 1024 * 8000 * 60 / 240);
}

// The limit applies to strokes times passes: 2048 * 16 = 32768 is just allowed and 2049 * 16 =
// 32784 isn't. The last case has a product beyond 64 bits, so the check must reach its answer
// without trusting a wrapped multiplication.
TEST(Preparation, AttackBudgetCountedWithoutOverflow) {
  struct Case {
    std::uint64_t strokes, passes;
    bool ok;
  };
  for (const Case& c : {Case{32768, 1, true}, Case{2048, 16, true}, Case{32769, 1, false}, Case{2049, 16, false},
                        Case{UINT64_MAX / 2, 16, false}}) {
    EXPECT_EQ(performance::within_attack_budget(c.strokes, c.passes), c.ok) << c.strokes << " x " << c.passes;
  }
}

// Neither request plays the second step, yet both are refused because of it: a step with a chord
// name but no shape blocks the audition and the current shape as well.
TEST(Preparation, ShapeRequestsNeedAPlayableProgression) {
  domain::Document d = document({step("022100")});
  domain::Step am;
  am.shape.chord = "Am";
  d.steps.push_back(am);
  EXPECT_EQ(prepare(d, options(PerformanceScope::ShapeAudition)).error(), "Choose a shape for Am");
  EXPECT_EQ(prepare(d, options(PerformanceScope::CurrentShape)).error(), "Choose a shape for Am");
}

// One pass is five beats of 24000 frames, so the steps start at 0 and 48000 and then repeat at
// offsets of 120000 and 240000. Three passes make 15 beats and 360000 frames.
TEST(Preparation, ProgressionTotalsAndInitialCommands) {
  const domain::Document d = document({step("022100", 2), step("x02210", 3)}, 120);
  const auto p = prepare(d, options(PerformanceScope::Progression, 3));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->follows_steps);
  EXPECT_EQ(p->sample_rate, 48000u);
  EXPECT_EQ(p->step_count, 2u);
  EXPECT_EQ(p->total_beats, 15u);
  EXPECT_EQ(p->total_frames, 15u * 24000);
  EXPECT_EQ(p->step_starts, (std::vector<std::uint64_t>{0, 48000, 120000, 168000, 240000, 288000}));
  EXPECT_EQ(p->timeline.duration(), p->total_frames);
  EXPECT_FALSE(p->timeline.looping());
  // Stopping sends an all-sound-off to each of the six string tracks, in string order, including
  // the one that is muted in the second step.
  ASSERT_EQ(p->timeline.stop().size(), 6u);
  for (std::uint8_t s = 0; s < 6; ++s) {
    const synth::EngineCommand& c = p->timeline.stop()[s];
    EXPECT_EQ(c.kind, synth::EngineCommand::kTrack);
    EXPECT_EQ(c.track, s);
    EXPECT_EQ(c.track_command, synth::EngineCommand::kAllSoundOff);
  }
  // Every compiled attack is a note-on of its string's track at its frame.
  std::size_t note_ons = 0;
  for (const auto& event : p->timeline.entry()) {
    if (event.payload.track_command != synth::EngineCommand::kNoteOn) continue;
    ++note_ons;
    const auto& notes = p->compiled.notes[event.payload.track];
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const seq::PhysicalNote& n) {
      return n.start == event.frame && n.key == event.payload.key;
    }));
  }
  // The loop above proves that the note-ons it finds have a matching compiled note, but it
  // wouldn't miss one that is absent. The count closes that gap: 6 + 5 sounding strings over three
  // passes give 33.
  EXPECT_EQ(note_ons, 3u * (6 + 5));
  const auto again = prepare(d, options(PerformanceScope::Progression, 3));
  // Identical input still gets a new identity, so two preparations can be told apart.
  EXPECT_NE(again->timeline.identity(), p->timeline.identity());
}

// A scope-1 performance always has a step, so the session's step modulo
// never divides by zero.
TEST(Preparation, ProgressionAlwaysHasAStep) {
  // A step with all strings muted makes no notes but still counts as a step, so this succeeds. An
  // empty progression is refused instead of producing a count of zero.
  const auto p = prepare(document({step("xxxxxx")}), options(PerformanceScope::Progression));
  ASSERT_TRUE(p) << p.error();
  EXPECT_GE(p->step_count, 1u);
  EXPECT_FALSE(p->step_starts.empty());
  EXPECT_EQ(prepare(document({}), options(PerformanceScope::Progression)).error(),
            "Add a chord to the progression first");
}

TEST(Preparation, ShapeAuditionPlaysTheDraftOnce) {
  const auto p = prepare(document({}), options(PerformanceScope::ShapeAudition, 0));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->follows_steps);
  EXPECT_EQ(p->step_count, 1u);
  EXPECT_EQ(p->total_beats, 4u);
  // The length comes from the strum, the hold and the release window, 219840 frames, and not from
  // the four beats reported above, which would be 96000 at 120 BPM.
  EXPECT_EQ(p->total_frames, 5u * 768 + 4 * 48000 + 24000);
}

// The duration is one pass, four beats of 24000 frames. Event frames must stay below 96000,
// because in a loop that frame is already frame 0 of the next round.
TEST(Preparation, LoopIsStationary) {
  domain::Document d = document({step("022100", 2), step("x02210", 2)}, 120);
  const auto p = prepare(d, options(PerformanceScope::Progression, 1, true));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->timeline.looping());
  EXPECT_EQ(p->timeline.duration(), 96000u);
  EXPECT_FALSE(p->timeline.cycle().empty());
  EXPECT_EQ(p->timeline.stop().size(), 6u);
  for (const auto& event : p->timeline.entry()) EXPECT_LT(event.frame, 96000u);
  for (const auto& event : p->timeline.cycle()) EXPECT_LT(event.frame, 96000u);
}

// A loop takes its end from the cycle, so options that declare their own end, here 100 frames, are
// refused. Without that end the empty input itself is the problem, and a different kind of error
// comes back.
TEST(PlanLoop, RefusesADeclaredEndAndAnEmptyPass) {
  const seq::PerformanceOptions context{100, 48000, {}, false};
  const auto loop = performance::plan_loop(seq::PhysicalContext{}, {}, context);
  ASSERT_FALSE(loop);
  EXPECT_EQ(seq::display_text(loop.error()), "invalid performance input: loop uses its declared cycle end");
  const auto empty = performance::plan_loop(seq::PhysicalContext{}, {}, seq::PerformanceOptions{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, seq::StringPerformanceErrorKind::SizeBound);
}

}  // namespace
}  // namespace engine::audio

namespace engine::audio {
namespace {

// A draft that ties into its place in the progression still auditions and
// exports on its own: the single step enters fresh.
TEST(Preparation, TiedDraftPlaysOnItsOwn) {
  domain::Document d = testing::document({testing::step("022100"), testing::step("022100")});
  d.steps[1].performance[0] = domain::StringAction::Tie;
  // Selecting the step loads it into the draft together with its tie. The assertion that follows
  // guards this setup: without a tie in the draft, the rest would pass and prove nothing.
  d.select_step(1);
  ASSERT_EQ(d.draft_performance[0], domain::StringAction::Tie);
  for (PerformanceScope scope : {PerformanceScope::ShapeAudition, PerformanceScope::CurrentShape}) {
    const auto p = performance::prepare_performance(d, PerformanceOptions{scope, 0, 4, 1}, PlayStyle::Strum, 48000,
                                                    SoundSettings{});
    ASSERT_TRUE(p) << p.error();
    // String 0 has one note of its own, so the tie became a fresh attack instead of waiting for an
    // earlier note that isn't part of the performance.
    EXPECT_EQ(p->compiled.notes[0].size(), 1u);
  }
}

}  // namespace
}  // namespace engine::audio
