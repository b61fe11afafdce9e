/*
 * Defines the file extension and report name of each export format, the default options, and the
 * JSON form of an export report. Report figures that are unset or not finite are written as null,
 * so the object has the same keys for every format. Extensions and report names come from two
 * separate switches, and a new format needs an entry in both.
 */
#include "engine/service/export/records.hpp"

#include <cmath>

#include "engine/service/export/report_json.hpp"

namespace engine::exports {

// The result is lowercase and has no dot, which is the form check_extension compares with. It
// views a string literal, so it stays valid indefinitely.
std::string_view extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Midi: return "mid";
    case ExportFormat::Wav: return "wav";
    case ExportFormat::SvgDiagrams: return "svg";
    case ExportFormat::PracticeSheet: return "html";
  }
  return "mid";
}

// The numeric defaults lie inside the bounds that validate_export_options enforces.
ExportOptions default_options() {
  ExportOptions o;
  o.title = "Tavrino practice";
  o.sound = SoundSettings{};
  o.sample_rate = 48000;
  o.tail_ms = 1000;
  o.scope = ExportScope::Progression;
  o.style = audio::PlayStyle::Strum;
  o.format = ExportFormat::Wav;
  o.repeats = 1;
  o.beats = 4;
  return o;
}

namespace {

// The names differ from the enumerators for two formats: SvgDiagrams is reported as "Svg" and
// PracticeSheet as "Html".
const char* format_name(ExportFormat format) {
  switch (format) {
    case ExportFormat::Midi: return "Midi";
    case ExportFormat::Wav: return "Wav";
    case ExportFormat::SvgDiagrams: return "Svg";
    case ExportFormat::PracticeSheet: return "Html";
  }
  return "Midi";
}

// JSON has no notation for NaN or infinity.
json::Value finite_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

} // namespace

json::Value serialize_value(ExportScope scope) {
  return json::Value(scope == ExportScope::Current ? "Current" : "Progression");
}

json::Value serialize_value(const ExportReport& report) {
  json::Value out = json::Value::object();
  out["path"] = report.path.string();
  out["format"] = format_name(report.format);
  out["bytes"] = report.bytes;
  out["note_count"] = report.note_count;
  out["beats"] = report.beats;
  out["repeats"] = std::uint64_t{report.repeats};
  out["musical_duration_seconds"] = finite_or_null(report.musical_duration_seconds);
  out["duration_seconds"] = finite_or_null(report.duration_seconds);
  out["sample_rate"] = report.sample_rate ? json::Value(*report.sample_rate) : json::Value(nullptr);
  out["rendered_frames"] = report.rendered_frames ? json::Value(*report.rendered_frames) : json::Value(nullptr);
  // Null here can mean either that no peak was measured or that the value was not finite.
  out["peak"] = report.peak ? finite_or_null(*report.peak) : json::Value(nullptr);
  out["all_rest"] = report.all_rest;
  json::Value::Array warnings;
  for (const std::string& w : report.warnings) warnings.emplace_back(w);
  out["warnings"] = json::Value(std::move(warnings));
  return out;
}

}  // namespace engine::exports
