/*
 * Tests the export dialog at two levels: its state alone, and the drawn dialog with simulated
 * clicks. open_for takes scope and beats from a document, reset marks a job as running and clears
 * the old outcome, and apply_result ends the job with a report, an error or a status. The drawn
 * tests go through frames, which draws and collects the access reports, and click, which uses a
 * reported rectangle to press a widget. What the dialog asks for arrives in the intents vector,
 * which the tests empty between clicks.
 */
#include "app/views/export/dialog.hpp"

#include <gtest/gtest.h>

#include <array>

#include "harness.hpp"
#include "kit/layer.hpp"

namespace {

using app::ExportDialog;
using app::ExportFormat;
using app::ExportScope;
using engine::domain::Document;

Document with_steps(std::initializer_list<std::uint8_t> beats) {
  Document d;
  for (std::uint8_t b : beats) {
    engine::domain::Step s;
    s.beats = b;
    d.steps.push_back(s);
  }
  return d;
}

TEST(ExportDialogState, Defaults) {
  const ExportDialog d;
  EXPECT_EQ(d.options.title, "Tavrino practice");
  EXPECT_EQ(d.options.sound, engine::SoundSettings{});
  EXPECT_EQ(d.options.sample_rate, 48000u);
  EXPECT_EQ(d.options.tail_ms, 1000u);
  EXPECT_EQ(d.options.format, ExportFormat::Wav);
  EXPECT_EQ(d.options.style, app::PlayStyle::Together);
  EXPECT_EQ(d.options.scope, ExportScope::Progression);
  EXPECT_EQ(d.options.repeats, 1u);
  EXPECT_EQ(d.options.beats, 4u);
  EXPECT_EQ(d.preview_state.state, app::ExportPreviewState::None);
  EXPECT_FALSE(d.open || d.job_running || d.report || d.error || d.status || d.preview_message);
  EXPECT_TRUE(d.destination.empty());
}

TEST(ExportDialogState, OpeningFollowsTheStepsUnlessAJobRuns) {
  ExportDialog d;
  d.open_for(Document{});
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.options.scope, ExportScope::Current);
  EXPECT_EQ(d.options.beats, 4u);

  // The two steps differ in beats, so the 3 expected below can come only from the step under the
  // cursor, index 1.
  Document three = with_steps({4, 3});
  three.cursor = 1;
  d.open_for(three);
  EXPECT_EQ(d.options.scope, ExportScope::Progression);
  EXPECT_EQ(d.options.beats, 3u);
  three.cursor.reset();  // the draft
  d.open_for(three);
  EXPECT_EQ(d.options.beats, 4u);

  // Opening would write 3 or 4 here, so a surviving 9 shows that a running job keeps its options
  // untouched.
  d.options.beats = 9;
  d.job_running = true;
  d.open_for(Document{});
  EXPECT_EQ(d.options.beats, 9u);
  EXPECT_EQ(d.options.scope, ExportScope::Progression);
}

TEST(ExportDialogState, OutcomesAndPreviews) {
  ExportDialog d;
  d.error = "old";
  d.status = app::kExportCancelled;
  d.report = app::ExportReport{};
  // reset belongs to the start of a job: besides clearing all three outcomes it sets job_running,
  // which apply_result later takes back.
  d.reset();
  EXPECT_TRUE(d.job_running);
  EXPECT_FALSE(d.error || d.status || d.report);

  d.apply_result(app::ExportCancelledOutcome{});
  EXPECT_FALSE(d.job_running);
  EXPECT_EQ(d.status, std::optional<std::string_view>("Export cancelled"));
  d.reset();
  d.apply_result(app::ExportFailedOutcome{"disk full"});
  EXPECT_EQ(d.error, std::optional<std::string>("disk full"));
  app::ExportReport report;
  report.path = "/tmp/x.wav";
  // There is no reset before this call, so it is apply_result that removes the "disk full" error.
  d.apply_result(report);
  EXPECT_EQ(d.report, std::optional(report));
  EXPECT_FALSE(d.error);

  app::ExportOptions requested = d.options;
  requested.format = ExportFormat::Midi;
  requested.sample_rate = 96000;
  // The preview state records the options the sound was requested with. Here that is Midi at
  // 96000, while the dialog's own options are still Wav at 48000.
  d.set_preview_outcome(requested, std::nullopt);
  EXPECT_EQ(d.preview_state, (app::ExportPreviewState{0, ExportFormat::Midi, 96000}));
  d.set_preview_outcome(requested, std::string(app::kPreviewWhileBusy));
  EXPECT_EQ(d.preview_state.state, app::ExportPreviewState::None);
  EXPECT_EQ(d.preview_message, std::optional<std::string>("Wait for the file operation before previewing sound."));
}

TEST(ExportDialogView, GeometryAndDestinations) {
  // The three results fit the given height less 32, held between 300 and 640: 500 gives 468, 1000
  // stops at 640 and 200 is raised to 300.
  EXPECT_FLOAT_EQ(app::export_view::max_height(1000.0f), 640.0f);
  EXPECT_FLOAT_EQ(app::export_view::max_height(500.0f), 468.0f);
  EXPECT_FLOAT_EQ(app::export_view::max_height(200.0f), 300.0f);
  EXPECT_EQ(app::export_view::destination_hint(ExportFormat::PracticeSheet), "/path/to/practice.html");
  EXPECT_EQ(app::export_view::typed_destination("   "), std::nullopt);
  EXPECT_EQ(app::export_view::typed_destination("  /a/b.wav \t"), std::optional<std::filesystem::path>("/a/b.wav"));
}

// The typed name follows the format when it ends in the previous format's
// extension (the dialog's own "/path/to/practice.wav" included); other names
// stay as typed.
TEST(ExportDialogView, TheTypedNameFollowsTheFormat) {
  using F = ExportFormat;
  // The rows show that the extension is matched without regard to case, that Midi owns both ".mid"
  // and ".midi", and that spaces around the name survive. The dot is needed: "/tmp/wav" has no
  // extension and stays.
  const struct {
    const char* typed;
    F from, to;
    const char* expected;
  } cases[] = {
      {"/tmp/song.wav", F::Wav, F::Midi, "/tmp/song.mid"},
      {"/tmp/song.mid", F::Midi, F::Wav, "/tmp/song.wav"},
      {"/tmp/song.MIDI", F::Midi, F::SvgDiagrams, "/tmp/song.svg"},
      {"/tmp/Song.WAV", F::Wav, F::PracticeSheet, "/tmp/Song.html"},
      {"/tmp/sheet.html", F::PracticeSheet, F::SvgDiagrams, "/tmp/sheet.svg"},
      {"/path/to/practice.wav", F::Wav, F::Midi, "/path/to/practice.mid"},
      {" /tmp/song.wav  ", F::Wav, F::Midi, " /tmp/song.mid  "},
      {"/tmp/song.wav", F::Midi, F::SvgDiagrams, "/tmp/song.wav"}, // not the previous format's extension
      {"/tmp/song", F::Wav, F::Midi, "/tmp/song"},
      {"/tmp/song.wave", F::Wav, F::Midi, "/tmp/song.wave"},
      {"/tmp/wav", F::Wav, F::Midi, "/tmp/wav"},
      {"", F::Wav, F::Midi, ""},
      {"/tmp/song.wav", F::Wav, F::Wav, "/tmp/song.wav"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::export_view::destination_for_format(c.typed, c.from, c.to), c.expected) << c.typed;
}

// Owns a copy of the reports. find compares whole labels and returns the first match or null; the
// pointer is good only while this object lives, which for a temporary means until the end of the
// full expression.
struct Shown {
  std::vector<kit::AccessReport> reports;
  const kit::AccessReport* find(std::string_view label) const {
    for (const auto& r : reports)
      if (r.label == label) return &r;
    return nullptr;
  }
};

// Recording must be on before the frames are drawn, or there would be nothing to read. The dialog
// is drawn count times and the reports are copied out afterwards.
Shown frames(kit::test::Harness& h, ExportDialog& d, const Document& doc, bool busy, std::vector<app::Intent>& intents,
             int count = 40) {
  kit::set_access_recording(true, h.ctx());
  for (int i = 0; i < count; ++i) h.frame([&] { app::export_view::show(h.ctx(), d, doc, busy, intents); });
  const auto reports = kit::access_reports(h.ctx());
  return {{reports.begin(), reports.end()}};
}

// Aims at the centre of the target. Move, press and release each get a frame of their own, because
// the dialog sees input only while it is drawn and a click needs the button seen down and then up.
void click(kit::test::Harness& h, ExportDialog& d, const Document& doc, std::vector<app::Intent>& intents,
           const kit::AccessReport& target) {
  h.mouse_move({(target.min.x + target.max.x) / 2, (target.min.y + target.max.y) / 2});
  h.frame([&] { app::export_view::show(h.ctx(), d, doc, false, intents); });
  h.mouse_button(0, true);
  h.frame([&] { app::export_view::show(h.ctx(), d, doc, false, intents); });
  h.mouse_button(0, false);
  h.frame([&] { app::export_view::show(h.ctx(), d, doc, false, intents); });
}

TEST(ExportDialogView, ActionsAreGatedAndPushTheirIntents) {
  kit::test::Harness h({1024.0f, 900.0f});
  ExportDialog d;
  const Document doc = with_steps({4});
  d.open_for(doc);
  std::vector<app::Intent> intents;

  Shown idle = frames(h, d, doc, false, intents);
  ASSERT_NE(idle.find("Export file"), nullptr);
  EXPECT_TRUE(idle.find("Export file")->enabled);
  EXPECT_TRUE(idle.find("Preview sound")->enabled);
  EXPECT_EQ(idle.find("Cancel export"), nullptr);

  Shown busy = frames(h, d, doc, true, intents);
  EXPECT_FALSE(busy.find("Export file")->enabled);
  EXPECT_FALSE(busy.find("Browse…")->enabled);
  EXPECT_FALSE(busy.find("Preview sound")->enabled);
  EXPECT_TRUE(intents.empty());

  // The SVG format turns the sound preview off even though nothing is busy.
  d.options.format = ExportFormat::SvgDiagrams;
  EXPECT_FALSE(frames(h, d, doc, false, intents).find("Preview sound")->enabled);
  d.options.format = ExportFormat::Wav;

  // Only spaces typed: the export goes to the save dialog.
  d.destination = "   ";
  click(h, d, doc, intents, *frames(h, d, doc, false, intents).find("Export file"));
  ASSERT_EQ(intents.size(), 1u);
  // Points into intents[0], so it must not be used once the vector is cleared below.
  auto* start = std::get_if<app::intent::StartExport>(&intents[0]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->destination, std::nullopt);
  EXPECT_EQ(start->options, d.options);
  EXPECT_EQ(start->document, doc);
  intents.clear();
  d.destination = " /tmp/song.wav ";
  click(h, d, doc, intents, *frames(h, d, doc, false, intents).find("Export file"));
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(std::get<app::intent::StartExport>(intents[0]).destination,
            std::optional<std::filesystem::path>("/tmp/song.wav"));
  intents.clear();

  // Closing while the job runs cancels it.
  d.reset();
  Shown running = frames(h, d, doc, false, intents);
  ASSERT_NE(running.find("Cancel export"), nullptr);
  // "Cancel" and "Cancel export" are both on screen now; find tells them apart because it compares
  // the whole label.
  click(h, d, doc, intents, *running.find("Cancel"));
  EXPECT_FALSE(d.open);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::intent::CancelFileOperation>(intents[0]));
}

// Picking MIDI in the dialog changes a typed ".wav" name to ".mid"; an
// outcome appearing leaves the dialog and its buttons where they were.
TEST(ExportDialogView, TheDialogKeepsItsPlaceAndSizeWhileItsContentChanges) {
  kit::test::Harness h({1400.0f, 900.0f});
  ExportDialog d;
  const Document doc = with_steps({4});
  d.open_for(doc);
  d.destination = "/tmp/song.wav";
  std::vector<app::Intent> intents;
  Shown first = frames(h, d, doc, false, intents);
  ASSERT_NE(first.find("MIDI"), nullptr);
  click(h, d, doc, intents, *first.find("MIDI"));
  EXPECT_EQ(d.options.format, ExportFormat::Midi);
  EXPECT_EQ(d.destination, "/tmp/song.mid");

  // Redraws the dialog and returns the widget's left, top, right and bottom. The callers compare
  // these exactly, so a shift by a fraction of a pixel fails. A missing label is reported and
  // gives zeros.
  const auto place = [&](std::string_view label) {
    const Shown shown = frames(h, d, doc, false, intents, 10);
    const kit::AccessReport* r = shown.find(label);
    EXPECT_NE(r, nullptr) << label;
    return r ? std::array<float, 4>{r->min.x, r->min.y, r->max.x, r->max.y} : std::array<float, 4>{};
  };
  const auto export_button = place("Export file");
  const auto cancel_button = place("Cancel");
  d.error = "Choose a .mid destination for this export";
  EXPECT_EQ(place("Export file"), export_button) << "after a failure";
  d.error.reset();
  app::ExportReport report;
  report.path = "/tmp/song.mid";
  report.warnings = {"first warning", "second warning"};
  d.apply_result(report);
  // Set by hand on top of the report, so that the status, the path and two warnings compete for
  // room at once.
  d.status = app::kExportCancelled;
  EXPECT_EQ(place("Export file"), export_button) << "after a report";
  EXPECT_EQ(place("Cancel"), cancel_button);
  d.options.format = ExportFormat::Wav;
  EXPECT_EQ(place("Export file"), export_button) << "with the WAV settings";
}

} // namespace
