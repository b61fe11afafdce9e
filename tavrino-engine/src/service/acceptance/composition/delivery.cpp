// The composition delivery: the basis exported through every format, scope
// and play style, each delivered file read back by the export checks.

#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/composition.hpp"
#include "engine/service/acceptance/export_checks.hpp"
#include "engine/service/acceptance/string_context.hpp"
#include "engine/service/export/destination.hpp"
#include "engine/service/export/report_json.hpp"

namespace engine::acceptance::composition {

namespace {

// The words become part of the delivered file names. A value outside the enumerators falls through
// to the final return.
const char* style_word(audio::PlayStyle style) {
  switch (style) {
    case audio::PlayStyle::Together: return "together";
    case audio::PlayStyle::Strum: return "strum";
    case audio::PlayStyle::Arpeggio: return "arpeggio";
  }
  return "strum";
}

json::Value entry(const std::filesystem::path& path, const exports::ExportReport& report) {
  json::Value e = json::Value::object();
  e["file"] = basis::file_name_text(path);
  e["metadata"] = exports::serialize_value(report);
  return e;
}

} // namespace

// Derives a silent document from the basis. The progression steps are left in place, so it is a
// rest only when exported with the Current scope, which reads the draft.
std::expected<domain::Document, std::string> rest_document(const domain::Document& basis) {
  auto model = string_context::model_for_document(basis);
  if (!model) return std::unexpected(std::move(model.error()));
  domain::Document rest = model->document();
  rest.cursor.reset();
  // The frets are present but sound nothing, which makes the draft a resolved rest; an empty
  // optional would instead mean a shape not yet chosen. The intent is cleared as well, because its
  // pins demand sounding strings.
  rest.draft = domain::Shape{std::nullopt, fret::Frets{}, std::nullopt};
  rest.draft_intent = domain::VoicingIntent{};
  if (auto valid = rest.validate(); !valid) return std::unexpected(std::move(valid.error().text));
  return rest;
}

// Searches the chart text for the constraints as printed words and for the actual bass pitch, MIDI
// 52, as data. The error names the first phrase that is absent.
std::expected<void, std::string> check_printed_chart(std::string_view text) {
  for (const char* needed : {"Cmaj7/E", "rootless target", "Pinned positions:", "Melody target: G4", "Bass target: E",
                             "E4 A2 D3 G3 B3 E4", "data-midi=\"52\""}) {
    if (text.find(needed) == std::string_view::npos) return std::unexpected(kChartLacksText + std::string(needed));
  }
  // The basis has four steps, so requiring step 4 detects a chart that stops early. A script
  // element is refused, which keeps the chart a static page.
  if (text.find("<script") != std::string_view::npos || text.find("data-step=\"4\"") == std::string_view::npos)
    return std::unexpected(std::string(kChartStepsText));
  return {};
}

// Runs the whole delivery in order and stops at the first error, leaving behind the files written
// so far. The receipt is written last, after the other checks have passed, so it is the sign of a
// completed run.
std::expected<json::Value, std::string> run_composition_delivery(const std::filesystem::path& output) {
  std::error_code ec;
  // The output folder must already exist. With the error_code overload, a path that cannot be
  // examined gives false and takes the same exit.
  if (!std::filesystem::is_directory(output, ec)) return std::unexpected(std::string(kNoOutputFolderText));
  const std::filesystem::path folder = output / "composition";
  if (auto created = artifacts::create_new_folder(folder); !created)
    return std::unexpected(kFolderNotCreatedText + created.error());

  auto built = build_basis();
  if (!built) return std::unexpected(std::move(built.error()));
  // Refers into built, which therefore must be neither moved from nor destroyed before the end of
  // the function.
  const domain::Document& document = *built;
  auto source = basis::write_project_roundtrip(folder, "context-before", document);
  if (!source) return std::unexpected(std::move(source.error()));
  auto context = check_context_placement(folder, document);
  if (!context) return std::unexpected(std::move(context.error()));
  auto transforms = artifacts::check_slide_and_transpose(folder, document);
  if (!transforms) return std::unexpected(std::move(transforms.error()));

  json::Value::Array files;
  std::uint64_t progression_beats = 0;
  // Beats of one pass through the progression; the duration formula below accounts for the second
  // pass.
  for (const domain::Step& step : document.steps) progression_beats += step.beats;
  for (const exports::ExportScope scope : {exports::ExportScope::Current, exports::ExportScope::Progression}) {
    // Two scopes times three styles give six combinations, each delivered once as MIDI and once as
    // WAV. The stem joins both words, as in "current-strum", so no two combinations share a file
    // name.
    for (const audio::PlayStyle style : {audio::PlayStyle::Together, audio::PlayStyle::Strum, audio::PlayStyle::Arpeggio}) {
      exports::ExportOptions options = exports::default_options();
      options.title = kDeliveryTitle;
      options.scope = scope;
      options.style = style;
      options.repeats = 2;
      options.beats = 2;
      const std::string stem = std::string(scope == exports::ExportScope::Current ? "current-" : "progression-") +
                               style_word(style);

      options.format = exports::ExportFormat::Midi;
      const auto midi_path = folder / (stem + ".mid");
      auto midi = exports::export_to_destination(document, options, midi_path, false);
      if (!midi) return std::unexpected(std::move(midi.error()));
      // The check receives the same options as the export, because it rebuilds the expected
      // schedule from them.
      auto midi_check = artifacts::check_midi_exports(document, options, midi_path);
      if (!midi_check) return std::unexpected(std::move(midi_check.error()));
      json::Value midi_entry = entry(midi_path, *midi);
      midi_entry["verification"] = std::move(*midi_check);
      files.push_back(std::move(midi_entry));

      options.format = exports::ExportFormat::Wav;
      const auto wav_path = folder / (stem + ".wav");
      auto wav = exports::export_to_destination(document, options, wav_path, false);
      if (!wav) return std::unexpected(std::move(wav.error()));
      // Two passes of the chosen beats, then the release window.
      const std::uint64_t beats = scope == exports::ExportScope::Current ? 2 : progression_beats;
      // The factor 120 is 60 seconds times the two repeats set above, so it must change with
      // options.repeats. For example, 2 beats at 120 bpm and 48000 Hz give 48000 * 2 * 120 / 120 =
      // 96000 frames, or two seconds, before the tail. Multiplying before dividing means each term
      // is rounded down only once.
      const std::uint64_t frames = std::uint64_t{options.sample_rate} * beats * 120 / document.bpm +
                                   std::uint64_t{options.sample_rate} * options.tail_ms / 1000;
      // First the renderer's own count is compared with the formula; the check after it then
      // counts the frames stored in the file.
      if (wav->rendered_frames != frames) return std::unexpected(std::string(kWavDurationText));
      auto wav_check = artifacts::check_wav_export(wav_path, frames, options.sample_rate, false);
      if (!wav_check) return std::unexpected(std::move(wav_check.error()));
      json::Value wav_entry = entry(wav_path, *wav);
      wav_entry["verification"] = std::move(*wav_check);
      files.push_back(std::move(wav_entry));
    }
  }

  // Both charts use the stem "practice", so only the extension keeps the second from landing on
  // the path of the first.
  for (const exports::ExportFormat format : {exports::ExportFormat::SvgDiagrams, exports::ExportFormat::PracticeSheet}) {
    exports::ExportOptions options = exports::default_options();
    options.title = kChartTitle;
    options.format = format;
    const auto path = folder / (std::string("practice.") + std::string(exports::extension(format)));
    auto chart = exports::export_to_destination(document, options, path, false);
    if (!chart) return std::unexpected(std::move(chart.error()));
    // Reads back at most 64 MiB. The view below points into this buffer and is valid only while it
    // lives.
    auto bytes = artifacts::read_bytes(path, std::size_t{64} << 20);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto printed = check_printed_chart(text); !printed) return std::unexpected(std::move(printed.error()));
    json::Value chart_entry = entry(path, *chart);
    chart_entry["printedConstraintsAndActualRegistersVerified"] = true;
    files.push_back(std::move(chart_entry));
  }

  auto rest = rest_document(document);
  if (!rest) return std::unexpected(std::move(rest.error()));
  // Silence is exported too, because a file without notes must still last its full written
  // duration.
  for (const exports::ExportFormat format : {exports::ExportFormat::Midi, exports::ExportFormat::Wav}) {
    exports::ExportOptions options = exports::default_options();
    options.format = format;
    options.scope = exports::ExportScope::Current;
    options.repeats = 1;
    options.beats = 3;
    const auto path = folder / (std::string("silent-rest.") + std::string(exports::extension(format)));
    auto report = exports::export_to_destination(*rest, options, path, false);
    if (!report) return std::unexpected(std::move(report.error()));
    // Both facts are required: no note was scheduled, and the exporter itself recognised the whole
    // span as a rest.
    if (report->note_count != 0 || !report->all_rest) return std::unexpected(std::string(kRestAttackText));
    // The silent WAV must hold exactly 48000 frames at 48000 Hz, one second. Unlike the loop
    // above, this count is a literal, so it has to be adjusted when the tempo of the basis or the
    // three beats change.
    auto checked = format == exports::ExportFormat::Midi
                       ? artifacts::check_midi_exports(*rest, options, path)
                       : artifacts::check_wav_export(path, 48000, 48000, true);
    if (!checked) return std::unexpected(std::move(checked.error()));
    json::Value rest_entry = entry(path, *report);
    rest_entry["verification"] = std::move(*checked);
    files.push_back(std::move(rest_entry));
  }

  json::Value exported = json::Value::object();
  exported["files"] = json::Value(std::move(files));
  exported["scope"] =
      "Finite small fixtures only; all six MIDI deliveries independently decoded, all six WAV deliveries plus a rest "
      "inspected as actual PCM. No audio devices or subjective listening.";
  json::Value receipt = json::Value::object();
  receipt["context"] = std::move(*context);
  receipt["exports"] = std::move(exported);
  receipt["schema"] = kDeliverySchema;
  receipt["scope"] =
      "Offline bounded composition, actual selected-key labels/constraints, physical transformations and "
      "file-delivery evidence. No device, subjective sound quality, host integration or cross-platform acceptance.";
  // Moved only now, since these parts are not needed again; the document itself is still read for
  // the physical state.
  receipt["source"] = std::move(*source);
  receipt["sourcePhysicalState"] = basis::physical_state(document);
  receipt["transforms"] = std::move(*transforms);
  // The text is produced before the file is opened for writing, so a receipt that cannot be turned
  // into text leaves no receipt.json.
  auto text = receipt_text(receipt);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = artifacts::write_bytes(folder / "receipt.json", *text); !written)
    return std::unexpected(std::move(written.error()));
  return receipt;
}

} // namespace engine::acceptance::composition
