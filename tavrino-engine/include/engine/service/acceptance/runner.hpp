#pragma once
// The headless self-test: builds the two reference progressions through the
// real search and editing model, round-trips the basic project, runs the
// evidence sequence at its three points and writes report.json within the
// artifact budget. Gives the report or the first error text.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"
#include "json/value.hpp"

namespace engine::acceptance {

inline constexpr const char* kReportSchema = "tavrino.acceptance-smoke.v1";
inline constexpr const char* kApplicationVersion = "0.2.2";
inline constexpr const char* kOutputNotEmptyText = "Evidence output must be an existing empty directory";
inline constexpr const char* kRoundtripChangedText = "Project roundtrip changed authored shapes";
inline constexpr const char* kReportTooLargeText = "Acceptance final report exceeds its reserved one-MiB bound";
// The three points at which the evidence sequence runs. Each writes its own
// files into the output folder and stores its members in the report under
// assembly, or gives an error text that ends the run.
class EvidencePoints {
public:
  virtual ~EvidencePoints() = default;
  // After the basic project's round trip.
  virtual std::expected<void, std::string> point_a(const std::filesystem::path& output,
                                                   const domain::Document& basic, json::Value& report) = 0;
  // After the extended-harmony progression is built, before it is saved.
  virtual std::expected<void, std::string> point_b(const std::filesystem::path& output,
                                                   const domain::Document& extended, json::Value& report) = 0;
  // After the extended-harmony project is saved, before the report is assembled.
  virtual std::expected<void, std::string> point_c(const std::filesystem::path& output,
                                                   const domain::Document& basic, json::Value& report) = 0;
};

// The phrase evidence as the sequence runs it (a test may put a failing one in its place).
using PhraseRun = std::function<std::expected<json::Value, std::string>(const std::filesystem::path& output,
                                                                         const domain::Document& basic)>;

// A copy of the member `key` of `value`, or null when `value` is not an
// object or has no such member.
json::Value report_member(const json::Value& value, std::string_view key);
// The report's `openDTuningAllOpen`: the member `allOpen` of the member
// `openD` of the musical-constraints receipt, or null when either is missing.
json::Value open_d_tuning_all_open(const json::Value& constraints);

// The evidence sequence: renders at points A and B, every sub-suite at point C.
std::unique_ptr<EvidencePoints> built_evidence_points(PhraseRun phrase = {});

// Runs with the built evidence sequence.
std::expected<json::Value, std::string> run_smoke_suite(const std::filesystem::path& output);
// Runs with the given evidence points.
std::expected<json::Value, std::string> run_smoke_suite(const std::filesystem::path& output, EvidencePoints& points);

} // namespace engine::acceptance
