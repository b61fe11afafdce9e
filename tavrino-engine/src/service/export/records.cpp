#include "engine/service/export/records.hpp"

namespace engine::exports {

std::string_view extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Midi: return "mid";
    case ExportFormat::Wav: return "wav";
    case ExportFormat::SvgDiagrams: return "svg";
    case ExportFormat::PracticeSheet: return "html";
  }
  return "mid";
}

}  // namespace engine::exports
