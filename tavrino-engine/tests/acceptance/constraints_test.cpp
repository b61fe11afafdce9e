// The musical-constraint fixtures through the real search, model and renderer.
#include "engine/service/acceptance/constraints.hpp"

#include <gtest/gtest.h>

#include "../audio/audio_fixture.hpp"
#include "../preferences/temp_folder.hpp"
#include "engine/infra/audio/runtime/performance.hpp"

namespace engine::acceptance::fixtures {
namespace {

// Runs the whole fixture set once and reads its receipt: a pinned open drone, a rootless voicing,
// a custom tuning and a search held to open strings. The exact frets and pitches are compared, so
// a change in how the search picks a voicing shows up here.
TEST(MusicalConstraints, AllFourFixturesHold) {
  engine_test::TempFolder folder;
  auto receipt = run_musical_constraints(folder.path());
  ASSERT_TRUE(receipt) << receipt.error();
  const auto& drone = (*receipt)["pinnedNonchordOpen"];
  EXPECT_EQ(json::to_compact(drone.as_object().at("search").as_object().at("chosenFrets")),
            R"([{"Fret":2},{"Fret":4},{"Fret":4},{"Fret":3},"Open","Open"])");
  const auto& chosen = drone.as_object().at("search").as_object().at("chosenMidi").as_array();
  ASSERT_EQ(chosen.size(), 6u);
  // The frets 244300 sound 42, 49, 54, 58, 59 and 64. The open B, 59, is outside F#7, whose tones
  // are F#, A#, C# and E, and it has to ring on beside the open E, 64.
  EXPECT_EQ(chosen[4].as_uint(), 59u);
  EXPECT_EQ(chosen[5].as_uint(), 64u);
  const auto& custom = (*receipt)["customAbsoluteTuning"].as_object();
  // Each string is played open, so realized and open pitches coincide. The two strings at 55 are
  // both kept, and nothing is sorted.
  EXPECT_EQ(json::to_compact(custom.at("realizedMidi")), "[64,40,55,55,59,64]");
  EXPECT_EQ(json::to_compact(custom.at("openMidi")), "[64,40,55,55,59,64]");
  const auto& open = (*receipt)["openD"]["search"]["options"].as_object();
  // First and last fret both 0 leave the search nothing but open strings.
  EXPECT_EQ(open.at("first").as_uint(), 0u);
  EXPECT_EQ(open.at("last").as_uint(), 0u);
  for (const json::Value& p : (*receipt)["rootless"]["search"]["chosenMidi"].as_array()) {
    // Muted strings are null and have no pitch; a remainder of 0 modulo 12 would be a C, the
    // omitted root.
    if (!p.is_null()) {
      EXPECT_NE(p.as_uint() % 12, 0u);
    }
  }
  // The three renders are chord previews, as the audition plays the draft:
  // six strings struck together, held four seconds, then the preview's own
  // 500 ms release window.
  for (const char* fixture : {"pinnedNonchordOpen", "rootless", "customAbsoluteTuning"}) {
    const json::Value& render = *(*receipt)[fixture].find("render");
    // 192000 held frames plus 24000 of release make 216000, or 4.5 seconds at 48 kHz.
    EXPECT_EQ(render.find("frames")->as_uint(), 4u * 48000 + 24000) << fixture;
    EXPECT_EQ(render.find("sequenceFrames")->as_uint(), 4u * 48000 + 24000) << fixture;
    for (const json::Value& note : render.find("scheduledNotes")->as_array()) {
      EXPECT_EQ(note.find("startFrame")->as_uint(), 0u) << fixture;
      EXPECT_EQ(note.find("durationFrames")->as_uint(), 4u * 48000) << fixture;
    }
  }
  for (const char* file : {"open-d.tavrino", "pinned-open-drone.tavrino", "rootless-personal-shape.tavrino",
                           "custom-absolute-tuning.tavrino", "pinned-open-drone.wav", "rootless.trace.json",
                           "custom-absolute-tuning.wav"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / file)) << file;
  }
}

}  // namespace
}  // namespace engine::acceptance::fixtures

namespace engine::acceptance::fixtures {
namespace {

using audio::testing::frets;

constexpr fret::OpenPitches kReentrant{64, 40, 55, 55, 59, 64};

// Everything but the chord and the frets keeps its default, including standard tuning and an empty
// intent, so a test sets just what its check reads.
domain::Document with_draft(std::optional<std::string> chord, std::optional<fret::Frets> draft) {
  domain::Document d;
  d.draft.chord = std::move(chord);
  d.draft.frets = draft;
  return d;
}

// Each check's own failure, from a small document that breaks exactly it.
TEST(MusicalConstraints, EveryCheckRefusesWhatItGuards) {
  const fret::Frets drone = frets("244300");
  domain::Document reentrant;
  reentrant.custom_tuning = kReentrant;
  domain::VoicingIntent rootless;
  rootless.omitted_intervals = {0};
  domain::Document recalled = with_draft("Cmaj7", frets("x32000"));
  recalled.draft_intent = rootless;

  // Every refusal has an accepted neighbour that differs in little. The open B is foreign to F#7
  // but is the root of B7, so it stops being a drone there. Frets 244302 raise the top string from
  // 64 to 66 and lose the E4. Frets x3x000 sound 48, a C, while 0x2000 gives only E, G and B.
  // Missing frets have a text of their own, so they do not pass as a voicing without a root.
  const struct {
    const char* name;
    std::expected<void, std::string> result;
    const char* text;  // nullptr: the check holds
  } cases[] = {
      {"drone under F#7", check_pinned_drone(with_draft("F#7", drone), drone), nullptr},
      {"B is a tone of B7", check_pinned_drone(with_draft("B7", drone), drone), kDroneReinterpreted},
      {"melody above E4", check_pinned_drone(with_draft("F#7", drone), frets("244302")), kDroneReinterpreted},
      {"rootless voicing", check_rootless(with_draft("Cmaj7", frets("x3x000"))), kRootlessHasC},
      {"rootless without C", check_rootless(with_draft("Cmaj7", frets("0x2000"))), nullptr},
      {"no frets", check_rootless(with_draft("Cmaj7", std::nullopt)), kRootlessNoFrets},
      {"recall kept", check_recall(recalled.draft, rootless, recalled), nullptr},
      {"recall changed the shape", check_recall(with_draft("Cmaj7", frets("x32010")).draft, rootless, recalled),
       kRecallLostIntent},
      {"recall lost the omitted root", check_recall(recalled.draft, domain::VoicingIntent{}, recalled),
       kRecallLostIntent},
      {"custom pitches", check_custom_pitches(reentrant, kReentrant), nullptr},
      {"standard tuning", check_custom_pitches(domain::Document{}, kReentrant), kCustomPitchesLost},
  };
  for (const auto& c : cases) {
    // A null text marks an accepted case; the others must fail with exactly their own text, so
    // being refused by a different rule does not count.
    if (!c.text) {
      EXPECT_TRUE(c.result) << c.name << ": " << c.result.error();
    } else {
      ASSERT_FALSE(c.result) << c.name;
      EXPECT_EQ(c.result.error(), c.text) << c.name;
    }
  }
}

TEST(MusicalConstraints, TheCustomScheduleCheckReadsTheChordPreview) {
  // With each string open, the scheduled notes equal the tuning itself and can be compared with it
  // directly, including the repeated 55.
  domain::Document reentrant = with_draft("Em", frets("000000"));
  reentrant.custom_tuning = kReentrant;
  auto preview = prepare_chord_preview(reentrant);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(check_custom_schedule(*preview, kReentrant));
  // The preview of the draft alone, held four seconds, whatever the steps.
  EXPECT_EQ(preview->total_frames, 4u * 48000 + 24000);
  // In standard tuning the first string sounds E2, not E4.
  auto standard = prepare_chord_preview(with_draft("Em", frets("022000")));
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(check_custom_schedule(*standard, kReentrant).error(), kCustomScheduleMoved);
  // A muted string has no note at all.
  domain::Document muted = reentrant;
  // The remaining five strings still match, so the refusal comes from the first string having no
  // note.
  muted.draft.frets = frets("x00000");
  auto silent_string = prepare_chord_preview(muted);
  ASSERT_TRUE(silent_string) << silent_string.error();
  EXPECT_EQ(check_custom_schedule(*silent_string, kReentrant).error(), kCustomScheduleMoved);
}

}  // namespace
}  // namespace engine::acceptance::fixtures
