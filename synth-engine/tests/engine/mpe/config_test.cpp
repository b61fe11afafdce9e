/*
 * Checks MPE input configurations at three stages: among themselves, against the requested track
 * settings, and against the flags a running engine publishes. The stages are separate functions
 * that return the first error found, and the tests compare its display text, so wording and order
 * of precedence are both pinned. The stages share no state, which lets a test run one stage with
 * input another would refuse.
 */
#include "synth/engine/mpe/config.hpp"

#include <gtest/gtest.h>

#include "synth/engine/engine.hpp"
#include "synth/modular/patch/patch.hpp"

namespace synth {
namespace {

// Turns success into a word no error text uses, so passing and failing rows fit in one table.
std::string first_error(std::expected<void, MpeInputError> result) {
  return result ? "passes" : display_text(result.error());
}

TEST(MpeConfig, ChecksInListOrder) {
  struct Case {
    std::vector<MpeInputConfig> configs;
    std::string text;
  };
  // The five numbers are lower members, upper members, input, lower track and upper track. Input
  // 15 passes and 16 is refused, so the end of 0..16 is excluded. Where input 3 appears twice and
  // its second entry also uses track 2 for both zones, the repeated input is reported. Tracks 200
  // and 201 pass because this check knows no track count.
  const Case cases[] = {
      {{}, "passes"},
      {{{15, 0, 15, 0, 1}}, "passes"},
      {{{7, 7, 16, 0, 1}}, "MPE input 16 is outside 0..16"},
      {{{7, 7, 3, 0, 1}, {7, 7, 3, 2, 2}}, "MPE input 3 is configured more than once"},
      {{{7, 7, 1, 2, 2}}, "MPE track 2 is shared by multiple zones or inputs"},
      {{{7, 7, 1, 0, 1}, {7, 7, 2, 4, 1}}, "MPE track 1 is shared by multiple zones or inputs"},
      {{{16, 0, 1, 0, 1}}, "passes"},
      {{{10, 5, 1, 0, 1}}, "passes"},
      {{{255, 255, 1, 0, 1}, {7, 7, 1, 2, 3}}, "MPE input 1 is configured more than once"},
      {{{10, 4, 1, 0, 1}, {0, 15, 2, 2, 3}}, "passes"},
      {{{7, 7, 0, 200, 201}}, "passes"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_error(mpe_config::check_distinct(c.configs)), c.text);
}

TEST(MpeConfig, BudgetedTracksMustBeModularPatches) {
  // With eight tracks, track 7 exists but has the wrong kind, while track 9 is past the end; both
  // give the same message. An empty configuration passes whatever the tracks are.
  std::vector<TrackSettings> tracks(8);  // the default request is a built-in model
  EXPECT_EQ(first_error(mpe_config::check_against_specs(std::vector<MpeInputConfig>{{7, 7, 0, 7, 7}}, tracks)),
            "MPE input 0 track 7 does not support independent notes and global expression")
      << "the kind is asked before the shared track";
  EXPECT_EQ(first_error(mpe_config::check_against_specs(std::vector<MpeInputConfig>{{7, 7, 2, 9, 1}}, tracks)),
            "MPE input 2 track 9 does not support independent notes and global expression");
  EXPECT_EQ(first_error(mpe_config::check_against_specs({}, tracks)), "passes");
}

TEST(MpeConfig, EngineTracksNeedBothPublishedFlags) {
  // Track 0 has both flags, track 1 lacks MPE support and track 2 lacks identified notes.
  EngineTelemetry telemetry(3);
  telemetry.identified_note_support[0] = true;
  telemetry.mpe_support[0] = true;
  telemetry.identified_note_support[1] = true;
  telemetry.mpe_support[2] = true;
  // Telemetry is captured by reference, so the flag set further down is seen by the last call.
  const auto check = [&](MpeInputConfig config) {
    return first_error(mpe_config::check_against_engine(std::vector<MpeInputConfig>{config}, telemetry));
  };
  EXPECT_EQ(check({7, 7, 4, 0, 1}), "MPE input 4 track 1 does not support independent notes and global expression");
  EXPECT_EQ(check({7, 7, 4, 0, 2}), "MPE input 4 track 2 does not support independent notes and global expression");
  // Track 3 is past the three entries and is refused like an unsupported one, even though it is
  // the lower track and track 0 is fine.
  EXPECT_EQ(check({7, 7, 4, 3, 0}), "MPE input 4 track 3 does not support independent notes and global expression");
  telemetry.mpe_support[1] = true;
  EXPECT_EQ(check({7, 7, 4, 0, 1}), "passes");
}

// Zones that overlap or name more channels than there are pass all three
// checks: the member counts are the receiver's, not the configuration's.
TEST(MpeConfig, NoCheckLooksAtTheMemberCounts) {
  PatchBuilder b;
  b.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).output(2);
  std::vector<TrackSettings> tracks(2);
  // Tracks and telemetry are made acceptable on purpose, so a failure below could come from
  // nothing but the member counts.
  for (TrackSettings& track : tracks) {
    track.instrument.settings = ModularBuild{std::make_shared<const ModularPatch>(b.build())};
  }
  EngineTelemetry telemetry(2);
  for (std::size_t t = 0; t < 2; ++t) {
    telemetry.identified_note_support[t] = true;
    telemetry.mpe_support[t] = true;
  }
  // Sixteen channels less two managers leave 14 members, so 10 and 5 overlap by one channel; 16
  // alone exceeds the 15 a single zone can have.
  for (const MpeInputConfig config : {MpeInputConfig{10, 5, 1, 0, 1}, MpeInputConfig{16, 0, 1, 0, 1},
                                      MpeInputConfig{15, 15, 1, 0, 1}, MpeInputConfig{255, 255, 1, 0, 1}}) {
    const std::vector<MpeInputConfig> configs{config};
    const std::string counts = std::to_string(config.lower_members) + "/" + std::to_string(config.upper_members);
    EXPECT_EQ(first_error(mpe_config::check_distinct(configs)), "passes") << counts;
    EXPECT_EQ(first_error(mpe_config::check_against_specs(configs, tracks)), "passes") << counts;
    EXPECT_EQ(first_error(mpe_config::check_against_engine(configs, telemetry)), "passes") << counts;
  }
  // The error for bad counts has its own text, though none of the checks above returns it for
  // these configurations.
  EXPECT_EQ(display_text(MpeInputError::InvalidMemberCounts{10, 5}), "invalid MPE member counts: lower 10, upper 5");
}

TEST(MpeConfig, AnAdmissionErrorReadsAsItsOwn) {
  const MpeInputError error =
      MpeInputError::Admission{AdmissionError::LimitExceeded{{10, 1}, {0, 0}, {5, 5}}};
  EXPECT_EQ(display_text(error), "synthesis memory budget exceeded");
}

}  // namespace
}  // namespace synth
