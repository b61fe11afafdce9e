/*
 * Checks the stage that turns a document and export options into what the exporters work from. The
 * option bounds are tested through the validator on its own. The other tests follow preparation as
 * it picks the whole progression or the current draft, fixes the sample rate by format, and totals
 * beats, frames and notes. The result carries its own document, so cutting it down to the draft
 * does not show in the caller's. Refusals come back as error text in place of a value.
 */
#include "engine/service/export/prepare.hpp"

#include <gtest/gtest.h>

#include <string>

#include "audio/audio_fixture.hpp"

namespace {

using engine::exports::ExportFormat;
using engine::exports::ExportOptions;
using engine::exports::ExportScope;
namespace audio_fx = engine::audio::testing;

// Gives options that pass validation, so that a case can spoil a field and know what caused the
// refusal. Beats, repeats and scope keep their defaults.
ExportOptions prepare_options(ExportFormat format = ExportFormat::Wav) {
  ExportOptions o;
  o.title = "Practice";
  o.sample_rate = 48000;
  o.tail_ms = 1000;
  o.format = format;
  o.style = engine::audio::PlayStyle::Together;
  return o;
}

std::string repeated(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ExportOptionsCheck, BoundsOfEveryField) {
  const struct {
    const char* name;
    // A lambda without captures converts to this function pointer, so each row can carry its own
    // change to the options.
    void (*change)(ExportOptions&);
    bool ok;
  } cases[] = {
      {"defaults", [](ExportOptions&) {}, true},
      {"160 scalar values of three bytes", [](ExportOptions& o) { o.title = repeated("\u4e2d", 160); }, true},
      {"161 scalar values", [](ExportOptions& o) { o.title = repeated("\u4e2d", 161); }, false},
      {"tail 5000", [](ExportOptions& o) { o.tail_ms = 5000; }, true},
      {"tail 5001", [](ExportOptions& o) { o.tail_ms = 5001; }, false},
      {"repeats 0", [](ExportOptions& o) { o.repeats = 0; }, false},
      {"repeats 16", [](ExportOptions& o) { o.repeats = 16; }, true},
      {"repeats 17", [](ExportOptions& o) { o.repeats = 17; }, false},
      {"beats 0", [](ExportOptions& o) { o.beats = 0; }, false},
      {"beats 17", [](ExportOptions& o) { o.beats = 17; }, false},
      {"rate 7999", [](ExportOptions& o) { o.sample_rate = 7999; }, false},
      {"rate 7999 for MIDI", [](ExportOptions& o) { o.sample_rate = 7999, o.format = ExportFormat::Midi; }, false},
      {"rate 384000", [](ExportOptions& o) { o.sample_rate = 384000; }, true},
      {"rate 384001", [](ExportOptions& o) { o.sample_rate = 384001; }, false},
  };
  // Each row starts from fresh options. The title limit counts scalar values, not bytes: 160
  // characters of three bytes are 480 bytes and pass. A rate of 7999 is refused for MIDI too,
  // although preparation does not take the option's rate for that format.
  for (const auto& c : cases) {
    ExportOptions o = prepare_options();
    c.change(o);
    const auto checked = engine::exports::validate_export_options(o);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    // error() may be read only when there is no value. A row that was wrongly accepted is already
    // reported by the check above.
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error(), "Export options exceed their supported bounds") << c.name;
    }
  }
  ExportOptions bad_sound = prepare_options();
  // Sound settings are refused with a message of their own, not with the shared one for the
  // bounds.
  bad_sound.sound.brightness = 2.0f;
  const auto sound = engine::exports::validate_export_options(bad_sound);
  ASSERT_FALSE(sound);
  EXPECT_NE(sound.error(), "Export options exceed their supported bounds");
}

TEST(PrepareExport, ProgressionWithoutStepsIsRefusedFirst) {
  ExportOptions o = prepare_options(ExportFormat::Midi);
  o.scope = ExportScope::Progression;
  // The document has no steps, so the progression scope has nothing to export. The message points
  // to the other scope, which works from the draft alone.
  const auto prepared = engine::exports::prepare_export(audio_fx::document({}), o);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Add progression steps or choose Current shape export scope");
}

TEST(PrepareExport, RateIsTheOptionsForWavAndExactOtherwise) {
  const auto document = audio_fx::document({audio_fx::step("022100"), audio_fx::step("x32010")});
  for (ExportFormat format :
       {ExportFormat::Wav, ExportFormat::Midi, ExportFormat::SvgDiagrams, ExportFormat::PracticeSheet}) {
    ExportOptions o = prepare_options(format);
    // 44100 differs from both the helper's 48000 and the fixed 384000, so the check below shows
    // which rate was taken.
    o.sample_rate = 44100;
    const auto prepared = engine::exports::prepare_export(document, o);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->sample_rate, format == ExportFormat::Wav ? 44100u : 384000u);
    // Two steps of 4 beats, played once. The 4 seconds below come to 176400 frames at 44100 and
    // 1536000 at 384000.
    EXPECT_EQ(prepared->beats, 8u);
    // Two bars of 4 beats at 120 BPM: 4 seconds.
    EXPECT_EQ(prepared->total_frames, std::uint64_t{prepared->sample_rate} * 4);
    EXPECT_FALSE(prepared->all_rest);
    EXPECT_GT(prepared->note_count, 0u);
  }
}

TEST(PrepareExport, CurrentScopeIsTheDraftAloneForItsBeats) {
  auto document = audio_fx::document({audio_fx::step("320003"), audio_fx::step("320013")});
  // These flags pair with the ties on strings 0 and 5 of the first step, which has no earlier step
  // and so draws on the return from the last. They belong to the loop of the progression and must
  // not survive when only the draft is exported.
  document.wrap_ties = {true, false, false, false, false, true};
  document.steps[0].performance[0] = engine::domain::StringAction::Tie;
  document.steps[0].performance[5] = engine::domain::StringAction::Tie;
  document.draft_performance[2] = engine::domain::StringAction::Tie;
  document.draft_performance[3] = engine::domain::StringAction::Choke;
  // The draft is the second step, so its tie has a source in the progression.
  document.draft = document.steps[1].shape;
  document.steps[1].performance = document.draft_performance;
  document.cursor = 1;
  ExportOptions o = prepare_options(ExportFormat::SvgDiagrams);
  o.scope = ExportScope::Current;
  o.beats = 3;
  o.repeats = 2;
  const auto prepared = engine::exports::prepare_export(document, o);
  ASSERT_TRUE(prepared) << prepared.error();
  // Repeats do not multiply the steps: one step of 3 beats stays, and the 2 repeats appear only in
  // the beat total, 3 * 2 = 6.
  ASSERT_EQ(prepared->document.steps.size(), 1u);
  const auto& only = prepared->document.steps[0];
  EXPECT_EQ(only.shape, document.draft);
  EXPECT_EQ(only.beats, 3);
  // The cursor moves from 1 to 0, the index of the one step that is left.
  EXPECT_EQ(prepared->document.cursor, std::optional<std::size_t>(0));
  for (bool tie : prepared->document.wrap_ties) EXPECT_FALSE(tie);
  // A chart keeps the draft's own actions, its ties turned into fresh plucks.
  EXPECT_EQ(only.performance[2], engine::domain::StringAction::Repluck);
  EXPECT_EQ(only.performance[3], engine::domain::StringAction::Choke);
  EXPECT_EQ(prepared->document.draft_performance, only.performance);
  EXPECT_EQ(prepared->beats, 6u);
  // The caller's document is untouched.
  EXPECT_EQ(document.steps.size(), 2u);
}

TEST(PrepareExport, AnAllMutedShapeIsAllRest) {
  ExportOptions o = prepare_options(ExportFormat::Midi);
  o.scope = ExportScope::Current;
  auto document = audio_fx::document({});
  // The progression is empty, which the current scope accepts. Six muted strings are not an error
  // either: the export is flagged all_rest, which the WAV export uses to leave out the tail.
  document.draft.frets = audio_fx::frets("xxxxxx");
  const auto prepared = engine::exports::prepare_export(document, o);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->all_rest);
  EXPECT_EQ(prepared->note_count, 0u);
}

}  // namespace
