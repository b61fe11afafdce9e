/*
 * Runs the whole acceptance sequence into an empty folder and returns the report it also stores
 * there as report.json. A basic chord document is built, saved and reloaded, then an extended one
 * is built, with three evidence points called at fixed places in between. The points add their
 * results to one shared report value, and the first error ends the run. The report file comes last
 * because it records how much of the artifact budget the earlier files have used.
 */
#include "engine/service/acceptance/runner.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"
#include "engine/project_file/project_file.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/composition.hpp"
#include "engine/service/acceptance/constraints.hpp"
#include "engine/service/acceptance/fixtures.hpp"
#include "engine/service/acceptance/measurement.hpp"
#include "engine/service/acceptance/phrase.hpp"
#include "engine/service/acceptance/physical_evidence.hpp"
#include "engine/service/acceptance/string_performance.hpp"
#include "engine/service/acceptance/string_context.hpp"
#include "engine/service/acceptance/trace_fixture.hpp"

namespace engine::acceptance {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kBasicChords = {"C", "G", "Am", "F"};
constexpr std::array<std::string_view, 4> kExtendedChords = {"Cmaj9", "G13", "Am11", "Fmaj9#11"};
// The product is 972, and it goes into the report as this constant.
constexpr std::uint64_t kHarmonicTargetCount = 12 * 81;
constexpr std::uint64_t kDefaultSearchMaxFret = 24;

// The evidence sequence: the renders at points A and B, then the PCM,
// constraint, phrase, composition, string-context and string-performance
// sub-suites at point C, each receipt stored for the report.
class BuiltEvidence final : public EvidencePoints {
public:
  explicit BuiltEvidence(PhraseRun phrase) : phrase_(std::move(phrase)) {}

  // Renders the same document twice, strum first and arpeggio second, and the array keeps that
  // order. The report gains its member after both succeed, so a failed second render leaves it
  // unchanged.
  std::expected<void, std::string> point_a(const stdfs::path& output, const domain::Document& basic,
                                           json::Value& report) override {
    json::Value::Array renders;
    for (const auto& [name, style] : {std::pair{"strum", audio::PlayStyle::Strum},
                                      std::pair{"arpeggio", audio::PlayStyle::Arpeggio}}) {
      auto render = fixture::write_applied_performance_traces(output, name, basic, true, style);
      if (!render) return std::unexpected(std::move(render.error()));
      renders.push_back(std::move(*render));
    }
    report["renders"] = json::Value(std::move(renders));
    return {};
  }

  std::expected<void, std::string> point_b(const stdfs::path& output, const domain::Document& extended,
                                           json::Value& report) override {
    auto render = fixture::write_applied_performance_traces(output, "extended-harmony", extended, true,
                                                            audio::PlayStyle::Strum);
    if (!render) return std::unexpected(std::move(render.error()));
    // The peak has to be copied out before the next line moves the render into the report.
    report["extendedHarmonyPeak"] = report_member(*render, "peak");
    report["extendedHarmonyRender"] = std::move(*render);
    return {};
  }

  // Runs every sub-suite first and fills the report afterwards. A failure halfway therefore adds
  // none of these members, though receipts already written stay in the folder.
  std::expected<void, std::string> point_c(const stdfs::path& output, const domain::Document& basic,
                                           json::Value& report) override {
    auto guitar = measurement::run_guitar_pcm();
    if (!guitar) return std::unexpected(std::move(guitar.error()));
    // This receipt is stored before the next sub-suite starts, so it is on disk even if a later
    // one fails.
    if (auto w = artifacts::write_json_artifact(output / "guitar-pcm.json", *guitar); !w) return w;
    auto physical = physical_evidence::run_receipt();
    if (!physical) return std::unexpected(std::move(physical.error()));
    if (auto w = artifacts::write_json_artifact(output / "physical-guitar-pcm.json", *physical); !w) return w;
    auto constraints = fixtures::run_musical_constraints(output);
    if (!constraints) return std::unexpected(std::move(constraints.error()));
    if (auto w = artifacts::write_json_artifact(output / "musical-constraints.json", *constraints); !w) return w;
    auto phrase = phrase_(output, basic);
    if (!phrase) return std::unexpected(std::move(phrase.error()));
    if (auto w = artifacts::write_json_artifact(output / "phrase.json", *phrase); !w) return w;
    // This run and the two after it get the output folder, and nothing here writes a receipt for
    // them. The report names their receipts by fixed relative paths, which must match where those
    // runs put them.
    auto composed = composition::run_composition_delivery(output);
    if (!composed) return std::unexpected(std::move(composed.error()));
    auto strings = string_context::run_physical_string_context(output);
    if (!strings) return std::unexpected(std::move(strings.error()));
    auto performance = plan::run_string_performance_evidence(output);
    if (!performance) return std::unexpected(std::move(performance.error()));

    report["composition"] = std::move(*composed);
    report["compositionFile"] = "composition/receipt.json";
    report["guitarPcm"] = std::move(*guitar);
    report["guitarPcmFile"] = "guitar-pcm.json";
    // This reads from the constraints receipt, so it must come before the next line moves that
    // receipt away.
    report["openDTuningAllOpen"] = open_d_tuning_all_open(*constraints);
    report["musicalConstraints"] = std::move(*constraints);
    report["musicalConstraintsFile"] = "musical-constraints.json";
    report["phrase"] = std::move(*phrase);
    report["phraseFile"] = "phrase.json";
    report["physicalGuitarPcm"] = std::move(*physical);
    report["physicalGuitarPcmFile"] = "physical-guitar-pcm.json";
    report["physicalStrings"] = std::move(*strings);
    report["physicalStringsFile"] = "string-context/receipt.json";
    report["stringPerformance"] = std::move(*performance);
    report["stringPerformanceFile"] = "performance/receipt.json";
    return {};
  }

private:
  PhraseRun phrase_;
};

// An existing folder (a link to one counts) without entries.
std::expected<void, std::string> require_empty_folder(const stdfs::path& output) {
  std::error_code ec;
  // The error code overload makes a missing path come back as false instead of throwing. A missing
  // folder, a plain file and a folder with entries thus share one error text.
  if (!stdfs::is_directory(output, ec)) return std::unexpected(std::string(kOutputNotEmptyText));
  stdfs::directory_iterator it(output, ec);
  if (ec) return std::unexpected(base::fs::system_error_text(ec.value()));
  // A default constructed iterator is the end marker, so being unequal to it means at least one
  // entry exists.
  if (it != stdfs::directory_iterator()) return std::unexpected(std::string(kOutputNotEmptyText));
  return {};
}

// Gives one object per step, in step order. A step without a chord or frets still has both keys,
// with null for what is absent, so positions line up with the document's steps.
json::Value shapes_json(const domain::Document& document) {
  json::Value out = json::Value::array();
  for (const domain::Step& step : document.steps) {
    json::Value shape = json::Value::object();
    shape["chord"] = step.shape.chord ? json::Value(*step.shape.chord) : json::Value();
    shape["frets"] = step.shape.frets ? fixtures::frets_json(*step.shape.frets) : json::Value();
    out.push_back(std::move(shape));
  }
  return out;
}

json::Value records_json(std::vector<json::Value> records) { return json::Value(json::Value::Array(std::move(records))); }

} // namespace

// Returns a copy, which lets callers move the source afterwards. A value that is not an object and
// a missing key both give null, so lookups can be chained without a test in between.
json::Value report_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return json::Value(nullptr);
  const json::Value* found = value.find(key);
  return found ? *found : json::Value(nullptr);
}

// If "openD" is absent, the inner lookup gives null, which is not an object, so the outer one
// gives null too.
json::Value open_d_tuning_all_open(const json::Value& constraints) {
  return report_member(report_member(constraints, "openD"), "allOpen");
}

// An empty callable is replaced here, so the evidence object made below always has something to
// call at point C.
std::unique_ptr<EvidencePoints> built_evidence_points(PhraseRun phrase) {
  if (!phrase) phrase = [](const stdfs::path& output, const domain::Document& basic) {
    return phrase::run_phrase_evidence(output, basic);
  };
  return std::make_unique<BuiltEvidence>(std::move(phrase));
}

// The evidence object is owned by this frame and lent by reference, so it lives until the suite
// has returned.
std::expected<json::Value, std::string> run_smoke_suite(const stdfs::path& output) {
  auto points = built_evidence_points();
  return run_smoke_suite(output, *points);
}

// Needs an existing, empty output folder. On failure the files written so far are left in place,
// so a second run into the same folder would then be refused.
std::expected<json::Value, std::string> run_smoke_suite(const stdfs::path& output, EvidencePoints& points) {
  if (auto empty = require_empty_folder(output); !empty) return std::unexpected(std::move(empty.error()));
  json::Value report = json::Value::object();

  auto basic = fixtures::candidate_pipeline(kBasicChords);
  if (!basic) return std::unexpected(std::move(basic.error()));
  // This refers into basic, which has to stay alive and keep its model until point C has run.
  // Later on just the records are moved out of it.
  const domain::Document& basic_document = basic->model.document();
  if (auto valid = basic_document.validate(); !valid) return std::unexpected(valid.error().text);

  const stdfs::path progression = output / "progression.tavrino";
  if (auto saved = project_file::save(progression, basic_document); !saved) return std::unexpected(saved.error());
  auto reloaded = project_file::load(progression);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  // The reloaded document must equal the one in memory. Because a difference returns here, the
  // report can state projectRoundtrip as a plain true further down.
  if (*reloaded != basic_document) return std::unexpected(std::string(kRoundtripChangedText));

  if (auto a = points.point_a(output, basic_document, report); !a) return std::unexpected(std::move(a.error()));

  auto extended = fixtures::candidate_pipeline(kExtendedChords);
  if (!extended) return std::unexpected(std::move(extended.error()));
  const domain::Document& extended_document = extended->model.document();

  if (auto b = points.point_b(output, extended_document, report); !b) return std::unexpected(std::move(b.error()));
  if (auto saved = project_file::save(output / "extended-harmony.tavrino", extended_document); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto c = points.point_c(output, basic_document, report); !c) return std::unexpected(std::move(c.error()));

  // Stays false on a successful run, in line with the scope text, which says nothing was judged by
  // listening.
  report["auditoryAcceptance"] = json::Value(false);
  report["basicCandidates"] = records_json(std::move(basic->records));
  report["candidatePipeline"] =
      json::Value("search::generate_candidates \u2192 Model::choose_candidate \u2192 Document::validate");
  report["defaultSearchMaxFret"] = json::Value(kDefaultSearchMaxFret);
  // Moving the records leaves the model alone, so extended_document can still be read on the next
  // line.
  report["extendedCandidates"] = records_json(std::move(extended->records));
  report["extendedHarmonyShapes"] = shapes_json(extended_document);
  report["harmonicTargetCount"] = json::Value(kHarmonicTargetCount);
  // This constant is reached only when every step above has succeeded, since each failure returns
  // early.
  report["healthy"] = json::Value(true);
  report["projectRoundtrip"] = json::Value(true);
  report["schema"] = json::Value(kReportSchema);
  report["scope"] = json::Value(
      "Offline checkpoint of the product, search, project and PCM checks; no audio device was opened and nothing "
      "was judged by listening.");
  report["version"] = json::Value(kApplicationVersion);

  // The reservation has to precede the text, because its record is part of that text. The final
  // size is not known yet, so a fixed number of files and bytes is set aside in its place.
  auto budget = ArtifactBudget::reserve_final_report(output, kFinalReportFiles, kFinalReportBytes);
  if (!budget) return std::unexpected(std::move(budget.error()));
  report["artifactBudget"] = std::move(*budget);

  auto text = receipt_text(report);
  if (!text) return std::unexpected(std::move(text.error()));
  // Holds the text to the size that was reserved; a report of exactly kFinalReportBytes still
  // passes. Nothing is written when it is larger.
  if (text->size() > kFinalReportBytes) return std::unexpected(std::string(kReportTooLargeText));
  if (auto written = artifacts::write_bytes(output / "report.json", *text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Counts the folder again with report.json in it and reserves nothing more. The record from this
  // pass is dropped, so the stored report keeps the figures taken before it was written.
  if (auto after = ArtifactBudget::reserve_final_report(output, 0, 0); !after) {
    return std::unexpected(std::move(after.error()));
  }
  return report;
}

} // namespace engine::acceptance
