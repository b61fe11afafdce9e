// The finite, current and unison string-performance cases: their checks over
// synthetic evidence, then both groups on the real engine and exporters.
#include "engine/service/acceptance/string_cases.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "../preferences/temp_folder.hpp"

namespace engine::acceptance::cases {
namespace {

using midi_evidence::SmfEvidence;
using midi_evidence::SmfEvidenceEvent;
using Kind = synth::AppliedAction::Kind;

// With 960 ticks to a half-second quarter note, one tick is 25 frames at 48 kHz, so frame 24000
// falls on tick 960. The events keep the order given, which matters because some checks look at
// the order within a tick.
SmfEvidence smf(std::vector<SmfEvidenceEvent> events) {
  SmfEvidence out;
  out.ppq = 960;
  out.tempo_us_per_quarter = 500000;
  out.events = std::move(events);
  return out;
}

// The action values are the same for every entry; the checks below are exercised through frame,
// kind and string alone.
synth::AppliedCommand entry(std::uint64_t frame, Kind kind, std::uint8_t string) {
  return {frame, {kind, 40, 0.0f, 0.8f}, string};
}

std::uint64_t as_uint(const json::Value& record, const char* key) { return record.as_object().at(key).as_uint(); }

TEST(StringCaseChecks, TieGateNeedsEverySampleAndTheLength) {
  const std::vector<float> reference{0.1f, 0.2f, 0.0f, 0.0f};
  EXPECT_TRUE(check_tie_gate(reference, reference));
  std::vector<float> longer = reference;
  // Even one extra silent sample is a failure: the lengths must match as well as the samples.
  longer.push_back(0.0f);
  EXPECT_EQ(check_tie_gate(longer, reference).error(), kTieGate);
  std::vector<float> changed = reference;
  // Samples are compared as numbers and not as bits, so negative zero passes. There is no
  // tolerance either: a difference of 1e-12 is refused.
  changed[2] = -0.0f; // equal as a number
  EXPECT_TRUE(check_tie_gate(changed, reference));
  changed[3] = 1e-12f;
  EXPECT_EQ(check_tie_gate(changed, reference).error(), kTieGate);
}

TEST(StringCaseChecks, RepluckWindowIsStrict) {
  const std::vector<float> tie(30000, 0.0f);
  // Fills the window with a constant. Since the tie is silent, the RMS of the difference equals
  // that constant. The full-scale samples just outside each end would push the result far up if
  // the range were off by one.
  const auto with_window = [](float value) {
    std::vector<float> pcm(30000, 0.0f);
    for (std::size_t i = kRepluckBegin; i < kRepluckEnd; ++i) pcm[i] = value;
    pcm[kRepluckBegin - 1] = 1.0f; // outside the window
    pcm[kRepluckEnd] = 1.0f;
    return pcm;
  };
  // The largest float not above the bound, and the next one.
  float bound = static_cast<float>(kMinimumRepluckRms);
  // Converting the double bound to float may round it up. Stepping down once in that case keeps
  // the value at or below the bound, so it must be refused, while the next float up must pass.
  if (bound > kMinimumRepluckRms) bound = std::nextafter(bound, 0.0f);
  const float above = std::nextafter(bound, 1.0f);
  EXPECT_EQ(check_repluck_excitation(with_window(bound), tie).error(), kNoExcitation);
  EXPECT_EQ(check_repluck_excitation(with_window(0.0f), tie).error(), kNoExcitation);
  auto difference = check_repluck_excitation(with_window(above), tie);
  ASSERT_TRUE(difference);
  EXPECT_NEAR(*difference, static_cast<double>(above), 1e-15);
  // A short file compares unequal ranges.
  EXPECT_EQ(check_repluck_excitation(with_window(above), std::vector<float>(25000, 0.0f)).error(),
            "PCM comparison has unequal complete duration");
}

TEST(StringCaseChecks, ChokeTickOrder) {
  // 24000 frames at 48 kHz, 500 ms per quarter, 960 per quarter: tick 960.
  EXPECT_TRUE(check_choke_order(smf({{1, 960, 0, 0x80, 40, 0}, {1, 960, 0, 0xB0, 120, 0}, {2, 960, 1, 0x90, 45, 9}})));
  // In turn: the controller ahead of the note-off, a new note-on on the choked channel at the same
  // tick, and a note-off one tick early.
  const std::vector<SmfEvidenceEvent> failing[] = {
      {{1, 960, 0, 0xB0, 120, 0}, {1, 960, 0, 0x80, 40, 0}},
      {{1, 960, 0, 0x80, 40, 0}, {1, 960, 0, 0xB0, 120, 0}, {1, 960, 0, 0x90, 40, 9}},
      {{1, 959, 0, 0x80, 40, 0}, {1, 960, 0, 0xB0, 120, 0}},
  };
  for (const auto& events : failing) EXPECT_EQ(check_choke_order(smf(events)).error(), kChokeOrder);
}

TEST(StringCaseChecks, CurrentAttacksAndBrokenRefusals) {
  const synth::AppliedCommand fresh[] = {entry(0, Kind::Attack, 0), entry(23424, Kind::Release, 0),
                                         entry(24000, Kind::Attack, 0)};
  EXPECT_EQ(*check_current_attacks(fresh), (std::vector<std::uint64_t>{0, 24000}));
  // The first two entries hold a single attack. Without the second one at frame 24000 the current
  // note was not struck afresh, and the check refuses.
  EXPECT_EQ(check_current_attacks(std::span(fresh, 2)).error(), kCurrentNotFresh);

  // A present error text means the step refused the broken phrase, so both texts are required and
  // are copied into the record. A missing text means the input was accepted, and the final flag
  // must be false because nothing may be published.
  auto record = check_broken_refusals(std::string("no source"), std::string("refused"), false);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->as_object().at("prepareError").as_string(), "no source");
  EXPECT_EQ(record->as_object().at("exportError").as_string(), "refused");
  EXPECT_EQ(check_broken_refusals(std::nullopt, std::string("x"), false).error(), kCropAccepted);
  EXPECT_EQ(check_broken_refusals(std::string("x"), std::nullopt, false).error(), kExportAccepted);
  EXPECT_EQ(check_broken_refusals(std::string("x"), std::string("y"), true).error(), kInvalidPublished);
}

TEST(StringCaseChecks, UnisonIsolation) {
  // Strings 0 and 5 start together. String 0 is released and choked at frame 24000, while string 5
  // rings on to its own release at 35424.
  const synth::AppliedCommand good[] = {entry(0, Kind::Attack, 0), entry(0, Kind::Attack, 5),
                                        entry(24000, Kind::Release, 0), entry(24000, Kind::Choke, 0),
                                        entry(35424, Kind::Release, 5)};
  EXPECT_TRUE(check_unison_releases(good));
  std::vector<synth::AppliedCommand> also_five(std::begin(good), std::end(good));
  // Releasing string 5 along with string 0 is the fault this check exists for: the choke would
  // then reach across to the other string.
  also_five.push_back(entry(24000, Kind::Release, 5));
  EXPECT_EQ(check_unison_releases(also_five).error(), kUnisonReleases);

  // Ticks at 960 per quarter: 24000 → 960, 35424 → 1416.96 → 1417.
  const std::vector<SmfEvidenceEvent> events{{1, 0, 0, 0x90, 64, 93},    {1, 960, 0, 0x80, 64, 0},
                                             {1, 960, 0, 0xB0, 120, 0},  {6, 0, 5, 0x90, 64, 93},
                                             {6, 1417, 5, 0x80, 64, 0}};
  EXPECT_TRUE(check_unison_controller(smf(events)));
  EXPECT_TRUE(check_unison_register(smf(events)));

  // Controller 120 belongs on channel 0, the choked string. Either an additional one on channel 5
  // or the same one moved there is refused.
  const std::function<void(std::vector<SmfEvidenceEvent>&)> controller_faults[] = {
      [](auto& e) { e.push_back({6, 960, 5, 0xB0, 120, 0}); },
      [](auto& e) { e[2].channel = 5; },
  };
  for (const auto& fault : controller_faults) {
    auto changed = events;
    fault(changed);
    EXPECT_EQ(check_unison_controller(smf(changed)).error(), kUnisonController);
  }
  // The register check covers both notes. It refuses a different key on string 5, a note-off at
  // tick 1416 (1416.96 rounds to the nearest tick and is not cut off), a second note-on or
  // note-off on string 5, and a missing note-on for string 0.
  const std::function<void(std::vector<SmfEvidenceEvent>&)> register_faults[] = {
      [](auto& e) { e[3].key = 52; },
      [](auto& e) { e[4].tick = 1416; },
      [](auto& e) { e.push_back({6, 500, 5, 0x90, 64, 93}); },
      [](auto& e) { e.push_back({6, 1500, 5, 0x80, 64, 0}); },
      [](auto& e) { e.erase(e.begin()); },
  };
  for (const auto& fault : register_faults) {
    // Each fault works on a fresh copy, so the faults do not build up.
    auto changed = events;
    fault(changed);
    EXPECT_EQ(check_unison_register(smf(changed)).error(), kUnisonRegister);
  }

  std::vector<float> reference(kUnisonCompareFrom + 10, 0.25f);
  std::vector<float> wav = reference;
  // Samples before kUnisonCompareFrom may differ, since the choked string still sounds there. From
  // that index on, a single different sample is refused.
  wav[kUnisonCompareFrom - 1] = 0.0f; // before the comparison starts
  EXPECT_TRUE(check_unison_second_string(wav, reference));
  wav[kUnisonCompareFrom] = 0.0f;
  EXPECT_EQ(check_unison_second_string(wav, reference).error(), kUnisonSecondString);
  reference.push_back(0.0f);
  // The two inputs agree on every sample they share and differ by one in length, which is refused
  // too.
  EXPECT_EQ(check_unison_second_string(reference, std::span(reference).first(reference.size() - 1)).error(),
            kUnisonSecondString);
}

TEST(StringCases, FiniteDeliveriesOnTheRealEngine) {
  engine_test::TempFolder folder;
  auto record = tie_repluck_choke(folder.path());
  ASSERT_TRUE(record) << record.error();
  const auto& members = record->as_object();
  const auto& kinds = members.at("authoredChokeSameTickStatusOrder").as_array();
  // Stops the test on a wrong size before the elements are read. The values 128 and 176 are 0x80
  // and 0xB0, the same note-off then controller order that check_choke_order asks for.
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].as_uint(), 128u);
  EXPECT_EQ(kinds[1].as_uint(), 176u);
  const auto& cases = members.at("cases").as_array();
  ASSERT_EQ(cases.size(), 4u);
  const char* names[] = {"single-tie", "explicit-repluck", "explicit-choke", "controls-only-choke"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cases[i].as_object().at("name").as_string(), names[i]);
  EXPECT_GT(members.at("publishedRepluckTransientDifferenceRms").as_double(), 0.00001);
  EXPECT_TRUE(members.at("singleContinuousGatePcmEqual").as_bool());
}

TEST(StringCases, CurrentAndUnisonOnTheRealEngine) {
  engine_test::TempFolder folder;
  auto record = current_and_unison(folder.path());
  ASSERT_TRUE(record) << record.error();
  const auto& members = record->as_object();
  const auto& attacks = members.at("currentExpectedAttackFrames").as_array();
  ASSERT_EQ(attacks.size(), 2u);
  // The second attack at frame 24000 shows that the current note is struck again and not carried
  // over from the first.
  EXPECT_EQ(attacks[1].as_uint(), 24000u);
  const auto& invalid = members.at("invalidWholePhrase").as_object();
  EXPECT_FALSE(invalid.at("prepareError").as_string().empty());
  EXPECT_FALSE(invalid.at("exportError").as_string().empty());
  // The refused input is kept as evidence, while its WAV must be absent: a refused export leaves
  // no audio file behind.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / kInvalidInputFile));
  EXPECT_FALSE(std::filesystem::exists(folder / kInvalidWavFile));
  // One choke in total, for the string that is cut off; the other unison string ends by an
  // ordinary release.
  EXPECT_EQ(as_uint(members.at("reentrantUnison").as_object().at("expectedCounts"), "chokes"), 1u);
}

} // namespace
} // namespace engine::acceptance::cases
